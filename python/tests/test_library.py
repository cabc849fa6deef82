"""The module as a library inside someone else's program: it leaves the
process's standard output alone, lets the interpreter exit with a call
running, checks memory before it allocates, returns signed integers,
refuses arguments of the wrong type or that it cannot honour, and says why
a round stopped."""
import io
import os
import signal
import subprocess
import sys
import textwrap

import networkx as nx
import numpy as np
import pytest

import dazov

HERE = os.path.dirname(os.path.abspath(__file__))


def run_script(source, timeout=120, **env):
    """Runs `source` in a fresh interpreter; returns the finished process."""
    environment = dict(os.environ, **{k: str(v) for k, v in env.items()})
    return subprocess.run([sys.executable, "-c", textwrap.dedent(source)], env=environment,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=timeout)


# A model whose rounds never end by themselves: SIS above its threshold.
SIS_SETUP = """
    import os, sys, threading, time
    import numpy as np
    import dazov
    n = 20000
    rng = np.random.default_rng(1)
    src, dst = rng.integers(0, n, 10 * n), rng.integers(0, n, 10 * n)
    keep = src != dst
    sis = dazov.Model(["S", "I"], {("I", "S"): 1.0}, [dazov.Layer((src[keep], dst[keep]), "I", {("S", "I"): 0.5})],
                      nodes=n)
"""

def sir(graph, beta=0.5):
    return dazov.Model(["S", "I", "R"], {("I", "R"): 1.0}, [dazov.Layer(graph, "I", {("S", "I"): beta})])


# --- The console --------------------------------------------------------------

OTHER_THREAD_PRINTS = SIS_SETUP + """
    verbose = os.environ["VERBOSE"] == "1"
    started = threading.Event()
    def chatter():
        started.wait()
        for i in range(200):
            print("chatter %d" % i, flush=True)
            os.write(1, b"raw %d\\n" % i)
            time.sleep(0.001)
    t = threading.Thread(target=chatter)
    t.start()
    started.set()
    res = dazov.simulate(sis, dazov.Counts({"I": 100, "S": -1}), max_time=20, rounds=4, seed=1, threads=2,
                         verbose=verbose)
    t.join()
    print("call done", "stop simulation round [4/4]" in res.console)
"""


@pytest.mark.parametrize("verbose", ["0", "1"])
def test_other_threads_output_during_a_call_is_all_kept(verbose):
    done = run_script(OTHER_THREAD_PRINTS, VERBOSE=verbose)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    for i in range(200):
        assert "chatter %d" % i in lines and "raw %d" % i in lines, (i, done.stdout[-2000:])
    assert lines[-1] == "call done True"
    # The engine's own lines reach standard output only when asked for.
    engine = [line for line in lines if "stop simulation round" in line]
    assert len(engine) == (4 if verbose == "1" else 0), done.stdout[-2000:]


def test_console_goes_to_the_result_and_to_sys_stdout_only_when_verbose(monkeypatch):
    model = sir(nx.path_graph(30))
    monkeypatch.setattr(sys, "stdout", None)
    for verbose in (False, True):
        log = dazov.simulate(model, {"I": [0]}, max_time=50, seed=2, verbose=verbose)
        assert "stop simulation round [1/1]" in log.console
    buffer = io.StringIO()
    monkeypatch.setattr(sys, "stdout", buffer)
    res = dazov.simulate(model, {"I": [0]}, max_time=5, rounds=3, seed=2, verbose=True)
    assert buffer.getvalue() == res.console and "stop simulation round [3/3]" in res.console
    quiet = dazov.simulate(model, {"I": [0]}, max_time=5, rounds=3, seed=2)
    assert buffer.getvalue() == res.console and quiet.console == res.console


# --- Exit and threads -----------------------------------------------------------

EXIT_WITH_A_CALL_RUNNING = SIS_SETUP + """
    def run():
        dazov.simulate(sis, dazov.Counts({"I": 100, "S": -1}), max_time=1e12, rounds=int(os.environ["ROUNDS"]),
                       seed=1, threads=2, verbose=os.environ["VERBOSE"] == "1")
        print("simulate returned")
    threads = [threading.Thread(target=run, daemon=os.environ["DAEMON"] == "1") for _ in range(2)]
    for t in threads:
        t.start()
    time.sleep(0.5)
    if os.environ["JOIN"] == "1":
        import signal
        threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
        for t in threads:
            t.join()
    print("main done", flush=True)
"""


@pytest.mark.parametrize("daemon, rounds, verbose", [("0", 1, "0"), ("0", 4, "1"), ("1", 1, "1"), ("1", 4, "0")])
def test_interpreter_exits_0_with_a_call_running_in_a_thread(daemon, rounds, verbose):
    # Two threads: one runs, the other waits for its turn.
    done = run_script(EXIT_WITH_A_CALL_RUNNING, timeout=60, DAEMON=daemon, ROUNDS=rounds, VERBOSE=verbose, JOIN=0)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == "main done", done.stdout[-500:]
    assert "simulate returned" not in done.stdout and done.stderr == "", done.stderr


def test_ctrl_c_while_the_main_thread_joins_ends_by_the_interrupt():
    done = run_script(EXIT_WITH_A_CALL_RUNNING, timeout=60, DAEMON=0, ROUNDS=4, VERBOSE=0, JOIN=1)
    assert done.returncode == -signal.SIGINT, (done.returncode, done.stderr)
    assert done.stderr.rstrip().endswith("KeyboardInterrupt") and "terminate" not in done.stderr, done.stderr


# --- Memory before work -----------------------------------------------------------

OVERSIZED = """
    import os, resource
    import networkx as nx
    import numpy as np
    import dazov
    # A safety net for the machine, far above what the test allows.
    resource.setrlimit(resource.RLIMIT_AS, (8 << 30, 8 << 30))

    def kib(field):
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))

    g = nx.fast_gnp_random_graph(2000, 5 / 2000, seed=1)
    sir = dazov.Model(["S", "I", "R"], {("I", "R"): 1.0}, [dazov.Layer(g, "I", {("S", "I"): 0.5})])
    sis = dazov.Model(["S", "I"], {("I", "S"): 1.0}, [dazov.Layer(g, "I", {("S", "I"): 1.0})])
    start = dazov.Counts({"I": 20, "S": -1})
    dazov.simulate(sir, start, max_time=5, rounds=2, seed=1, threads=2)  # the module's own warm-up
    calls = {
        # One table of 3 x (4 10^7 + 1) counts fits, not two.
        "interval tables": lambda: dazov.simulate(sir, start, max_time=5, rounds=2, intervals=4 * 10**7, seed=1),
        "each round": lambda: dazov.simulate(sir, start, max_time=5, rounds=1000, intervals=10**5, seed=1,
                                             each_round=True),
        "event log": lambda: dazov.simulate(sis, start, max_time=float("inf"), max_events=5 * 10**7, seed=1),
    }
    before = kib("VmHWM")
    try:
        calls[os.environ["CALL"]]()
        print("no error")
    except MemoryError as e:
        print("MemoryError:", e)
    print("grew", kib("VmHWM") - before)
"""


@pytest.mark.parametrize("call", ["interval tables", "each round", "event log"])
def test_oversized_request_raises_memory_error_before_growing(call):
    # The program's rule reads the machine's memory, lowered here so that
    # each request is too large on any machine.
    done = run_script(OVERSIZED, timeout=120, CALL=call, DAZOV_PHYSICAL_MEMORY=1500000000)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    grew_kib = int(lines[1].split()[1])
    assert grew_kib < 100 * 1024, lines
    assert lines[0].startswith("MemoryError:"), done.stdout
    assert "bytes" in lines[0] and "1,500,000,000" in lines[0], lines[0]


THREAD_CAP = """
    import os
    import networkx as nx
    import dazov
    g = nx.fast_gnp_random_graph(2000, 5 / 2000, seed=1)
    sir = dazov.Model(["S", "I", "R"], {("I", "R"): 1.0}, [dazov.Layer(g, "I", {("S", "I"): 0.5})])
    start = dazov.Counts({"I": 20, "S": -1})

    def kib(field):
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))

    dazov.simulate(sir, start, max_time=5, rounds=2, seed=1, threads=2)
    before = kib("VmHWM")
    res = dazov.simulate(sir, start, max_time=5, rounds=8, intervals=10**6, seed=1, threads=8)
    print(res.threads, kib("VmHWM") - before)
    print(res.console)
"""


def test_threads_are_capped_by_the_two_tables_each_holds():
    # One table of 3 x (10^6 + 1) counts is 24 MB; each thread of the module
    # holds two. The limit has room for eight tables, so for four threads.
    table = 8 * 3 * (10**6 + 1)
    limit = 9 * table
    done = run_script(THREAD_CAP, timeout=120, DAZOV_MEMORY_LIMIT=limit)
    assert done.returncode == 0, done.stderr
    threads, grew_kib = map(int, done.stdout.splitlines()[0].split())
    assert threads == 4, done.stdout
    assert "running [4] threads instead of [8]" in done.stdout
    # The threads' tables and the run's own table.
    assert grew_kib * 1024 < limit + table, done.stdout


# --- Types -----------------------------------------------------------------------

def test_dtypes_are_pinned_and_signed():
    model = sir(nx.complete_graph(40))
    log = dazov.simulate(model, {"I": [0]}, max_time=100, seed=1, inducers=True)
    assert len(log) > 10
    res = dazov.simulate(model, {"I": [0]}, max_time=10, rounds=3, seed=1, each_round=True)
    pinned = [
        (log.time, np.float64), (log.total_rate, np.float64), (log.node, np.int64), (log.from_, np.int32),
        (log.to, np.int32), (log.population, np.int64), (log.move, np.bool_), (log.initial, np.int32),
        (log.initial_population, np.int64), (log.inducer_offsets, np.int64), (log.inducer_ids, np.int64),
        (res.times, np.float64), (res.mean, np.float64), (res.rounds, np.int64), (res.round_events, np.int64),
        (res.initial, np.int32), (res.initial_population, np.int64),
    ]
    for i, (array, dtype) in enumerate(pinned):
        assert array.dtype == dtype, (i, array.dtype)
    infected = log.population[:, 1]
    assert np.diff(infected).min() == -1 and (log.population[:, 2] - infected).min() < 0


G5 = nx.path_graph(5)


def model5():
    return sir(G5)


TYPE_ERRORS = [
    ("compartments float", lambda: dazov.Model(3.0), "compartments"),
    ("compartments string", lambda: dazov.Model("SIR"), "compartments"),
    ("layers not a sequence", lambda: dazov.Model(2, None, dazov.Layer(G5, 1)), "layers"),
    ("nodes float", lambda: dazov.Model(2, nodes=2.5), "nodes"),
    ("first_node float", lambda: dazov.Model(2, None, [dazov.Layer(([0], [1]), 1)], first_node=1.0), "first_node"),
    ("layer inducer float", lambda: dazov.Layer(G5, 1.5), "Layer inducer"),
    ("layer rates string", lambda: dazov.Layer(G5, "I", "fast"), "Layer rates"),
    ("layer weight number", lambda: dazov.Layer(G5, "I", weight=3), "Layer weight"),
    ("layer directed string", lambda: dazov.Layer(([0], [1]), 1, directed="yes"), "Layer directed"),
    ("complex nodal matrix", lambda: dazov.Model(2, np.array([[0, 1j], [0, 0]])), "nodal rates"),
    ("complex mapping rate", lambda: dazov.Model(["S", "I"], {("I", "S"): 1 + 0j}), "nodal rates"),
    ("complex edge rates", lambda: dazov.Model(2, None, [dazov.Layer(G5, 1, np.eye(2) * 1j)]), "edge-based"),
    ("complex weights", lambda: dazov.Model(2, None, [dazov.Layer(([0], [1], [1j]), 1)]), "weights"),
    ("max_time string", lambda: dazov.simulate(model5(), {"I": [0]}, max_time="10"), "max_time"),
    ("max_time bool", lambda: dazov.simulate(model5(), {"I": [0]}, max_time=True), "max_time"),
    ("max_events float", lambda: dazov.simulate(model5(), {"I": [0]}, max_time=1, max_events=5.0), "max_events"),
    ("rounds float", lambda: dazov.simulate(model5(), {"I": [0]}, max_time=1, rounds=2.0), "rounds"),
    ("seed string", lambda: dazov.simulate(model5(), {"I": [0]}, max_time=1, seed="7"), "seed"),
    ("inducers int", lambda: dazov.simulate(model5(), {"I": [0]}, max_time=1, inducers=1), "inducers"),
    ("initial number", lambda: dazov.simulate(model5(), 5, max_time=1), "initial state"),
    ("counts string", lambda: dazov.Counts("SIR"), "Counts"),
    ("config path", lambda: dazov.load_config(3), "path"),
    ("infectiousness of complex weights",
     lambda: dazov.Model(["S", "I"], None, [dazov.Layer(G5, [0, 1j])]), "layers[0] infectiousness"),
    ("infectiousness weight a string",
     lambda: dazov.Model(["S", "I"], None, [dazov.Layer(G5, {"I": "high"})]), "layers[0] infectiousness"),
    ("infectiousness of a set", lambda: dazov.Layer(G5, {"I", "R"}), "Layer inducer"),
    ("susceptibility a string", lambda: dazov.Model(2, None, [dazov.Layer(G5, 1)], susceptibility="high"),
     "susceptibility"),
    ("infectivity of bools", lambda: dazov.Model(2, None, [dazov.Layer(G5, 1)], infectivity=[True] * 5),
     "infectivity"),
    ("infectivity of a node a string", lambda: dazov.Model(2, None, [dazov.Layer(G5, 1)], infectivity={3: "x"}),
     "infectivity"),
]


@pytest.mark.parametrize("name, call, argument", TYPE_ERRORS, ids=[t[0] for t in TYPE_ERRORS])
def test_wrong_types_raise_type_error_naming_the_argument(name, call, argument, recwarn):
    with pytest.raises(TypeError) as error:
        call()
    assert argument in str(error.value)
    assert not [w for w in recwarn if "complex" in str(w.message).lower()]


# --- No silent surprises -------------------------------------------------------

REFUSED = [
    ("negative weight in arrays", lambda: dazov.Model(2, None, [dazov.Layer(([0, 1], [1, 2], [1.0, -0.5]), 1)]),
     "edge 1 has weight -0.5"),
    ("negative weight in a graph", lambda: dazov.Model(2, None, [dazov.Layer(nx.Graph([(0, 1, {"weight": -2})]), 1)]),
     "edge 0 has weight -2.0"),
    ("one round with intervals", lambda: dazov.simulate(model5(), {"I": [0]}, max_time=1, intervals=10),
     "intervals needs several rounds"),
    ("one round with each_round", lambda: dazov.simulate(model5(), {"I": [0]}, max_time=1, each_round=True),
     "each_round=True needs several rounds"),
    ("negative max_time, one round", lambda: dazov.simulate(model5(), {"I": [0]}, max_time=-1), "max_time"),
    ("negative max_time, rounds", lambda: dazov.simulate(model5(), {"I": [0]}, max_time=-1, rounds=2), "max_time"),
    ("node in two compartments", lambda: dazov.simulate(model5(), {"I": [0, 1], "R": [1]}, max_time=1),
     "node 1 is named in two compartments"),
    ("infectiousness of an unknown compartment",
     lambda: dazov.Model(["S", "I"], None, [dazov.Layer(G5, {"Ia": 0.4})]),
     "layers[0] infectiousness: unknown compartment 'Ia'"),
    ("infectiousness of the wrong length",
     lambda: dazov.Model(["S", "I", "R"], None, [dazov.Layer(G5, [0, 1])]),
     "layers[0] infectiousness: expected 3 weights, one per compartment"),
    ("negative infectiousness", lambda: dazov.Model(["S", "I"], None, [dazov.Layer(G5, {"I": -0.5})]),
     "layers[0] infectiousness: the weight of 'I' is -0.5"),
    ("infinite infectiousness", lambda: dazov.Model(["S", "I"], None, [dazov.Layer(G5, [0, np.inf])]),
     "layers[0] infectiousness: the weight of 'I' is inf"),
    ("susceptibility of the wrong length",
     lambda: dazov.Model(2, None, [dazov.Layer(G5, 1)], susceptibility=[1, 1]), "susceptibility: 2 factors for 5"),
    ("infectivity of an unknown node",
     lambda: dazov.Model(2, None, [dazov.Layer(G5, 1)], infectivity={"a": 2}), "infectivity: unknown node 'a'"),
    ("negative susceptibility",
     lambda: dazov.Model(2, None, [dazov.Layer(G5, 1)], susceptibility={4: -1}),
     "susceptibility: the factor of node 4 is -1.0"),
    ("NaN infectivity",
     lambda: dazov.Model(2, None, [dazov.Layer(G5, 1)], infectivity=[1, 1, np.nan, 1, 1]),
     "infectivity: the factor of node 2 is nan"),
    ("schedule node unknown",
     lambda: dazov.simulate(model5(), {"I": [0]}, max_time=1, schedule=[("node", 0.5, 9, 1, 1)]),
     "schedule[0] node: unknown node 9"),
    ("schedule infectiousness of an unknown compartment",
     lambda: dazov.simulate(model5(), {"I": [0]}, max_time=1, schedule=[("infectiousness", 0.5, 0, "E", 1)]),
     "schedule[0] compartment: unknown compartment 'E'"),
    ("schedule infectiousness of a layer out of range",
     lambda: dazov.simulate(model5(), {"I": [0]}, max_time=1, schedule=[("infectiousness", 0.5, 3, "I", 1)]),
     "schedule[0]: layer[3] is not a layer in [0, 0]"),
    ("schedule negative weight",
     lambda: dazov.simulate(model5(), {"I": [0]}, max_time=1, schedule=[("infectiousness", 0.5, 0, "I", -1)]),
     "schedule[0]: weight[-1] is negative"),
    ("schedule negative infectivity",
     lambda: dazov.simulate(model5(), {"I": [0]}, max_time=1, schedule=[("node", 0.5, 2, 1, -2)]),
     "schedule[0]: infectivity[-2] is negative"),
    ("schedule node action of three fields",
     lambda: dazov.simulate(model5(), {"I": [0]}, max_time=1, schedule=[("node", 0.5, 2, 1)]),
     "schedule[0]: 4 fields, expected 5: ('node', time, node, susceptibility, infectivity)"),
]


@pytest.mark.parametrize("name, call, message", REFUSED, ids=[r[0] for r in REFUSED])
def test_arguments_the_call_cannot_honour_raise(name, call, message):
    with pytest.raises(ValueError) as error:
        call()
    assert message in str(error.value)


def test_run_config_refuses_each_round_for_one_round(tmp_path):
    from conftest import write_config
    path = write_config(str(tmp_path), layers=[([(0, 1), (1, 2)], np.zeros((2, 2)))], nodal=np.eye(2)[::-1],
                        inducers=[1], directed=False, status=["0", "1", "0"], node_range=(0, 2))
    with pytest.raises(ValueError, match="each_round=True needs several rounds"):
        dazov.run_config(path, each_round=True)


STOPS = [
    ("died out", dict(max_time=float("inf")), "died_out", float("inf")),
    ("time", dict(max_time=0.5), "max_time", None),
    ("events", dict(max_time=float("inf"), max_events=3), "max_events", None),
]


@pytest.mark.parametrize("name, settings, reason, stop_time", STOPS, ids=[s[0] for s in STOPS])
def test_the_log_says_why_the_round_stopped(name, settings, reason, stop_time):
    log = dazov.simulate(sir(nx.complete_graph(30)), {"I": [0]}, seed=4, **settings)
    assert len(log) >= 3
    assert log.stop_reason == reason and log.stopped_by_time == (reason == "max_time")
    if stop_time is not None:
        assert log.stop_time == stop_time
    else:
        assert log.time[-1] <= log.stop_time < float("inf")
    if reason == "max_time":
        assert log.stop_time > settings["max_time"]
    if reason == "died_out":
        assert log.population[-1, 1] == 0


EDGE_COUNTS = [
    # Both nodes infected, I -> R at rate 1 per infected neighbour: the total
    # rate is the summed weight both nodes see.
    ("undirected self loop counts twice", nx.Graph([(0, 0), (0, 1)]), 2 + 1 + 1),
    ("directed self loop counts once", nx.DiGraph([(0, 0), (1, 0)]), 1 + 1 + 0),
    ("parallel edges add up", nx.MultiGraph([(0, 1), (0, 1), (0, 1)]), 3 + 3),
]


@pytest.mark.parametrize("name, graph, total", EDGE_COUNTS, ids=[e[0] for e in EDGE_COUNTS])
def test_self_loops_and_parallel_edges_count_as_documented(name, graph, total):
    model = dazov.Model(["S", "I", "R"], None, [dazov.Layer(graph, "I", {("I", "R"): 1.0})])
    log = dazov.simulate(model, {"I": [0, 1]}, max_time=float("inf"), max_events=1, seed=1)
    assert log.total_rate[0] == total
