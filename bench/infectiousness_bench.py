#!/usr/bin/python3
"""Speed of the inducer weights with and without [INFECTIOUSNESS] and
[NODE_FILE], single thread, alternating runs.

usage: bench/infectiousness_bench.py BASE_BINARY [--build DIR] [--repeat N]

1. SIS on Erdos-Renyi networks of 10^5 and 10^6 nodes (mean degree 10),
   one round, neither section: this build against BASE_BINARY (a build of
   the program before the sections existed). The two take turns, N times;
   each turn prints both events/s and their ratio.
2. The model of examples/infectiousness (three layers, [INFECTIOUSNESS], 5 %
   superspreaders in [NODE_FILE]) against the same model written with one
   inducer per layer: nine directed weighted layers, one per contact layer
   and infectious stage, the edge weight being the source's infectivity
   times the stage's infectiousness. Both on this build, 400 rounds, -j 1.
   The exact chains are the same; the events per round agree in the mean.

Events/s are the events of the rounds over the "simulation time cost".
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


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def sis_config(work, n, edges_file, info, events):
    status = os.path.join(work, f"status_{n}.txt")
    write(status, f"-1 {n // 100}\n")
    path = os.path.join(work, f"sis_{n}.txt")
    write(path, f"""[DATA_FILE]
{edges_file}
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
{os.path.join(work, f"out_{n}.txt")}
[MAX_TIME]
1e9
[MAX_EVENTS]
{events}
[SIM_ROUNDS]
1
[INTERVAL_NUM]
1
[RANDOM_SEED]
5
""")
    return path


def example_configs(work, rounds):
    ex = os.path.join(ROOT, "examples", "infectiousness")
    with open(os.path.join(ex, "para.txt")) as f:
        text = f.read()
    text = re.sub(r"\[SIM_ROUNDS\]\n\d+", f"[SIM_ROUNDS]\n{rounds}", text)
    text = text.replace("out/infectiousness_average.txt", os.path.join(work, "graded_out.txt"))
    text = text.replace("examples/infectiousness/", ex + "/")
    graded = os.path.join(work, "graded.txt")
    write(graded, text)

    infectivity = {}
    with open(os.path.join(ex, "nodes.txt")) as f:
        for line in f:
            if line.strip() and not line.lstrip().startswith("#"):
                v, _, inf = line.split()
                infectivity[int(v)] = float(inf)
    stages = {2: 0.6, 3: 1.0, 4: 0.4}
    rates = [0.25, 0.04, 0.04]
    files = []
    for layer, name in enumerate(["household", "school", "work"]):
        pairs = []
        with open(os.path.join(ex, f"{name}.txt")) as f:
            for line in f:
                if line.strip() and not line.startswith("#"):
                    a, b = map(int, line.split())
                    pairs.append((a, b))
        for stage, weight in stages.items():
            path = os.path.join(work, f"{name}_{stage}.txt")
            with open(path, "w") as f:
                for a, b in pairs:
                    f.write(f"{a} {b} {infectivity.get(a, 1.0) * weight!r}\n")
                    f.write(f"{b} {a} {infectivity.get(b, 1.0) * weight!r}\n")
            files.append((path, layer, stage))
    edged = []
    for _, layer, _ in files:
        block = [["0"] * 6 for _ in range(6)]
        block[0][1] = repr(rates[layer])
        edged.append("\n".join(" ".join(r) for r in block))
    layered = os.path.join(work, "layered.txt")
    write(layered, f"""[DATA_FILE]
{chr(10).join(p for p, _, _ in files)}
[NODAL_TRAN_MATRIX]
0 0 0 0 0 0
0 0 0.2 0 0.1 0
0 0 0 0.5 0 0
0 0 0 0 0 0.2
0 0 0 0 0 0.2
0 0 0 0 0 0
[EDGED_TRAN_MATRIX]
{chr(10).join(edged)}
[INDUCER_LIST]
{" ".join(str(s) for _, _, s in files)}
[STATUS_BEGIN]
0
[DIRECTED]
1
[STATUS_FILE]
{os.path.join(ex, "status.txt")}
[OUT_FILE]
{os.path.join(work, "layered_out.txt")}
[MAX_TIME]
120
[MAX_EVENTS]
10000000
[SIM_ROUNDS]
{rounds}
[INTERVAL_NUM]
120
[RANDOM_SEED]
22
""")
    return graded, layered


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
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--sizes", default="100000,1000000")
    args = parser.parse_args()
    binary = os.path.join(args.build, "dazov_nrm")
    netgen = os.path.join(args.build, "tools", "netgen")
    with tempfile.TemporaryDirectory() as work:
        for n in map(int, args.sizes.split(",")):
            edges = os.path.join(work, f"er_{n}.txt")
            info = subprocess.run([netgen, "--model", "er", "--nodes", str(n), "--mean-degree", "10", "--seed",
                                   "3", "--out", edges], capture_output=True, text=True, check=True).stdout
            config = sis_config(work, n, edges, info, 20 * n)
            print(f"SIS on ER {n} nodes, mean degree 10, {20 * n} events, -j 1: base, then this build")
            turns("base", (args.base, config), "this", (binary, config), args.repeat)
        graded, layered = example_configs(work, 400)
        print("examples/infectiousness, 400 rounds, -j 1: nine layers of one inducer each, then the sections")
        turns("layers", (binary, layered), "sections", (binary, graded), args.repeat)


if __name__ == "__main__":
    sys.exit(main())
