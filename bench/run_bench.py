#!/usr/bin/env python3
"""Benchmark suite: generates networks with netgen (deterministic by seed),
runs dazov_nrm on them with a fixed [RANDOM_SEED], and prints one table.

usage: bench/run_bench.py [--quick] [--build DIR] [--keep DIR] [--only SUBSTRING]
       bench/run_bench.py --scaling [--quick] [--build DIR] [--repeat N]
       bench/run_bench.py --mpi [--quick] [--build DIR] [--repeat N] [--mpirun PATH]

Every scenario runs on one thread (-j 1). The figures are read from the
program's own console lines: the simulation seconds from "simulation time
cost", the loading time from "initial time cost", the events from the
per-round stop messages. Peak resident memory is the child's maximum
resident set size.

--scaling times the rounds of SIS over ER networks of 10^5 nodes (64
rounds) and 10^6 nodes (16 rounds) on 1, 2, 4 and 8 threads and on every
core (-j N), and prints the wall time, the simulation time and their
speed-ups over one thread; the thread counts take turns, N times over, and
the fastest of each counts. It also checks that every thread count wrote
the same result file.

--mpi times the same 10^5-node scenario under mpirun on one machine: 1, 2, 4
and 8 ranks of one thread and 2 ranks of 4 threads, beside one process on 1
and 8 threads; the same turns, the same check of the result file. The wall
time includes mpirun's start of the ranks and their loading of the network.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

DURATION = re.compile(r"(?:(\d+) d:)?(?:(\d+) h:)?(?:(\d+) m:)?(\d+)\.(\d\d) s")


def seconds(text):
    m = DURATION.search(text)
    if not m:
        return float("nan")
    d, h, mi, s, cs = (int(g) if g else 0 for g in m.groups())
    return d * 86400 + h * 3600 + mi * 60 + s + cs / 100.0


def netgen(build, path, model, nodes, seed, **opts):
    cmd = [os.path.join(build, "tools", "netgen"), "--model", model, "--nodes", str(nodes),
           "--seed", str(seed), "--out", path]
    for key, value in opts.items():
        cmd += ["--" + key.replace("_", "-"), str(value)]
    out = subprocess.run(cmd, check=True, stdout=subprocess.PIPE, text=True).stdout
    edges = int(re.findall(r"^\s*(\d+)\s*$", out, re.M)[-1])
    return edges


SIS = {"comps": 2, "nodal": ["0 0", "1 0"], "edged": [["0 0.2", "0 0"]], "inducer": "1",
       "status": "-1 100"}
SIR = {"comps": 3, "nodal": ["0 0 0", "0 0 1", "0 0 0"], "edged": [["0 0.2 0", "0 0 0", "0 0 0"]],
       "inducer": "1", "status": "-1 100 0"}
TWO_LAYER = {"comps": 3, "nodal": ["0 0 0", "1 0 0", "1 0 0"],
             "edged": [["0 0.3 0", "0 0 0", "0 0 0"], ["0 0 0.3", "0 0 0", "0 0 0"]],
             "inducer": "1 2", "status": "-1 100 100"}


def write_config(work, name, model, layers, nodes, rounds, max_events, max_time):
    status = os.path.join(work, name + ".status")
    with open(status, "w") as f:
        f.write(model["status"] + "\n")
    out = os.path.join(work, name + ".out")
    lines = ["[DATA_FILE]"] + [path for path, _ in layers]
    lines += ["[NETWORK_INFO]", "0", "0 %d" % (nodes - 1)] + [str(e) for _, e in layers]
    lines += ["[NODAL_TRAN_MATRIX]"] + model["nodal"]
    lines += ["[EDGED_TRAN_MATRIX]"] + [row for block in model["edged"] for row in block]
    lines += ["[INDUCER_LIST]", model["inducer"], "[STATUS_BEGIN]", "0", "[DIRECTED]", "0",
              "[STATUS_FILE]", status, "[OUT_FILE]", out, "[MAX_TIME]", str(max_time),
              "[MAX_EVENTS]", str(max_events), "[SIM_ROUNDS]", str(rounds),
              "[INTERVAL_NUM]", "100", "[RANDOM_SEED]", "20261221"]
    config = os.path.join(work, name + ".para")
    with open(config, "w") as f:
        f.write("\n".join(lines) + "\n")
    return config, out


def run(program, config, threads=None, launcher=()):
    options = ["-j", str(threads)] if threads else []
    proc = subprocess.Popen(list(launcher) + [program] + options + [config], stdout=subprocess.PIPE, text=True)
    text = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0 or "simulation success!" not in text:
        sys.exit("run of %s failed:\n%s" % (config, text[-2000:]))
    events = sum(int(n) for n in re.findall(r"stop at \[(\d+)\] events", text))
    events += sum(int(n) for n in re.findall(r"^N \[(\d+)\] \treach limit", text, re.M))
    sim = seconds(re.search(r"simulation time cost\[ (.*)\]", text).group(1))
    load = seconds(re.search(r"initial time cost\[ (.*) \]", text).group(1))
    return events, sim, load, usage.ru_maxrss * 1024


def scaling(args, program, work):
    """Wall time and speed-up of the rounds on 1, 2, 4, 8 and all threads."""
    cores = os.cpu_count() or 1
    counts = sorted({n for n in (1, 2, 4, 8) if n <= cores} | {cores})
    small, large = (20000, 100000) if args.quick else (100000, 1000000)
    per_round = (100000, 200000) if args.quick else (500000, 1500000)
    # The wall time includes loading and preprocessing, which one thread
    # does; the simulation time is the part the threads share.
    print("%-25s %7s %8s %8s %10s %9s %10s %7s" % ("scenario", "threads", "wall s", "sim s", "wall gain",
                                                  "sim gain", "sim gain/N", "result"))
    for nodes, rounds, events in ((small, 64, per_round[0]), (large, 16, per_round[1])):
        path = os.path.join(work, "er_%d.edges" % nodes)
        edges = netgen(args.build, path, "er", nodes, 7, mean_degree=10)
        config, out = write_config(work, "scaling_%d" % nodes, SIS, [(path, edges)], nodes, rounds,
                                   events, 1000)
        best, results = {}, {}
        for _ in range(args.repeat):
            for n in counts:
                start = time.monotonic()
                _, sim, _, _ = run(program, config, n)
                wall = time.monotonic() - start
                if n not in best or wall < best[n][0]:
                    best[n] = (wall, sim)
                with open(out, "rb") as f:
                    results[n] = f.read()
        name = "SIS ER %d x%d rounds" % (nodes, rounds)
        for n in counts:
            wall, sim = best[n]
            gain = best[1][1] / sim
            same = "same" if results[n] == results[1] else "DIFFERS"
            print("%-25s %7d %8.2f %8.2f %10.2f %9.2f %10.2f %7s" % (name, n, wall, sim, best[1][0] / wall,
                                                                   gain, gain / n, same))
        os.remove(out)


def mpi_scaling(args, program, work):
    """Wall time and speed-up of the rounds over ranks of one machine."""
    nodes, rounds = (20000, 64) if args.quick else (100000, 64)
    events = 100000 if args.quick else 500000
    path = os.path.join(work, "er_%d.edges" % nodes)
    edges = netgen(args.build, path, "er", nodes, 7, mean_degree=10)
    config, out = write_config(work, "mpi_%d" % nodes, SIS, [(path, edges)], nodes, rounds, events, 1000)
    # Open MPI binds each of 2 ranks to one core by default, which would put
    # a rank's threads on that core.
    mpirun = [args.mpirun, "--oversubscribe", "--bind-to", "none"]
    mpirun += ["--allow-run-as-root"] if os.geteuid() == 0 else []
    # (label, ranks, threads); ranks 0: one process without mpirun.
    layouts = [("1 process", 0, 1), ("1 process", 0, 8)] + [("mpirun", k, 1) for k in (1, 2, 4, 8)]
    layouts.append(("mpirun", 2, 4))
    best, results = {}, {}
    for _ in range(args.repeat):
        for layout in layouts:
            _, ranks, threads = layout
            launcher = mpirun + ["-np", str(ranks)] if ranks else []
            start = time.monotonic()
            _, sim, _, _ = run(program, config, threads, launcher)
            wall = time.monotonic() - start
            if layout not in best or wall < best[layout][0]:
                best[layout] = (wall, sim)
            with open(out, "rb") as f:
                results[layout] = f.read()
    base = layouts[0]
    print("SIS ER %d, %d rounds, %d events per round at most" % (nodes, rounds, events))
    print("%-10s %6s %8s %8s %8s %10s %9s %7s" % ("launch", "ranks", "threads", "wall s", "sim s", "wall gain",
                                               "sim gain", "result"))
    for layout in layouts:
        label, ranks, threads = layout
        wall, sim = best[layout]
        same = "same" if results[layout] == results[base] else "DIFFERS"
        print("%-10s %6d %8d %8.2f %8.2f %10.2f %9.2f %7s" % (label, max(ranks, 1), threads, wall, sim,
                                                           best[base][0] / wall, best[base][1] / sim, same))
    os.remove(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, under a minute")
    parser.add_argument("--build", default="build", help="build directory (default: build)")
    parser.add_argument("--keep", help="keep the generated files in this folder")
    parser.add_argument("--only", help="run only the scenarios whose name (as in the table, with "
                        "the node count after it, e.g. \"SIS ER x4 rounds 1000000\") contains SUBSTRING")
    parser.add_argument("--scaling", action="store_true",
                        help="time the rounds on 1, 2, 4, 8 and all threads instead")
    parser.add_argument("--repeat", type=int, default=1,
                        help="with --scaling or --mpi: turns of every layout, the fastest counts")
    parser.add_argument("--mpi", action="store_true",
                        help="time the rounds over 1, 2, 4, 8 ranks and 2 ranks x 4 threads instead")
    parser.add_argument("--mpirun", default="mpirun", help="with --mpi: the launcher (default: mpirun)")
    args = parser.parse_args()
    program = os.path.join(args.build, "dazov_nrm")
    work = args.keep or tempfile.mkdtemp(prefix="dazov_bench_")
    os.makedirs(work, exist_ok=True)
    if args.scaling or args.mpi:
        (mpi_scaling if args.mpi else scaling)(args, program, work)
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
        return

    quick = args.quick
    small, large = (20000, 100000) if quick else (100000, 1000000)
    scale = 0.1 if quick else 1.0
    nets = {}

    def net(key, model, nodes, seed, **opts):
        if key not in nets:
            path = os.path.join(work, key + ".edges")
            nets[key] = (path, netgen(args.build, path, model, nodes, seed, **opts), nodes)
        return nets[key]

    scenarios = []
    for label, key, model, nodes, opts in [
            ("ER", "er_small", "er", small, {"mean_degree": 10}),
            ("ER", "er_large", "er", large, {"mean_degree": 10}),
            ("BA", "ba_small", "ba", small, {"m": 5})]:
        for epi_name, epi in (("SIS", SIS), ("SIR", SIR)):
            for form, rounds in (("table", 4), ("log", 1)):
                scenarios.append((epi_name, label, key, model, nodes, opts, epi, form, rounds))

    def wanted(name, nodes):
        return not args.only or args.only in "%s %d" % (name, nodes)

    rows = []
    for epi_name, label, key, model, nodes, opts, epi, form, rounds in scenarios:
        if not wanted("%s %s %s" % (epi_name, label, "x%d rounds" % rounds if form == "table"
                                    else "event log"), nodes):
            continue
        path, edges, n = net(key, model, nodes, 7, **opts)
        budget = int((10_000_000 if form == "table" else 4_000_000) * scale * (nodes / small) ** 0.5)
        per_round = budget // rounds if epi_name == "SIS" else 10 ** 12
        name = "%s_%s_%d_%s" % (epi_name.lower(), label.lower(), nodes, form)
        config, out = write_config(work, name, epi, [(path, edges)], n, rounds, per_round, 1000)
        events, sim, load, rss = run(program, config, 1)
        rows.append(("%s %s %s" % (epi_name, label, "x%d rounds" % rounds if form == "table"
                                   else "event log"), n, edges, events, sim, load, rss, 2 * edges))
        if not args.keep:
            os.remove(out)

    # Two layers: competing contagions on two independent networks.
    if wanted("2 layers x4 rounds", small):
        l0 = net("two_a", "er", small, 11, mean_degree=5)
        l1 = net("two_b", "er", small, 12, mean_degree=5)
        config, out = write_config(work, "two_layer", TWO_LAYER, [l0[:2], l1[:2]], small, 4,
                                   int(2_500_000 * scale), 1000)
        events, sim, load, rss = run(program, config, 1)
        rows.append(("2 layers x4 rounds", small, l0[1] + l1[1], events, sim, load, rss,
                     2 * (l0[1] + l1[1])))

    # Loading alone: no event fires.
    if wanted("loading only", 0):
        load_nodes = 2_000_000 if quick else 4_000_000
        path, edges, n = net("load", "er", load_nodes, 13,
                             edges=2_000_000 if quick else 20_000_000)
        config, out = write_config(work, "load", SIR, [(path, edges)], n, 1, 0, 1000)
        events, sim, load, rss = run(program, config, 1)
        rows.append(("loading only", n, edges, events, sim, load, rss, 2 * edges))

    print("%-22s %9s %10s %10s %8s %11s %12s %9s %10s" % (
        "scenario", "nodes", "edges", "events", "sim s", "events/s", "load edges/s",
        "peak MiB", "B/edge"))
    for name, n, edges, events, sim, load, rss, stored in rows:
        rate = events / sim if sim > 0 else float("nan")
        load_rate = edges / load if load > 0 else float("nan")
        print("%-22s %9d %10d %10d %8.2f %11.0f %12.0f %9.1f %10.1f" % (
            name, n, edges, events, sim, rate, load_rate, rss / 2 ** 20, rss / stored))
    if not args.keep:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
