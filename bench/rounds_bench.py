#!/usr/bin/env python3
"""Many short rounds on threads: the workload of final-size distributions and
outbreak probabilities.

usage: bench/rounds_bench.py [--quick] [--build DIR] [--program PATH]
                             [--repeats R] [--threads N,N,...] [--keep DIR]

Two scenarios, each of 10^5 rounds (--quick: 3 x 10^4 and 2,000):
- tiny: SIR on a ring of 5 nodes, one infected; a round is a few events
  and a few microseconds, so the hand-out of rounds and the printing of
  their console lines are most of the work;
- SIR 1000: SIR on an Erdos-Renyi network of 1000 nodes, mean degree 6
  (netgen, seed 5), infection 0.3 per infected neighbour, recovery 1, five
  nodes infected at random (seeded); about 0.3 ms a round.

Each runs with -j 1, 2, 4, 8 and the default (one worker per hardware
thread); the thread counts take turns within every repeat, and each turn's
wall time (the process from start to end; loading takes milliseconds here)
is divided into the -j 1 time of the same turn. The table gives the median
of those speed-ups, the speed-up per thread, and the median wall seconds
and simulation seconds ("simulation time cost", to 0.01 s) and the
processor seconds of all the threads, whose growth over -j 1 is the work
that threads add (waiting, the hand-out, a busy machine's slower cores); it also checks that every thread count
wrote the result file of -j 1. The machine may be shared: only ratios of
one run mean much.
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_bench  # noqa: E402  (netgen and the duration reader)

SIR = ("[NODAL_TRAN_MATRIX]\n0 0 0\n0 0 1\n0 0 0\n"
       "[EDGED_TRAN_MATRIX]\n0 %s 0\n0 0 0\n0 0 0\n[INDUCER_LIST]\n1\n")


def write_case(work, name, edges, status, beta, rounds, intervals):
    with open(os.path.join(work, name + ".status"), "w") as f:
        f.write(status)
    config = os.path.join(work, name + ".para")
    with open(config, "w") as f:
        f.write("[DATA_FILE]\n%s\n" % edges + SIR % beta +
                "[STATUS_BEGIN]\n0\n[DIRECTED]\n0\n[STATUS_FILE]\n%s.status\n[OUT_FILE]\n%s.out\n"
                "[MAX_TIME]\n100\n[MAX_EVENTS]\n1000000\n[SIM_ROUNDS]\n%d\n[INTERVAL_NUM]\n%d\n"
                "[RANDOM_SEED]\n7\n" % (os.path.join(work, name), os.path.join(work, name), rounds, intervals))
    return config, os.path.join(work, name + ".out")


def cases(args, work):
    ring = os.path.join(work, "ring5.edges")
    with open(ring, "w") as f:
        f.write("0 1\n1 2\n2 3\n3 4\n4 0\n")
    er = os.path.join(work, "er1000.edges")
    run_bench.netgen(args.build, er, "er", 1000, 5, mean_degree=6)
    tiny_rounds, sir_rounds = (30000, 2000) if args.quick else (100000, 100000)
    return [("tiny (5 nodes)", tiny_rounds) + write_case(work, "tiny", ring, "1\n0\n0\n0\n0\n", 1, tiny_rounds, 10),
            ("SIR 1000 nodes", sir_rounds) + write_case(work, "sir1000", er, "-1 5 0\n", 0.3, sir_rounds, 100)]


def simulate(program, config, threads, console):
    """The wall seconds of a run, its simulation seconds and the processor
    seconds of all its threads (user and system)."""
    options = ["-j", str(threads)] if threads else []
    with open(console, "w") as out:
        start = time.monotonic()
        proc = subprocess.Popen([program] + options + [config], stdout=out)
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.monotonic() - start
        code = os.waitstatus_to_exitcode(status)
    with open(console) as f:
        text = f.read()
    if code != 0 or "simulation success!" not in text:
        sys.exit("run of %s %s failed:\n%s" % (program, " ".join(options + [config]), text[-2000:]))
    sim = run_bench.seconds(re.search(r"simulation time cost\[ (.*)\]", text).group(1))
    return wall, sim, usage.ru_utime + usage.ru_stime


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="3 x 10^4 and 2,000 rounds, seconds in all")
    parser.add_argument("--build", default="build", help="build directory (default: build)")
    parser.add_argument("--program", help="the program to time (default: BUILD/dazov_nrm)")
    parser.add_argument("--repeats", type=int, default=3, help="turns of every thread count (default 3)")
    parser.add_argument("--threads", default="1,2,4,8,0", help="thread counts, 0 the default (-j 1 first)")
    parser.add_argument("--keep", help="keep the generated files in this folder")
    args = parser.parse_args()
    program = os.path.abspath(args.program or os.path.join(args.build, "dazov_nrm"))
    counts = [int(n) for n in args.threads.split(",")]
    if counts[0] != 1:
        sys.exit("--threads must start with 1: the speed-ups are over -j 1")
    work = args.keep or tempfile.mkdtemp(prefix="dazov_rounds_bench_")
    os.makedirs(work, exist_ok=True)
    hardware = os.cpu_count() or 1
    print("%d hardware threads; median of %d alternating turns; speed-up: -j 1 time / this time, per turn"
          % (hardware, args.repeats))
    print("%-16s %8s %10s %8s %8s %8s %9s %11s %7s" % ("scenario", "rounds", "threads", "wall s", "sim s",
                                                     "cpu s", "speed-up", "per thread", "result"))
    for name, rounds, config, out in cases(args, work):
        times, sims, cpus = {n: [] for n in counts}, {n: [] for n in counts}, {n: [] for n in counts}
        results = {}
        for _ in range(args.repeats):
            for n in counts:
                wall, sim, cpu = simulate(program, config, n, os.path.join(work, "console.txt"))
                times[n].append(wall)
                sims[n].append(sim)
                cpus[n].append(cpu)
                with open(out, "rb") as f:
                    results[n] = f.read()
        for n in counts:
            gains = [one / t if t > 0 else float("nan") for one, t in zip(times[1], times[n])]
            gain = statistics.median(gains)
            used = n or hardware
            label = "%d" % n if n else "default %d" % hardware
            same = "same" if results[n] == results[1] else "DIFFERS"
            print("%-16s %8d %10s %8.3f %8.2f %8.2f %9.2f %11.2f %7s" % (
                name, rounds, label, statistics.median(times[n]), statistics.median(sims[n]),
                statistics.median(cpus[n]), gain, gain / used, same))
    if not args.keep:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
