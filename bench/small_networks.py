#!/usr/bin/python3
"""Small networks (10^3 and 10^4 nodes), one thread: this program against
igraph's SIR simulation, and SIS against a previous build.

usage: bench/small_networks.py [--build DIR] [--repeat N] [--events E]
                               [--prev BINARY] [--only SIR|SIS] [--cell TEXT] [--keep DIR]

Networks: Erdos-Renyi (netgen --mean-degree 10) and Barabasi-Albert
(netgen --m 5, mean degree 10) of 1000 and 10000 nodes, written once by
netgen and read by every run.

1. SIR, infection 0.2 per infected neighbour, recovery 1, one node infected
   at the start, whole outbreaks (every round ends when no event is left,
   which the script checks). This program runs with -j 1 and [SIM_ROUNDS] R;
   bench/igraph_sir_driver.c (built here with cc against Debian's
   libigraph-dev, skipped when /usr/include/igraph/igraph.h is missing)
   runs igraph_sir on the same edge file with no_sim = R. R is chosen from a
   pilot run of both so that each side fires at least E events per run.
   The program starts every round from the same seeded node; igraph draws a
   new one every simulation, so the events per round differ a little (both
   are printed).
2. SIS (same rates, 1 % infected at the start, each round stopped at
   20 N events) on the same networks: this build against --prev, a build of
   an earlier commit.

Each cell runs both sides in turn, N times (the order swaps every turn).
Events/s are the events of the run over the time of the simulation alone:
the program's "simulation time cost" (0.01 s resolution) and, for igraph,
the igraph_sir call. A cell prints the median events/s of each side and the
median, min and max of the per-turn ratios (this program over the other).
The machine may be shared: only ratios taken within one run mean much.
"""
import argparse
import math
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DURATION = re.compile(r"simulation time cost\[ (?:(\d+) m:)?(\d+\.\d\d) s")
TIME_STOP = re.compile(r"T \[([^\]]+)\] \treach limit \[[^\]]*\], stop at \[(\d+)\] events")
EVENT_STOP = re.compile(r"N \[(\d+)\] \treach limit")
IGRAPH_HEADER = "/usr/include/igraph/igraph.h"
NETWORKS = [("ER", "er", {"mean-degree": "10"}), ("BA", "ba", {"m": "5"})]
SIZES = [1000, 10000]
BETA, GAMMA = 0.2, 1.0


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def netgen(build, work, label, model, nodes, opts):
    path = os.path.join(work, f"{label.lower()}_{nodes}.txt")
    cmd = [os.path.join(build, "tools", "netgen"), "--model", model, "--nodes", str(nodes), "--seed", "3",
           "--out", path]
    for key, value in opts.items():
        cmd += ["--" + key, value]
    info = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    return path, info


def config(work, name, edges, info, model, nodes, rounds):
    status = os.path.join(work, name + ".status")
    if model == "SIR":
        write(status, "-1 1 0\n")
        matrices = f"[NODAL_TRAN_MATRIX]\n0 0 0\n0 0 {GAMMA}\n0 0 0\n[EDGED_TRAN_MATRIX]\n0 {BETA} 0\n0 0 0\n0 0 0\n"
        limits = "[MAX_TIME]\n1e9\n[MAX_EVENTS]\n100000000\n"
    else:
        write(status, f"-1 {nodes // 100}\n")
        matrices = f"[NODAL_TRAN_MATRIX]\n0 0\n{GAMMA} 0\n[EDGED_TRAN_MATRIX]\n0 {BETA}\n0 0\n"
        limits = f"[MAX_TIME]\n1e9\n[MAX_EVENTS]\n{20 * nodes}\n"
    path = os.path.join(work, name + ".para")
    write(path, f"[DATA_FILE]\n{edges}\n{info}{matrices}[INDUCER_LIST]\n1\n[STATUS_BEGIN]\n0\n[DIRECTED]\n0\n"
          f"[STATUS_FILE]\n{status}\n[OUT_FILE]\n{os.path.join(work, name + '.out')}\n{limits}"
          f"[SIM_ROUNDS]\n{rounds}\n[INTERVAL_NUM]\n100\n[RANDOM_SEED]\n5\n")
    return path


def one_thread(binary):
    """-j 1, or nothing for a build from before the threads, which runs on one anyway and refuses -j."""
    usage = subprocess.run([binary, "--help"], capture_output=True, text=True).stdout
    return ["-j", "1"] if "-j N" in usage else []


def run_program(binary, para, whole_outbreaks):
    out = subprocess.run([binary] + one_thread(binary) + [para], capture_output=True, text=True, check=True).stdout
    m = DURATION.search(out)
    secs = float(m.group(2)) + 60 * float(m.group(1) or 0)
    stops = TIME_STOP.findall(out)
    if whole_outbreaks and any(t != "1.79769e+308" for t, _ in stops):
        raise SystemExit(f"{para}: a round stopped at the time limit, not at the end of its outbreak")
    events = sum(int(n) for _, n in stops) + sum(int(n) for n in EVENT_STOP.findall(out))
    return events, secs, len(stops) + len(EVENT_STOP.findall(out))


IGRAPH_FAILURES = []


def run_igraph(driver, edges, nodes, rounds, seed):
    """igraph_sir can fail on a seed (its driver exits with 3): noted, and the run repeated on another."""
    while True:
        done = subprocess.run([driver, edges, str(nodes), repr(BETA), repr(GAMMA), str(rounds), str(seed)],
                              capture_output=True, text=True)
        if done.returncode != 3:
            break
        reason = done.stderr.strip().splitlines()[0] if done.stderr.strip() else "no message"
        IGRAPH_FAILURES.append(f"{os.path.basename(edges)} seed {seed}: {reason}")
        print(f"  igraph_sir failed ({IGRAPH_FAILURES[-1]}); again with seed {seed + 1000}", flush=True)
        seed += 1000
    if done.returncode != 0:
        raise SystemExit(f"igraph driver failed with status {done.returncode}: {done.stderr}")
    out = done.stdout.split()
    return int(out[1]), float(out[3]), int(out[5])


def build_driver(work):
    if not os.path.exists(IGRAPH_HEADER):
        print(f"igraph: {IGRAPH_HEADER} not found (Debian package libigraph-dev); the igraph cells are skipped")
        return None
    driver = os.path.join(work, "igraph_sir_driver")
    subprocess.run(["cc", "-O2", "-o", driver, os.path.join(ROOT, "bench", "igraph_sir_driver.c"), "-ligraph"],
                   check=True)
    return driver


def turns(cell, sides, repeat):
    """sides: [(label, callable returning (events, seconds, rounds))]; the first is this program."""
    rates = {label: [] for label, _ in sides}
    events = {label: [] for label, _ in sides}
    ratios = []
    for i in range(repeat):
        order = sides if i % 2 == 0 else sides[::-1]
        turn = {}
        for label, fn in order:
            e, s, r = fn()
            turn[label] = (e, s, r)
            rates[label].append(e / s)
            events[label].append(e / r)
        ratios.append(rates[sides[0][0]][-1] / rates[sides[1][0]][-1])
        print(f"  {cell} turn {i + 1}: " + ", ".join(
            f"{label} {turn[label][0] / turn[label][1]:,.0f} ev/s ({turn[label][0]} ev in {turn[label][1]:.2f} s)"
            for label, _ in sides) + f", ratio {ratios[-1]:.3f}", flush=True)
    row = [cell]
    for label, _ in sides:
        row.append(f"{statistics.median(rates[label]):,.0f}")
        row.append(f"{statistics.mean(events[label]):,.0f}")
    row += [f"{statistics.median(ratios):.3f}", f"{min(ratios):.3f}", f"{max(ratios):.3f}"]
    return row


def pilot_rounds(target, *means):
    return max(1, math.ceil(1.15 * target / min(means)))


def sir_cells(args, work, nets, driver):
    binary = os.path.join(args.build, "dazov_nrm")
    rows = []
    for label, nodes, edges, info in nets:
        cell = f"SIR {label} {nodes}"
        if args.cell and args.cell not in cell:
            continue
        pilot = 300
        para = config(work, f"pilot_{label}_{nodes}", edges, info, "SIR", nodes, pilot)
        e_prog, _, _ = run_program(binary, para, True)
        e_ig, _, _ = run_igraph(driver, edges, nodes, pilot, 11)
        rounds = pilot_rounds(args.events, e_prog / pilot, e_ig / pilot)
        para = config(work, f"sir_{label}_{nodes}", edges, info, "SIR", nodes, rounds)
        seeds = iter(range(100, 100 + args.repeat))
        print(f"{cell}: {rounds} rounds", flush=True)
        rows.append(turns(cell, [("program", lambda: run_program(binary, para, True)),
                                 ("igraph", lambda: run_igraph(driver, edges, nodes, rounds, next(seeds)))],
                          args.repeat) + [str(rounds)])
    print("\nSIR, -j 1: events/s (median of the turns), events per round, program/igraph per turn")
    table(["cell", "program ev/s", "ev/round", "igraph ev/s", "ev/round", "ratio", "min", "max", "rounds"], rows)
    if IGRAPH_FAILURES:
        print(f"igraph_sir failed {len(IGRAPH_FAILURES)} time(s), each repeated on another seed:")
        for failure in IGRAPH_FAILURES:
            print("  " + failure)
        print(flush=True)


def sis_cells(args, work, nets):
    binary = os.path.join(args.build, "dazov_nrm")
    rows = []
    for label, nodes, edges, info in nets:
        cell = f"SIS {label} {nodes}"
        if args.cell and args.cell not in cell:
            continue
        rounds = max(1, math.ceil(1.15 * args.events / (20 * nodes)))
        para = config(work, f"sis_{label}_{nodes}", edges, info, "SIS", nodes, rounds)
        print(f"{cell}: {rounds} rounds of at most {20 * nodes} events", flush=True)
        rows.append(turns(cell, [("this", lambda: run_program(binary, para, False)),
                                 ("prev", lambda: run_program(args.prev, para, False))], args.repeat) +
                    [str(rounds)])
    print("\nSIS, -j 1: events/s (median of the turns), events per round, this build/previous per turn")
    table(["cell", "this ev/s", "ev/round", "prev ev/s", "ev/round", "ratio", "min", "max", "rounds"], rows)


def table(header, rows):
    widths = [max(len(r[i]) for r in [header] + rows) for i in range(len(header))]
    for r in [header] + rows:
        print("  ".join(c.rjust(w) if i else c.ljust(w) for i, (c, w) in enumerate(zip(r, widths))))
    print(flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--events", type=int, default=3000000, help="least events per run and cell")
    parser.add_argument("--prev", help="a build of an earlier commit, for the SIS cells")
    parser.add_argument("--only", choices=["SIR", "SIS"])
    parser.add_argument("--cell", help="run only the cells whose name holds this text (e.g. 'ER 10000')")
    parser.add_argument("--keep", help="write the networks and configurations here and keep them")
    args = parser.parse_args()
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)
    work = args.keep or tempfile.mkdtemp(prefix="small_networks_")
    try:
        nets = []
        for label, model, opts in NETWORKS:
            for nodes in SIZES:
                edges, info = netgen(args.build, work, label, model, nodes, opts)
                nets.append((label, nodes, edges, info))
        if args.only != "SIS":
            driver = build_driver(work)
            if driver:
                sir_cells(args, work, nets, driver)
        if args.only != "SIR":
            if args.prev:
                sis_cells(args, work, nets)
            else:
                print("SIS: no --prev build given; skipped")
    finally:
        if not args.keep:
            shutil.rmtree(work)


if __name__ == "__main__":
    sys.exit(main())
