#!/usr/bin/env python3
"""Events per second of whole runs with and without a [SCHEDULE]: an SIS on
an Erdos-Renyi network (netgen, 100,000 nodes, mean degree 10), three rounds
to time 40 on one thread, run alternately by a reference program without a schedule, by
this build without a schedule, and by this build with ten actions.

usage: bench/schedule_compare.py REFERENCE_PROGRAM [--build DIR] [--repeats N]

REFERENCE_PROGRAM is a dazov_nrm built from the commit to compare with; the
figures are medians over the repeats, from the program's own
"simulation time cost" and "stop at [n] events" lines. It also says whether
the two programs' result files without a schedule are byte-identical.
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
0 0
1 0
[EDGED_TRAN_MATRIX]
0 0.2
0 0
[INDUCER_LIST]
1
[STATUS_BEGIN]
0
[DIRECTED]
0
[STATUS_FILE]
status.txt
[OUT_FILE]
out.txt
[MAX_TIME]
40
[MAX_EVENTS]
100000000
[SIM_ROUNDS]
3
[INTERVAL_NUM]
100
[RANDOM_SEED]
20261221
"""
# Every kind, each undoing or redoing the one before, so that the epidemic
# stays endemic.
SCHEDULE = """[SCHEDULE]
4 nodal 1 0 0.8
8 edged 0 0 1 0.25
12 scale 0 0.5
16 move 1000 0 1
20 scale 0 1
24 move 1000 1 0
28 nodal 1 0 1
32 edged 0 0 1 0.2
36 move 100 0 1
39 scale 0 0.9
"""
DURATION = re.compile(r"simulation time cost\[ (?:(\d+) m:)?(\d+)\.(\d\d) s\]")


def run(program, config, work, threads):
    command = [program] + (["--threads", str(threads)] if threads else []) + [config]
    text = subprocess.run(command, cwd=work, stdout=subprocess.PIPE, text=True, check=True).stdout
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
    parser.add_argument("--threads", type=int, default=1,
                        help="threads of the runs (default 1, the steadiest figures; 0: the program's "
                             "default); a reference from before the option runs one thread anyway")
    args = parser.parse_args()
    reference = os.path.abspath(args.reference)
    program = os.path.abspath(os.path.join(args.build, "dazov_nrm"))
    work = tempfile.mkdtemp(prefix="dazov_schedule_")
    try:
        out = subprocess.run([os.path.abspath(os.path.join(args.build, "tools", "netgen")), "--model", "er",
                              "--nodes", "100000", "--mean-degree", "10", "--seed", "7",
                              "--out", os.path.join(work, "er.txt")],
                             stdout=subprocess.PIPE, text=True, check=True).stdout
        edges = int(re.findall(r"^\s*(\d+)\s*$", out, re.M)[-1])
        with open(os.path.join(work, "status.txt"), "w") as f:
            f.write("-1 1000\n")
        with open(os.path.join(work, "none.para"), "w") as f:
            f.write(MODEL.format(edges=edges))
        with open(os.path.join(work, "ten.para"), "w") as f:
            f.write(MODEL.format(edges=edges) + SCHEDULE)
        runs = [("reference, no schedule", reference, "none.para"),
                ("this build, no schedule", program, "none.para"),
                ("this build, ten actions", program, "ten.para")]
        rates = {name: [] for name, _, _ in runs}
        knows_threads = {prog: "--threads" in subprocess.run([prog, "--help"], stdout=subprocess.PIPE,
                                                              text=True).stdout
                         for _, prog, _ in runs}
        files = {}
        for repeat in range(args.repeats):
            # The run that opens a repeat rotates: the second of two runs of
            # one binary was seen 5 % slower than the first.
            for name, prog, config in runs[repeat % 3:] + runs[:repeat % 3]:
                rate, files[name] = run(prog, config, work, args.threads if knows_threads[prog] else 0)
                rates[name].append(rate)
                print("repeat %d  %-24s %.4g events/s" % (repeat + 1, name, rate), flush=True)
        median = {name: statistics.median(r) for name, r in rates.items()}
        for name, _, _ in runs:
            print("median  %-24s %.4g events/s" % (name, median[name]))
        # The ratio within each repeat, whose runs follow each other, then
        # the median of those: steadier than the ratio of the medians when
        # the machine's load drifts.
        def ratio(a, b):
            return statistics.median(x / y for x, y in zip(rates[a], rates[b]))
        print("this build / reference, no schedule: %.3f (median of the repeats' ratios)"
              % ratio("this build, no schedule", "reference, no schedule"))
        print("ten actions / no schedule, this build: %.3f (median of the repeats' ratios)"
              % ratio("this build, ten actions", "this build, no schedule"))
        same = files["reference, no schedule"] == files["this build, no schedule"]
        print("result files without a schedule identical: %s" % ("yes" if same else "NO"))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
