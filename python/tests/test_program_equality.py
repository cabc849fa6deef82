"""The module and the program on the same seeded model: the event log and
the interval table agree number for number with the program's result
file, whether the model is built in Python or read from the configuration,
and whatever the number of threads."""
import os

import numpy as np
import pytest

import dazov
from conftest import event_log_text, random_edges, rounds_text, run_program, table_text, write_config


class Case:
    """A model written both as configuration files and as a dazov.Model."""

    def __init__(self, folder, *, directed, weighted, counts, status_begin, first, nodes, seed):
        rng = np.random.default_rng(seed)
        self.folder, self.B = folder, status_begin
        names = ["S", "I", "R"]
        # An SIRS whose recovered nodes also protect their neighbours on a
        # second layer, so that both layers and both kinds of rate act.
        nodal = np.array([[0, 0, 0], [0, 0, 0.4], [0.05, 0, 0]])
        rates0 = np.array([[0, 0.6, 0], [0, 0, 0], [0, 0, 0]])
        rates1 = np.array([[0, 0, 0.15], [0, 0, 0.1], [0, 0, 0]])
        e0 = random_edges(rng, nodes, 4 * nodes, first, weighted)
        e1 = random_edges(rng, nodes, 2 * nodes, first, weighted)
        self.layers = [(e0, rates0), (e1, rates1)]
        self.nodal, self.inducers, self.directed = nodal, [1, 2], directed
        self.node_range = (first, first + nodes - 1)
        if counts:
            self.status = ["%d -1 3" % (nodes - 10)]
            self.initial = dazov.Counts({"S": nodes - 10, "I": -1, "R": 3})
        else:
            state = rng.choice(3, nodes, p=[0.8, 0.15, 0.05])
            self.status = [str(status_begin + c) for c in state]
            self.initial = [names[c] for c in state]
        layers = [dazov.Layer(e, inducer, rates, directed=directed)
                  for (e, rates), inducer in zip(self.layers, ["I", "R"])]
        self.model = dazov.Model(names, nodal, layers, nodes=nodes, first_node=first)

    def config(self, **settings):
        return write_config(self.folder, layers=self.layers, nodal=self.nodal, inducers=self.inducers,
                            directed=self.directed, status=self.status, node_range=self.node_range,
                            status_begin=self.B, **settings)


CASES = {
    "directed_weighted_per_node": dict(directed=True, weighted=True, counts=False, status_begin=0, first=0),
    "undirected_counts_from_one": dict(directed=False, weighted=False, counts=True, status_begin=1, first=1),
    "undirected_weighted_per_node": dict(directed=False, weighted=True, counts=False, status_begin=2, first=5),
}


@pytest.fixture(params=sorted(CASES))
def case(request, tmp_path):
    return Case(str(tmp_path), nodes=40, seed=len(request.param), **CASES[request.param])


SETTINGS = dict(max_time=12.0, max_events=100000, seed=20261221)


def test_event_log_equals_program(case, program):
    config = case.config(rounds=1, **SETTINGS)
    expected = run_program(program, config)
    assert expected.count("\n") > 50  # a run with something to compare
    direct = dazov.simulate(case.model, case.initial, inducers=True, **SETTINGS)
    assert event_log_text(direct, case.B) == expected
    assert event_log_text(dazov.run_config(config), case.B) == expected


def test_event_log_stops_at_the_event_limit_as_the_program(case, program):
    settings = dict(SETTINGS, max_events=37)
    expected = run_program(program, case.config(rounds=1, show_inducer=False, **settings))
    log = dazov.simulate(case.model, case.initial, **settings)
    assert len(log) == 37 and not log.stopped_by_time
    assert event_log_text(log, case.B) == expected


def test_interval_table_equals_program_for_any_threads(case, program):
    config = case.config(rounds=9, intervals=12, rounds_file=True, **SETTINGS)
    expected = run_program(program, config, "-j", "1")
    with open(os.path.join(case.folder, "rounds.txt")) as f:
        expected_rounds = f.read()
    results = [dazov.simulate(case.model, case.initial, rounds=9, intervals=12, threads=t,
                              each_round=True, **SETTINGS) for t in (1, 2, 3, 8)]
    for res in results:
        assert table_text(res) == expected
        assert rounds_text(res) == expected_rounds
        np.testing.assert_array_equal(res.rounds, results[0].rounds)
        np.testing.assert_array_equal(res.round_events, results[0].round_events)
    assert table_text(dazov.run_config(config, threads=2)) == expected


def test_rounds_are_the_means_parts(case):
    res = dazov.simulate(case.model, case.initial, rounds=6, intervals=8, each_round=True, **SETTINGS)
    assert res.rounds.shape == (6, 9, 3)
    np.testing.assert_array_equal(res.mean, res.rounds.sum(axis=0) / 6)
    np.testing.assert_array_equal(res.rounds[:, 0], np.broadcast_to(res.initial_population, (6, 3)))
    # Round 1 draws from the stream of a single round.
    single = dazov.simulate(case.model, case.initial, **SETTINGS)
    assert res.round_events[0] == len(single)
    for j, t in enumerate(res.times):
        fired = np.searchsorted(single.time, t, side="right")
        expected = single.population[fired - 1] if fired else single.initial_population
        np.testing.assert_array_equal(res.rounds[0, j], expected)
    assert len(set(res.round_events.tolist())) > 1


def test_a_drawn_seed_replays(case):
    settings = dict(SETTINGS, seed=None)
    first = dazov.simulate(case.model, case.initial, **settings)
    other = dazov.simulate(case.model, case.initial, **settings)
    assert first.seed != other.seed
    again = dazov.simulate(case.model, case.initial, **dict(settings, seed=first.seed))
    np.testing.assert_array_equal(again.time, first.time)
    np.testing.assert_array_equal(again.initial, first.initial)


def test_infectiousness_node_factors_and_their_actions_equal_program(tmp_path, program):
    """Both sections and the actions that change them, on a directed
    weighted SIRS: the log (with the inducers that count) and the table of
    the program, from the model built here and from the configuration."""
    folder, B, first, nodes = str(tmp_path), 1, 3, 40
    rng = np.random.default_rng(11)
    names = ["S", "I", "R"]
    nodal = np.array([[0, 0, 0], [0, 0, 0.4], [0.05, 0, 0]])
    rates0 = np.array([[0, 0.6, 0], [0, 0, 0], [0, 0, 0]])
    rates1 = np.array([[0, 0.3, 0.15], [0, 0, 0.1], [0, 0, 0]])
    e0 = random_edges(rng, nodes, 4 * nodes, first, True)
    e1 = random_edges(rng, nodes, 2 * nodes, first, True)
    rows = [[0, 1, 0.4], [0, 0.3, 1]]
    susceptibility = rng.choice([0.0, 0.5, 1.0, 2.0], nodes)
    infectivity = rng.choice([0.0, 1.0, 1.0, 6.0], nodes)
    listed = [j for j in range(nodes) if j % 3]  # the others take 1 and 1
    susceptibility[[j for j in range(nodes) if j % 3 == 0]] = 1
    infectivity[[j for j in range(nodes) if j % 3 == 0]] = 1
    state = rng.choice(3, nodes, p=[0.8, 0.15, 0.05])
    schedule_lines = ["3 infectiousness 0 3 0.5", "4.5 node %d 0 3" % (first + 7), "6 infectiousness 1 3 0",
                      "6 move 3 1 2", "6 node %d 4 0.5" % (first + 8), "8 infectiousness 0 2 2"]
    schedule = [("infectiousness", 3, 0, "R", 0.5), ("node", 4.5, first + 7, 0, 3), ("infectiousness", 6, 1, "R", 0),
                ("move", 6, 3, "S", "I"), ("node", 6, first + 8, 4, 0.5), ("infectiousness", 8, 0, "I", 2)]

    def config(**settings):
        return write_config(folder, layers=[(e0, rates0), (e1, rates1)], nodal=nodal, inducers=[1, 2],
                            directed=True, status=[str(B + c) for c in state],
                            node_range=(first, first + nodes - 1), status_begin=B, schedule=schedule_lines,
                            infectiousness=rows,
                            node_factors=["%d %r %r" % (first + j, susceptibility[j], infectivity[j])
                                          for j in listed], **settings)

    layers = [dazov.Layer(e0, rows[0], rates0, directed=True),
              dazov.Layer(e1, {"I": 0.3, "R": 1}, rates1, directed=True)]
    model = dazov.Model(names, nodal, layers, nodes=nodes, first_node=first, susceptibility=susceptibility,
                        infectivity={first + j: infectivity[j] for j in range(nodes)})
    initial = [names[c] for c in state]

    path = config(rounds=1, **SETTINGS)
    expected = run_program(program, path)
    assert expected.count("\n") > 50 and "move" in expected
    direct = dazov.simulate(model, initial, inducers=True, schedule=schedule, **SETTINGS)
    assert event_log_text(direct, B) == expected
    assert event_log_text(dazov.run_config(path), B) == expected
    loaded = dazov.load_config(path)
    np.testing.assert_array_equal(loaded.model.engine_request()["infectivity"], infectivity)
    assert loaded.settings["schedule"][1] == ("node", 4.5, first + 7, 0.0, 3.0)

    path = config(rounds=9, intervals=12, **SETTINGS)
    expected = run_program(program, path)
    assert table_text(dazov.simulate(model, initial, rounds=9, intervals=12, schedule=schedule, **SETTINGS)) == \
        expected
    assert table_text(dazov.run_config(path)) == expected
