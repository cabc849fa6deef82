#!/usr/bin/env python3
"""The Python module against the program on the same model, and the cost of
handing a NetworkX graph over.

usage: /usr/bin/python3 bench/python_bench.py [--build DIR] [--repeats N] [--quick]

1. Events per second of SIS on ER 10^5 (mean degree 10), on one thread:
   several rounds (the interval table) and one round (the event log: the
   program writes its text file, the module keeps arrays). The program's
   figure is its own "simulation time cost" over the events of its stop
   lines; the module's is the engine's time over its events. Program and
   module alternate, and the ratio is taken within each pair.
2. Handing over a NetworkX graph of 10^6 edges: building the dazov.Model
   (edges to arrays), then the engine's set-up for it, against the same
   edges given as NumPy arrays.
3. The import: a fresh interpreter that imports dazov, against one that
   imports only numpy (which dazov imports), alternating.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from run_bench import netgen, run  # noqa: E402


def write_config(work, name, edges_path, edges, nodes, rounds, max_events):
    status = os.path.join(work, name + ".status")
    with open(status, "w") as f:
        f.write("-1 100\n")
    lines = ["[DATA_FILE]", edges_path, "[NETWORK_INFO]", "0", "0 %d" % (nodes - 1), str(edges),
             "[NODAL_TRAN_MATRIX]", "0 0", "1 0", "[EDGED_TRAN_MATRIX]", "0 0.2", "0 0",
             "[INDUCER_LIST]", "1", "[STATUS_BEGIN]", "0", "[DIRECTED]", "0",
             "[STATUS_FILE]", status, "[OUT_FILE]", os.path.join(work, name + ".out"),
             "[MAX_TIME]", "1000000", "[MAX_EVENTS]", str(max_events), "[SIM_ROUNDS]", str(rounds),
             "[INTERVAL_NUM]", "100", "[RANDOM_SEED]", "20261221"]
    config = os.path.join(work, name + ".para")
    with open(config, "w") as f:
        f.write("\n".join(lines) + "\n")
    return config


def program_supports_threads(program):
    usage = subprocess.run([program, "--help"], stdout=subprocess.PIPE, text=True).stdout
    return "--threads" in usage


def compare_speed(dazov, program, config, repeats, threads_option):
    loaded = dazov.load_config(config)
    settings = dict(loaded.settings)
    if settings["rounds"] > 1:
        settings["threads"] = 1
    pairs = []
    for _ in range(repeats):
        events, sim, _, _ = run(program, config) if not threads_option else run_threads(program, config)
        cli = events / sim
        res = dazov.simulate(loaded.model, loaded.initial, **settings)
        n = int(res.round_events.sum()) if isinstance(res, dazov.Averages) else len(res)
        mod = n / res.run_seconds
        pairs.append((cli, mod, events, n))
    return pairs


def run_threads(program, config):
    # A program with threads runs the rounds on one, like the module here.
    text = subprocess.run([program, "-j", "1", config], stdout=subprocess.PIPE, text=True, check=True).stdout
    from run_bench import seconds
    events = sum(int(n) for n in re.findall(r"stop at \[(\d+)\] events", text))
    events += sum(int(n) for n in re.findall(r"^N \[(\d+)\] \treach limit", text, re.M))
    sim = seconds(re.search(r"simulation time cost\[ (.*)\]", text).group(1))
    return events, sim, 0, 0


def handover(dazov, nx, np, edges_wanted, nodes):
    G = nx.gnm_random_graph(nodes, edges_wanted, seed=3)
    rows = []
    for what, make in (
            ("NetworkX, weight=None", lambda: dazov.Layer(G, "I", {("S", "I"): 0.2}, weight=None)),
            ("NetworkX, weight='weight' (absent)", lambda: dazov.Layer(G, "I", {("S", "I"): 0.2})),
            ("NumPy arrays", lambda: dazov.Layer(arrays, "I", {("S", "I"): 0.2}))):
        if what == "NumPy arrays":
            arrays = tuple(np.array(G.edges(), dtype=np.int64).T)
        start = time.perf_counter()
        model = dazov.Model(["S", "I"], {("I", "S"): 1.0}, [make()], nodes=list(G.nodes) if what !=
                            "NumPy arrays" else nodes)
        build = time.perf_counter() - start
        start = time.perf_counter()
        res = dazov.simulate(model, dazov.Counts({"I": 100, "S": -1}), max_time=1.0, max_events=0, seed=1)
        total = time.perf_counter() - start
        rows.append((what, build, res.prep_seconds, total))
    return G.number_of_edges(), rows


def import_seconds(build, module, repeats):
    """Wall-clock seconds of `python3 -c "import <module>"`, one per repeat."""
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        subprocess.run([sys.executable, "-c", "import " + module], env=env, check=True)
        times.append(time.perf_counter() - start)
    return times


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="small sizes, for a smoke test")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    sys.path.insert(0, os.path.join(build, "python"))
    import dazov
    import networkx as nx
    import numpy as np

    program = os.path.join(build, "dazov_nrm")
    threads_option = program_supports_threads(program)
    nodes = 10**4 if args.quick else 10**5
    budget = 2 * 10**5 if args.quick else 4 * 10**6
    with tempfile.TemporaryDirectory() as work:
        edges_path = os.path.join(work, "er.txt")
        edges = netgen(build, edges_path, "er", nodes, 1, mean_degree=10)
        print("SIS on ER %d nodes, %d edges, mean degree 10, one thread" % (nodes, edges))
        print("%-28s %14s %14s %8s" % ("run", "program ev/s", "module ev/s", "ratio"))
        for name, rounds, per_round in (("8 rounds (interval table)", 8, budget // 8),
                                        ("1 round (event log)", 1, budget)):
            config = write_config(work, "sis%d" % rounds, edges_path, edges, nodes, rounds, per_round)
            pairs = compare_speed(dazov, program, config, args.repeats, threads_option)
            for cli, mod, ev_cli, ev_mod in pairs:
                print("%-28s %14.3g %14.3g %8.3f   (events %d / %d)" % (name, cli, mod, mod / cli, ev_cli, ev_mod))
            print("%-28s median ratio %.3f" % ("", statistics.median(m / c for c, m, _, _ in pairs)))

    m = 10**5 if args.quick else 10**6
    count, rows = handover(dazov, nx, np, m, m // 5)
    print()
    print("Handing over a graph of %d nodes and %d edges (SIS, undirected)" % (m // 5, count))
    print("%-36s %10s %12s %12s" % ("edges as", "Model s", "engine prep s", "simulate s"))
    for what, b, prep, total in rows:
        print("%-36s %10.3f %12.3f %12.3f" % (what, b, prep, total))

    print()
    print("Import in a fresh interpreter, %d alternating repeats (median s)" % max(args.repeats, 5))
    bare, numpy_only, full = [], [], []
    for _ in range(max(args.repeats, 5)):
        bare += import_seconds(build, "sys", 1)
        numpy_only += import_seconds(build, "numpy", 1)
        full += import_seconds(build, "dazov", 1)
    print("%-36s %10.3f" % ("python3 -c 'import sys'", statistics.median(bare)))
    print("%-36s %10.3f" % ("python3 -c 'import numpy'", statistics.median(numpy_only)))
    print("%-36s %10.3f" % ("python3 -c 'import dazov'", statistics.median(full)))


if __name__ == "__main__":
    main()
