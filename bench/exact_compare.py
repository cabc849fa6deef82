#!/usr/bin/env python3
"""Events per second of the event step against a reference program: SIS
and SIR on an Erdos-Renyi network (netgen, 100,000 nodes, mean degree 10)
on one thread, and a fragile SIS (the same with a self-event of 1e-6 on
susceptible nodes, which makes the rates span more than 2^20 and takes the
exact path of the event step, docs/simulation.md), run alternately by the
reference and by this build.

usage: bench/exact_compare.py REFERENCE_PROGRAM [--build DIR] [--repeats N]

REFERENCE_PROGRAM is a dazov_nrm built from the commit to compare with. The
figures come from the program's own "simulation time cost" and "stop at [n]
events" lines; the ratio printed is the median over the repeats of this
build / reference within each repeat. It also says whether the two
programs' result files are byte-identical.
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

MODEL = """[DATA_FILE]
er.txt
[NETWORK_INFO]
0
0 99999
{edges}
[NODAL_TRAN_MATRIX]
{nodal}
[EDGED_TRAN_MATRIX]
{edged}
[INDUCER_LIST]
1
[STATUS_BEGIN]
0
[DIRECTED]
0
[STATUS_FILE]
{status}
[OUT_FILE]
out.txt
[MAX_TIME]
{max_time}
[MAX_EVENTS]
100000000
[SIM_ROUNDS]
{rounds}
[INTERVAL_NUM]
100
[RANDOM_SEED]
20261221
"""
SCENARIOS = [
    ("SIS", dict(nodal="0 0\n1 0", edged="0 0.2\n0 0", status="sis.txt", max_time=40, rounds=3)),
    ("SIR", dict(nodal="0 0 0\n0 0 1\n0 0 0", edged="0 0.2 0\n0 0 0\n0 0 0", status="sir.txt",
                 max_time=1000, rounds=8)),
    ("fragile SIS", dict(nodal="1e-6 0\n1 0", edged="0 0.2\n0 0", status="sis.txt", max_time=40, rounds=3)),
]
DURATION = re.compile(r"simulation time cost\[ (?:(\d+) m:)?(\d+)\.(\d\d) s\]")


def run(program, config, work):
    text = subprocess.run([program, "--threads", "1", config], cwd=work, stdout=subprocess.PIPE, text=True,
                          check=True).stdout
    m = DURATION.search(text)
    seconds = int(m.group(1) or 0) * 60 + int(m.group(2)) + int(m.group(3)) / 100
    events = sum(int(n) for n in re.findall(r"stop at \[(\d+)\] events", text))
    with open(os.path.join(work, "out.txt"), "rb") as f:
        return events / seconds, f.read()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("reference", help="dazov_nrm of the commit to compare with")
    parser.add_argument("--build", default="build", help="build directory (default: build)")
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()
    programs = [("reference", os.path.abspath(args.reference)),
                ("this build", os.path.abspath(os.path.join(args.build, "dazov_nrm")))]
    work = tempfile.mkdtemp(prefix="dazov_exact_")
    try:
        out = subprocess.run([os.path.abspath(os.path.join(args.build, "tools", "netgen")), "--model", "er",
                              "--nodes", "100000", "--mean-degree", "10", "--seed", "7",
                              "--out", os.path.join(work, "er.txt")],
                             stdout=subprocess.PIPE, text=True, check=True).stdout
        edges = int(re.findall(r"^\s*(\d+)\s*$", out, re.M)[-1])
        with open(os.path.join(work, "sis.txt"), "w") as f:
            f.write("-1 1000\n")
        with open(os.path.join(work, "sir.txt"), "w") as f:
            f.write("-1 100 0\n")
        for name, fields in SCENARIOS:
            config = name.replace(" ", "_") + ".para"
            with open(os.path.join(work, config), "w") as f:
                f.write(MODEL.format(edges=edges, **fields))
            rates = {p: [] for p, _ in programs}
            files = {}
            for repeat in range(args.repeats):
                # The program that opens a repeat alternates.
                for label, program in programs[repeat % 2:] + programs[:repeat % 2]:
                    rate, files[label] = run(program, config, work)
                    rates[label].append(rate)
            ratio = statistics.median(b / a for a, b in zip(rates["reference"], rates["this build"]))
            print("%-12s reference %.4g events/s, this build %.4g events/s (medians), this build / "
                  "reference %.3f (median of %d repeats' ratios, range %.3f-%.3f), result files %s"
                  % (name, statistics.median(rates["reference"]), statistics.median(rates["this build"]),
                     ratio, args.repeats,
                     min(b / a for a, b in zip(rates["reference"], rates["this build"])),
                     max(b / a for a, b in zip(rates["reference"], rates["this build"])),
                     "identical" if files["reference"] == files["this build"] else "DIFFER"), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
