#!/usr/bin/env python3
"""Set-up benchmark: the time and memory a run needs before its first event.

usage: bench/setup_bench.py [--build DIR] [--compare PROGRAM] [--sizes N,N]
                            [--repeats R] [--keep DIR]

Runs dazov_nrm with [MAX_EVENTS] 0 (an SIR model, 100 nodes infected) on
Erdos-Renyi and Barabasi-Albert networks of mean degree 10 (netgen, seed 7) of
each size, and reads the program's own lines: loading ("initial time cost"),
preprocessing ("preprocess time cost") and the round start ("simulation time
cost": with no event to fire, the round's first draws and its reaction list).
Peak memory is the child's maximum resident set size, given in bytes per edge
of the edge file (the program stores an undirected edge twice).

With --compare the other program (for example a build of an earlier commit)
runs on the same files, the two alternating, and the table gives, per figure,
the median of the repeats and the ratio of this build to the other one. The
machine may be shared: only the ratios of one run mean much.
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_bench  # noqa: E402  (netgen, the configuration, the duration reader)


def measure(program, config):
    proc = subprocess.Popen([program, config], stdout=subprocess.PIPE, text=True)
    text = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0 or "simulation success!" not in text:
        sys.exit("run of %s on %s failed:\n%s" % (program, config, text[-2000:]))

    def duration(label):
        return run_bench.seconds(re.search(label + r"\[ (.*?) ?\]", text).group(1))

    return {"load": duration("initial time cost"), "prep": duration("preprocess time cost"),
            "start": duration("simulation time cost"), "rss": usage.ru_maxrss * 1024}


def network(build, work, model, nodes):
    """The edge file and its edge count; a file already in `work` is reused."""
    path = os.path.join(work, "%s_%d.edges" % (model, nodes))
    info = path[:-len(".edges")] + ".info"
    if not (os.path.exists(path) and os.path.exists(info)):
        degree = ["--mean-degree", "10"] if model == "er" else ["--m", "5"]
        out = subprocess.run([os.path.join(build, "tools", "netgen"), "--model", model, "--nodes", str(nodes),
                              "--seed", "7", "--out", path] + degree,
                             check=True, stdout=subprocess.PIPE, text=True).stdout
        with open(info, "w") as f:
            f.write(out)
    with open(info) as f:
        edges = int(re.findall(r"^\s*(\d+)\s*$", f.read(), re.M)[-1])
    return path, edges


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build", help="build directory (default: build)")
    parser.add_argument("--compare", help="another dazov_nrm to run alternately on the same files")
    parser.add_argument("--sizes", default="1000000,10000000", help="node counts (default: 10^6 and 10^7)")
    parser.add_argument("--repeats", type=int, default=3, help="runs of each program per network")
    parser.add_argument("--keep", help="keep the generated files in this folder (reused when present)")
    args = parser.parse_args()
    program = os.path.abspath(os.path.join(args.build, "dazov_nrm"))
    work = args.keep or tempfile.mkdtemp(prefix="dazov_setup_")
    os.makedirs(work, exist_ok=True)
    programs = [("this", program)] + ([("other", os.path.abspath(args.compare))] if args.compare else [])

    rows = []
    for nodes in [int(n) for n in args.sizes.split(",")]:
        for label, model in (("ER", "er"), ("BA", "ba")):
            path, edges = network(args.build, work, model, nodes)
            config, out = run_bench.write_config(work, "setup_%s_%d" % (model, nodes), run_bench.SIR,
                                                 [(path, edges)], nodes, 1, 0, 1000)
            runs = {name: [] for name, _ in programs}
            for r in range(args.repeats):
                # Alternate, and swap who goes first every repeat.
                order = programs if r % 2 == 0 else programs[::-1]
                for name, prog in order:
                    runs[name].append(measure(prog, config))
            median = {name: {key: statistics.median(m[key] for m in runs[name]) for key in runs[name][0]}
                      for name in runs}
            rows.append((label, nodes, edges, median))
            if not args.keep:
                os.remove(path)
                os.remove(path[:-len(".edges")] + ".info")
            if os.path.exists(out):
                os.remove(out)

    keys = (("load", "load s"), ("prep", "prep s"), ("start", "start s"))
    head = "%-3s %9s %10s" % ("net", "nodes", "edges")
    for _, title in keys:
        head += " %8s" % title + (" %6s" % "ratio" if args.compare else "")
    head += " %9s %7s" % ("peak MiB", "B/edge") + (" %6s" % "ratio" if args.compare else "")
    print(head)
    for label, nodes, edges, median in rows:
        for name, _ in programs:
            m = median[name]

            def ratio(key):
                # Given on the line of this build only.
                if not args.compare:
                    return ""
                if name != "this":
                    return " %6s" % ""
                other = median["other"][key]
                return " %6.2f" % (m[key] / other if other > 0 else float("nan"))

            line = "%-3s %9d %10d" % (label, nodes, edges)
            for key, _ in keys:
                line += " %8.2f" % m[key] + ratio(key)
            line += " %9.0f %7.1f" % (m["rss"] / 2 ** 20, m["rss"] / edges) + ratio("rss")
            print(line + ("  (%s)" % name if args.compare else ""))
    if not args.keep:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
