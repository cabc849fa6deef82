#!/usr/bin/python3
"""Speed of the event loop with and without [DURATION], single thread,
alternating runs.

usage: bench/durations_bench.py BASE_BINARY [--build DIR] [--repeat N] [--sizes N,N]

1. SIS on Erdos-Renyi networks of mean degree 10 (10^5 and 10^6 nodes), one
   round, no [DURATION]: this build against BASE_BINARY (a build of the
   program before the section existed). The two take turns, N times; each
   turn prints both events/s and their ratio.
2. SIR on an Erdos-Renyi network of 10^6 nodes and mean degree 10, one
   round, this build: the infectious period exponential (recovery at rate 1)
   against a gamma of the same mean (shape 4, scale 0.25, [DURATION]).

Events/s are the events of the round over the "simulation time cost".
"""
import argparse
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from infectiousness_bench import ROOT, sis_config, turns, write  # noqa: E402


def sir_config(work, n, edges_file, info, law):
    status = os.path.join(work, f"sir_status_{n}.txt")
    write(status, f"-1 {n // 1000} 0\n")
    path = os.path.join(work, f"sir_{law or 'exponential'}_{n}.txt")
    duration = f"[DURATION]\n1 {law}\n" if law else ""
    write(path, f"""[DATA_FILE]
{edges_file}
{info}
[NODAL_TRAN_MATRIX]
0 0 0
0 0 1
0 0 0
[EDGED_TRAN_MATRIX]
0 0.25 0
0 0 0
0 0 0
[INDUCER_LIST]
1
[STATUS_BEGIN]
0
[DIRECTED]
0
[STATUS_FILE]
{status}
[OUT_FILE]
{os.path.join(work, "sir_out.txt")}
[MAX_TIME]
1e9
[MAX_EVENTS]
100000000
[SIM_ROUNDS]
1
[INTERVAL_NUM]
1
[RANDOM_SEED]
5
{duration}""")
    return path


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
        networks = {}
        for n in sorted(set(map(int, args.sizes.split(","))) | {1000000}):
            edges = os.path.join(work, f"er_{n}.txt")
            info = subprocess.run([netgen, "--model", "er", "--nodes", str(n), "--mean-degree", "10", "--seed",
                                   "3", "--out", edges], capture_output=True, text=True, check=True).stdout
            networks[n] = (edges, info)
        for n in map(int, args.sizes.split(",")):
            config = sis_config(work, n, *networks[n], 20 * n)
            print(f"SIS on ER {n} nodes, mean degree 10, {20 * n} events, -j 1: base, then this build")
            turns("base", (args.base, config), "this", (binary, config), args.repeat)
        n = 1000000
        exponential = sir_config(work, n, *networks[n], "")
        gamma = sir_config(work, n, *networks[n], "gamma 4 0.25")
        print(f"SIR on ER {n} nodes, mean degree 10, -j 1: exponential period, then gamma (shape 4, scale 0.25)")
        turns("exponential", (binary, exponential), "gamma", (binary, gamma), args.repeat)


if __name__ == "__main__":
    sys.exit(main())
