#!/usr/bin/python3
"""Speed of the measures: a flow file, a summary file and the infector
annotation against the runs without them, single thread, alternating runs.

usage: bench/measures_bench.py BASE_BINARY [--build DIR] [--repeat N] [--nodes N]

1. SIS on an Erdos-Renyi network (mean degree 10), 20 rounds of 2 events per
   node each, -j 1, no new section: this build against BASE_BINARY (a build
   of the program before the measures existed): the hot path must not slow.
2. The same run on this build without and with [FLOW_FILE] (the flow cells
   counted at every event), and without and with [SUMMARY_FILE].
3. SIR-like SIS of one round with 20 events per node, -j 1, the event log
   annotated by [SHOW_INDUCER] 1 (the neighbours that could have induced the
   event) and by [SHOW_INDUCER] infector (the one drawn).

The two runs of a turn take turns; each turn prints both events/s and their
ratio, then the median ratio. Events/s are the events of the rounds over the
"simulation time cost".
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DURATION = re.compile(r"simulation time cost\[ (?:(\d+) m:)?(\d+\.\d\d) s")
STOPS = re.compile(r"stop at \[(\d+)\] events|N \[(\d+)\] \treach limit")


def run(binary, config):
    out = subprocess.run([binary, "-j", "1", config], capture_output=True, text=True, check=True).stdout
    m = DURATION.search(out)
    secs = float(m.group(2)) + 60 * float(m.group(1) or 0)
    events = sum(int(a or b) for a, b in STOPS.findall(out))
    return events, secs


def config(work, name, edges, info, n, rounds, events, extra=""):
    status = os.path.join(work, "status.txt")
    with open(status, "w") as f:
        f.write(f"-1 {n // 100}\n")
    path = os.path.join(work, f"{name}.txt")
    with open(path, "w") as f:
        f.write(f"""[DATA_FILE]
{edges}
{info}
[NODAL_TRAN_MATRIX]
0 0
1 0
[EDGED_TRAN_MATRIX]
0 0.25
0 0
[INDUCER_LIST]
1
[STATUS_BEGIN]
0
[DIRECTED]
0
[STATUS_FILE]
{status}
[OUT_FILE]
{os.path.join(work, f"out_{name}.txt")}
[MAX_TIME]
1e6
[MAX_EVENTS]
{events}
[SIM_ROUNDS]
{rounds}
[INTERVAL_NUM]
100
[RANDOM_SEED]
5
{extra}""")
    return path


def turns(label_a, a, label_b, b, repeat):
    ratios = []
    for i in range(repeat):
        ea, sa = run(*a)
        eb, sb = run(*b)
        ra, rb = ea / sa, eb / sb
        ratios.append(rb / ra)
        print(f"  turn {i + 1}: {label_a} {ra:,.0f} ev/s ({ea} in {sa:.2f} s), "
              f"{label_b} {rb:,.0f} ev/s ({eb} in {sb:.2f} s), ratio {rb / ra:.3f}", flush=True)
    ratios.sort()
    print(f"  median ratio {label_b}/{label_a}: {ratios[len(ratios) // 2]:.3f} "
          f"(min {ratios[0]:.3f}, max {ratios[-1]:.3f})", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("base")
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--nodes", type=int, default=100000)
    args = parser.parse_args()
    binary = os.path.join(args.build, "dazov_nrm")
    netgen = os.path.join(args.build, "tools", "netgen")
    n = args.nodes
    with tempfile.TemporaryDirectory() as work:
        edges = os.path.join(work, "er.txt")
        info = subprocess.run([netgen, "--model", "er", "--nodes", str(n), "--mean-degree", "10", "--seed", "3",
                               "--out", edges], capture_output=True, text=True, check=True).stdout
        plain = config(work, "plain", edges, info, n, 20, 2 * n)
        flows = config(work, "flows", edges, info, n, 20, 2 * n,
                       f"[FLOW_FILE]\n{os.path.join(work, 'flows_out.txt')}\n")
        summary = config(work, "summary", edges, info, n, 20, 2 * n,
                         f"[SUMMARY_FILE]\n{os.path.join(work, 'summary_out.txt')}\n")
        listed = config(work, "listed", edges, info, n, 1, 20 * n, "[SHOW_INDUCER]\n1\n")
        drawn = config(work, "drawn", edges, info, n, 1, 20 * n, "[SHOW_INDUCER]\ninfector\n")
        print(f"SIS on ER {n} nodes, 20 rounds of {2 * n} events, no new section: base, then this build")
        turns("base", (args.base, plain), "this", (binary, plain), args.repeat)
        print("the same on this build: without, then with [FLOW_FILE]")
        turns("plain", (binary, plain), "flows", (binary, flows), args.repeat)
        print("the same on this build: without, then with [SUMMARY_FILE]")
        turns("plain", (binary, plain), "summary", (binary, summary), args.repeat)
        print(f"one round of {20 * n} events, event log: [SHOW_INDUCER] 1, then [SHOW_INDUCER] infector")
        turns("listed", (binary, listed), "infector", (binary, drawn), args.repeat)


if __name__ == "__main__":
    sys.exit(main())
