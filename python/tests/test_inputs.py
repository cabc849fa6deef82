"""What the module takes and how it refuses: NetworkX labels mapped back,
every refused input a ValueError (or MemoryError) with a message naming
the item, the next call unaffected, silence unless asked, and Ctrl-C."""
import os
import subprocess
import sys
import textwrap

import networkx as nx
import numpy as np
import pytest

import dazov
from conftest import write_config


def si_model(graph, rate=1.0):
    return dazov.Model(["S", "I"], None, [dazov.Layer(graph, "I", {("S", "I"): rate})])


def check_inducers_are_neighbours(log, graph, neighbours):
    labels = log.node_labels()
    assert len(log) == graph.number_of_nodes() - 1  # every node but the first is infected
    infected = set(log.node_labels(np.flatnonzero(log.initial == 1)))
    for i in range(len(log)):
        own, layer = log.inducers(i)
        assert len(own) == 0
        sources = set(log.node_labels(layer))
        # The inducers are exactly the infected neighbours at that moment.
        assert sources == set(neighbours(labels[i])) & infected
        infected.add(labels[i])


@pytest.mark.parametrize("graph, neighbours", [
    (nx.grid_2d_graph(5, 6), None),  # tuple labels
    (nx.relabel_nodes(nx.gnp_random_graph(30, 0.2, seed=3, directed=True), lambda v: "n%d" % v),
     "predecessors"),
])
def test_networkx_labels_map_back(graph, neighbours):
    if graph.is_directed():
        graph = graph.subgraph(max(nx.strongly_connected_components(graph), key=len)).copy()
    first = list(graph.nodes)[len(graph) // 2]
    log = dazov.simulate(si_model(graph), {v: "I" if v == first else "S" for v in graph}, max_time=1e9,
                         seed=5, inducers=True)
    assert log.labels == list(graph.nodes)
    assert log.node_labels(np.flatnonzero(log.initial == 1)).tolist() == [first]
    near = graph.predecessors if neighbours == "predecessors" else graph.neighbors
    check_inducers_are_neighbours(log, graph, near)


def test_layers_share_the_labels_of_every_graph():
    g0 = nx.path_graph(["a", "b", "c"])
    g1 = nx.Graph([("c", "d"), ("d", "e")])
    model = dazov.Model(["S", "I"], None, [dazov.Layer(g0, "I", {("S", "I"): 1.0}),
                                           dazov.Layer(g1, "I", {("S", "I"): 1.0})])
    assert model.labels == ["a", "b", "c", "d", "e"]
    log = dazov.simulate(model, {"a": "I", "b": "S", "c": "S", "d": "S", "e": "S"}, max_time=1e9, seed=2)
    assert log.node_labels().tolist() == ["b", "c", "d", "e"]


def test_weights_come_from_the_edge_attribute():
    g = nx.DiGraph()
    g.add_edge("u", "v", strength=3.0)
    g.add_edge("u", "w")  # no attribute: weight 1
    model = dazov.Model(["S", "I"], None, [dazov.Layer(g, "I", {("S", "I"): 1.0}, weight="strength")])
    log = dazov.simulate(model, {"u": "I", "v": "S", "w": "S"}, max_time=1e9, seed=1, max_events=1)
    assert log.total_rate[0] == 4.0
    unweighted = dazov.Model(["S", "I"], None, [dazov.Layer(g, "I", {("S", "I"): 1.0}, weight=None)])
    assert dazov.simulate(unweighted, {"u": "I", "v": "S", "w": "S"}, max_time=1e9, max_events=1,
                          seed=1).total_rate[0] == 2.0


# --- Refused inputs ----------------------------------------------------------

G3 = nx.path_graph(3)
GOOD = dict(max_time=5.0, seed=3)


def good_model():
    return dazov.Model(["S", "I", "R"], {("I", "R"): 1.0}, [dazov.Layer(G3, "I", {("S", "I"): 2.0})])


def bad_config(tmp_path, **changes):
    folder = str(tmp_path)
    path = write_config(folder, layers=[([(0, 1), (1, 2)], np.zeros((2, 2)))], nodal=np.eye(2)[::-1],
                        inducers=[1], directed=False, status=["0", "1", "0"], node_range=(0, 2))
    text = open(path).read()
    for old, new in changes.items():
        text = text.replace(old, new)
    open(path, "w").write(text)
    return path


REFUSED = [
    ("unknown compartment", lambda t: dazov.Model(["S", "I"], {("S", "X"): 1.0}), "unknown compartment 'X'"),
    ("negative rate", lambda t: dazov.Model(["S", "I"], {("I", "S"): -1.0}), "'I' -> 'S' is -1.0"),
    ("NaN edge rate", lambda t: dazov.Model(2, None, [dazov.Layer(G3, 1, [[0, np.nan], [0, 0]])]),
     "layers[0] edge-based rates: the rate 0 -> 1 is nan"),
    ("matrix shape", lambda t: dazov.Model(["S", "I"], [[0, 1, 2]]), "expected an 2 x 2 matrix"),
    ("two equal names", lambda t: dazov.Model(["S", "S"]), "names must be distinct"),
    ("unknown inducer", lambda t: dazov.Model(["S", "I"], None, [dazov.Layer(G3, "Z")]),
     "layers[0] inducer: unknown compartment 'Z'"),
    ("edge outside the nodes", lambda t: dazov.Model(2, None, [dazov.Layer(([0, 5], [1, 2]), 1)], nodes=3),
     "edge 1 has source id 5 outside the node ids 0 .. 2"),
    ("infinite weight", lambda t: dazov.Model(2, None, [dazov.Layer(([0], [1], [np.inf]), 1)]),
     "edge 0 has weight inf"),
    ("weight not a number", lambda t: dazov.Model(2, None, [dazov.Layer(nx.Graph([(0, 1, {"weight": "x"})]), 1)]),
     "the edge attribute 'weight' must be a number"),
    ("edges of another kind", lambda t: dazov.Model(2, None, [dazov.Layer(42, 1)]), "Layer edges: expected",
     TypeError),
    ("initial length", lambda t: dazov.simulate(good_model(), ["S", "I"], **GOOD), "2 values for 3 nodes"),
    ("initial compartment", lambda t: dazov.simulate(good_model(), ["S", "I", "Q"], **GOOD),
     "initial state of node 2: unknown compartment 'Q'"),
    ("initial mapping incomplete", lambda t: dazov.simulate(good_model(), {0: "I", 1: "S"}, **GOOD),
     "node 2 has no compartment"),
    ("initial unknown node", lambda t: dazov.simulate(good_model(), {0: "I", 7: "S"}, **GOOD),
     "unknown node 7"),
    ("counts too many", lambda t: dazov.simulate(good_model(), dazov.Counts({"I": 4}), **GOOD),
     "4 nodes counted, the network has 3"),
    ("counts two rests", lambda t: dazov.simulate(good_model(), dazov.Counts([-1, -1, 0]), **GOOD),
     "only one compartment may take the rest"),
    ("counts too few", lambda t: dazov.simulate(good_model(), dazov.Counts([1, 1, 0]), **GOOD),
     "give one compartment -1"),
    ("max_time NaN", lambda t: dazov.simulate(good_model(), dazov.Counts([-1, 1, 0]), max_time=float("nan")),
     "max_time must be a number"),
    ("rounds 0", lambda t: dazov.simulate(good_model(), dazov.Counts([-1, 1, 0]), rounds=0, **GOOD),
     "rounds must be an integer from 1"),
    ("intervals 0", lambda t: dazov.simulate(good_model(), dazov.Counts([-1, 1, 0]), rounds=2, intervals=0,
                                             **GOOD), "intervals must be an integer from 1"),
    ("threads 0", lambda t: dazov.simulate(good_model(), dazov.Counts([-1, 1, 0]), threads=0, **GOOD),
     "threads must be an integer from 1"),
    ("inducers of rounds", lambda t: dazov.simulate(good_model(), dazov.Counts([-1, 1, 0]), rounds=2,
                                                    inducers=True, **GOOD), "inducers=True needs a single round"),
    ("not a model", lambda t: dazov.simulate("model", [], **GOOD), "expected a dazov.Model", TypeError),
    ("configuration missing", lambda t: dazov.load_config(str(t / "none.txt")), "read error"),
    ("configuration rate", lambda t: dazov.load_config(bad_config(t, **{"[NODAL_TRAN_MATRIX]\n0.0 1.0":
                                                                        "[NODAL_TRAN_MATRIX]\n0.0 x"})),
     "error: section[NODAL_TRAN_MATRIX] line[1] column[2] expects a rate, found [x]"),
    ("configuration edge file", lambda t: dazov.run_config(bad_config(t, **{"layer0.txt": "gone.txt"})),
     "gone.txt] error"),
    ("configuration status", lambda t: dazov.load_config(bad_config(t, **{"[STATUS_BEGIN]\n0": "[STATUS_BEGIN]\n-3"})),
     "section[STATUS_BEGIN] value[-3] must not be negative"),
]


@pytest.fixture(scope="module")
def reference():
    return dazov.simulate(good_model(), dazov.Counts([-1, 1, 0]), **GOOD)


@pytest.mark.parametrize("name, call, message, kind", [r + (ValueError,) * (4 - len(r)) for r in REFUSED],
                         ids=[r[0] for r in REFUSED])
def test_refused_input_raises_and_the_next_call_works(name, call, message, kind, tmp_path, reference, capfd):
    with pytest.raises(kind) as error:
        call(tmp_path)
    assert message in str(error.value)
    again = dazov.simulate(good_model(), dazov.Counts([-1, 1, 0]), **GOOD)
    np.testing.assert_array_equal(again.time, reference.time)
    out, err = capfd.readouterr()
    assert out == "" and err == ""


@pytest.mark.parametrize("what", ["simulate", "load_config"])
def test_allocation_failure_is_a_memory_error(what, tmp_path, reference):
    limit = dazov._engine.allocation_limit()
    dazov._engine.set_allocation_limit(1 << 16)
    try:
        with pytest.raises(MemoryError) as error:
            if what == "simulate":
                big = dazov.Model(2, {(1, 0): 1.0}, nodes=100000)
                dazov.simulate(big, dazov.Counts([-1, 1]), **GOOD)
            else:
                dazov.load_config(bad_config(tmp_path, **{"0 2\n": "0 99999999\n"}))
    finally:
        dazov._engine.set_allocation_limit(limit)
    if what == "load_config":
        assert "Memory allocation failure" in str(error.value)
    again = dazov.simulate(good_model(), dazov.Counts([-1, 1, 0]), **GOOD)
    np.testing.assert_array_equal(again.time, reference.time)


def test_quiet_unless_verbose(tmp_path, capfd):
    path = bad_config(tmp_path)
    dazov.run_config(path)
    assert capfd.readouterr() == ("", "")
    dazov.run_config(path, verbose=True)
    out, _ = capfd.readouterr()
    assert "[compartment number]\t[2]" in out and "[initial population]" in out


def test_config_round_trip(tmp_path):
    config = dazov.load_config(bad_config(tmp_path))
    assert config.model.compartments == ["0", "1"]
    assert config.model.num_nodes == 3
    np.testing.assert_array_equal(config.initial, [0, 1, 0])
    assert config.settings == {"max_time": 10.0, "max_events": 100000, "rounds": 1, "seed": 1, "inducers": True}


INTERRUPTED = textwrap.dedent("""
    import os, signal, threading, time
    import networkx as nx
    import dazov
    g = nx.fast_gnp_random_graph(20000, 10 / 20000, seed=1)
    sis = dazov.Model(["S", "I"], {("I", "S"): 1.0}, [dazov.Layer(g, "I", {("S", "I"): 0.5}, weight=None)])
    sent = []
    def interrupt():
        time.sleep(float(os.environ["DELAY"]))
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)
    threading.Thread(target=interrupt).start()
    try:
        dazov.simulate(sis, dazov.Counts({"I": 100, "S": -1}), max_time=1e12, rounds=int(os.environ["ROUNDS"]),
                       seed=1, threads=2)
        print("not interrupted")
    except KeyboardInterrupt:
        print("interrupted after %.3f s" % (time.monotonic() - sent[0]))
    small = dazov.simulate(sis, dazov.Counts({"I": 100, "S": -1}), max_time=0.01, seed=1)
    print("next call:", len(small) > 0)
""")


@pytest.mark.parametrize("rounds, delay", [(1, "0.3"), (4, "1.0")])
def test_ctrl_c_interrupts_a_round_that_would_not_end(rounds, delay):
    env = dict(os.environ, ROUNDS=str(rounds), DELAY=delay)
    done = subprocess.run([sys.executable, "-c", INTERRUPTED], env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=120)
    lines = done.stdout.splitlines()
    assert done.returncode == 0, done.stdout
    assert lines[0].startswith("interrupted after"), done.stdout
    # The engine stops at its next event; the wait is the watcher's period.
    assert float(lines[0].split()[2]) < 1.0, done.stdout
    assert lines[1] == "next call: True"
