"""The measures beside the table: the incidence against the exact chain,
the flows and the summary of several rounds and the infectors of one round
number for number with the program's files, and the transmission tree."""
import os
import re

import networkx as nx
import numpy as np
import pytest

import dazov
from conftest import run_program
from test_program_equality import CASES, SETTINGS, Case


@pytest.fixture(params=sorted(CASES))
def case(request, tmp_path):
    return Case(str(tmp_path), nodes=40, seed=len(request.param), **CASES[request.param])


def add_sections(config, **sections):
    with open(config, "a") as f:
        for name, value in sections.items():
            f.write("[%s]\n%s\n" % (name, value))


def test_flows_and_summary_equal_the_programs_files(case, program):
    config = case.config(rounds=9, intervals=12, **SETTINGS)
    flows_path, summary_path = (os.path.join(case.folder, n) for n in ("flows.txt", "summary.txt"))
    add_sections(config, FLOW_FILE=flows_path, SUMMARY_FILE=summary_path)
    run_program(program, config, "-j", "2")
    res = dazov.simulate(case.model, case.initial, rounds=9, intervals=12, threads=3, flows=True, **SETTINGS)
    with open(flows_path) as f:
        header, *rows = f.read().splitlines()
    # The program names the pairs by id, the module by name.
    names = res.compartments
    by_id = [re.sub(r"\d+", lambda m: names[int(m.group()) - case.B], c) for c in header.split()[1:]]
    assert by_id == res.flow_names
    assert "S->I" in res.flow_names
    assert rows == ["%.6f" % t + "".join(" %.6f" % v for v in row) for t, row in zip(res.times[1:], res.flows)]
    with open(summary_path) as f:
        lines = f.read().splitlines()[1:]
    s = res.summary
    assert list(s.dtype.names[:4]) == ["round", "end_time", "end", "events"]
    expected = ["%d %.6f %s %d" % (r["round"], r["end_time"], r["end"], r["events"]) +
                "".join(" %d" % r["final_" + n] for n in names) + "".join(" %d" % r["peak_" + n] for n in names) +
                "".join(" %.6f" % r["peak_time_" + n] for n in names) for r in s]
    assert lines == expected
    np.testing.assert_array_equal(s["events"], res.round_events)


def test_infectors_equal_the_programs_annotation_and_make_a_tree(case, program):
    config = case.config(rounds=1, **SETTINGS)
    with open(config) as f:
        text = f.read()
    with open(config, "w") as f:
        f.write(text.replace("[SHOW_INDUCER]\n1\n", "[SHOW_INDUCER]\ninfector\n"))
    lines = run_program(program, config).splitlines()
    log = dazov.simulate(case.model, case.initial, infectors=True, **SETTINGS)
    assert len(lines) == len(log) > 50
    drawn = [" [%d],[%d]" % (j, k) if not m else " move" for j, k, m in
             zip(log.infector, log.infector_layer, log.move)]
    assert [line[line.rfind(" ["):] if not line.endswith("move") else " move" for line in lines] == drawn
    assert (log.infector >= 0).any() and (log.infector < 0).any()
    assert dazov.run_config(config).infector.tolist() == log.infector.tolist()
    # An edge per pair of an induced event (the SIRS infects nodes again,
    # and R protects its neighbours on layer 1), with its first event.
    tree = dazov.transmission_tree(log)
    induced = np.flatnonzero(log.infector >= 0)
    pairs = {(int(log.infector[i]), int(log.node[i])) for i in induced}
    assert set(tree.edges) == pairs
    for i in induced[::-1]:
        first = tree.edges[int(log.infector[i]), int(log.node[i])]
        assert first["time"] <= log.time[i]
    assert {d["layer"] for _, _, d in tree.edges(data=True)} == {0, 1}


def sis_exact_flows(infection, recovery, n, max_time, intervals):
    """The expected S -> I and I -> S transitions per interval of SIS on the
    complete graph of n nodes, node 0 infected: the integral of p(t) times
    each state's rate of the pair, by fourth-order Runge-Kutta over the 2^n
    states along with p."""
    states = [tuple((s >> v) & 1 for v in range(n)) for s in range(2 ** n)]
    Q = np.zeros((2 ** n, 2 ** n))
    rate_si, rate_is = np.zeros(2 ** n), np.zeros(2 ** n)
    for i, x in enumerate(states):
        infected = sum(x)
        for v in range(n):
            r = recovery if x[v] else infection * infected
            if r == 0:
                continue
            Q[i, i ^ (1 << v)] += r
            Q[i, i] -= r
            if x[v]:
                rate_is[i] += r
            else:
                rate_si[i] += r
    p = np.zeros(2 ** n)
    p[1] = 1
    steps, out = 2000, []
    h = max_time / intervals / steps
    for _ in range(intervals):
        flow = np.zeros(2)
        for _ in range(steps):
            k1 = p @ Q
            k2 = (p + h / 2 * k1) @ Q
            k3 = (p + h / 2 * k2) @ Q
            k4 = (p + h * k3) @ Q
            stages = [p, p + h / 2 * k1, p + h / 2 * k2, p + h * k3]
            for weight, q in zip([1, 2, 2, 1], stages):
                flow += h / 6 * weight * np.array([q @ rate_si, q @ rate_is])
            p = p + h / 6 * (k1 + 2 * k2 + 2 * k3 + k4)
        out.append(flow)
    return np.array(out)


def test_incidence_is_the_expected_count_of_each_transition():
    n, infection, recovery, max_time, intervals = 4, 0.8, 1.0, 3.0, 6
    sis = dazov.Model(["S", "I"], {("I", "S"): recovery},
                      [dazov.Layer(nx.complete_graph(n), "I", {("S", "I"): infection})])
    # Batches of rounds under their own seeds: the spread of the batch means
    # gives the standard error.
    batches = [dazov.simulate(sis, {"I": [0]}, max_time=max_time, rounds=2000, intervals=intervals, seed=s,
                              flows=True)
               for s in range(10)]
    assert batches[0].flow_names == ["S->I", "I->S"]
    means = np.array([b.flows for b in batches])
    mean, se = means.mean(axis=0), means.std(axis=0, ddof=1) / np.sqrt(len(batches))
    exact = sis_exact_flows(infection, recovery, n, max_time, intervals)
    assert np.all(np.abs(mean - exact) <= 5 * se + 1e-3), (mean, exact, se)
    # With the recovery 15 % faster the exact counts are out of reach.
    faster = sis_exact_flows(infection, 1.15 * recovery, n, max_time, intervals)
    assert np.any(np.abs(mean - faster) > 5 * se + 1e-3)
    # The flows in and out of I add up to the change of its mean.
    for b in batches:
        np.testing.assert_allclose(b.flows[:, 0] - b.flows[:, 1], np.diff(b.mean[:, 1]), atol=1e-9)


def test_summary_agrees_with_each_rounds_populations():
    G = nx.fast_gnp_random_graph(60, 0.08, seed=4)
    sir = dazov.Model(["S", "I", "R"], {("I", "R"): 1.0}, [dazov.Layer(G, "I", {("S", "I"): 0.6})])
    res = dazov.simulate(sir, {"I": [0, 1]}, max_time=8, rounds=50, intervals=16, seed=9, each_round=True)
    s = res.summary
    for c, name in enumerate(res.compartments):
        np.testing.assert_array_equal(s["final_" + name], res.rounds[:, -1, c])
        # The exact peak is at least every count on the grid.
        assert np.all(s["peak_" + name] >= res.rounds[:, :, c].max(axis=1))
        assert np.all((s["peak_time_" + name] >= 0) & (s["peak_time_" + name] <= 8))
    assert set(s["end"]) <= {"max_time", "no_event", "max_events"}
    assert "no_event" in set(s["end"])


def test_infectors_need_one_round_and_the_tree_needs_them():
    si = dazov.Model(["S", "I"], None, [dazov.Layer(nx.path_graph(5), "I", {("S", "I"): 1.0})])
    with pytest.raises(ValueError, match="infectors=True needs a single round"):
        dazov.simulate(si, {"I": [0]}, max_time=5, rounds=3, infectors=True)
    with pytest.raises(ValueError, match="flows=True needs several rounds"):
        dazov.simulate(si, {"I": [0]}, max_time=5, flows=True)
    assert dazov.simulate(si, {"I": [0]}, max_time=5, rounds=3, seed=1).flows is None
    log = dazov.simulate(si, {"I": [2]}, max_time=float("inf"), seed=1)
    assert log.infector is None
    with pytest.raises(ValueError, match="infectors were not asked for"):
        dazov.transmission_tree(log)
    log = dazov.simulate(si, {"I": [2]}, max_time=float("inf"), seed=1, infectors=True)
    tree = dazov.transmission_tree(log)
    # Every node infected, one seed: a tree of the path rooted at node 2.
    assert sorted(tree.nodes) == [0, 1, 2, 3, 4] and tree.number_of_edges() == 4
    assert tree.in_degree(2) == 0 and all(tree.in_degree(v) == 1 for v in (0, 1, 3, 4))
    assert set(tree.edges) <= {(2, 1), (1, 0), (2, 3), (3, 4)}
