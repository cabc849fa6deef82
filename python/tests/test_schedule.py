"""Scheduled interventions through the module: the configuration's
[SCHEDULE] and simulate(schedule=...) give the program's numbers, moved
nodes included, and a refused action leaves the module usable."""
import os

import numpy as np
import pytest

import dazov
from conftest import event_log_text, random_edges, run_program, table_text, write_config

CASE = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "e2e", "engine_schedule_event_log")


def parse_log_line(line):
    """time, total rate, node, from, to, populations, move flag of a line of the program's log."""
    fields = line.split()
    move = fields[-1] == "move"
    numbers = [f for f in fields if f != "move" and not f.startswith("[")]
    return (float(numbers[0]), float(numbers[1]), int(numbers[2]), int(numbers[3]), int(numbers[4]),
            [int(p) for p in numbers[5:]], move)


def test_run_config_gives_the_programs_scheduled_event_log(monkeypatch):
    monkeypatch.chdir(CASE)
    with open(os.path.join("expected", "events.txt")) as f:
        expected = f.read()
    log = dazov.run_config("para.txt")
    assert event_log_text(log) == expected
    rows = [parse_log_line(line) for line in expected.splitlines()]
    assert len(log) == len(rows) and sum(r[-1] for r in rows) == 3
    for i, (t, rate, node, a, b, population, move) in enumerate(rows):
        assert round(log.time[i], 6) == t and round(log.total_rate[i], 6) == rate
        assert (log.node[i], log.from_[i], log.to[i], bool(log.move[i])) == (node, a, b, move)
        assert log.population[i].tolist() == population
        if move:
            assert all(len(g) == 0 for g in log.inducers(i))
    assert log.move.dtype == np.bool_


class Sir:
    """An SIR on two random layers, written as configuration files and as a dazov.Model."""
    names = ["S", "I", "R"]
    nodal = np.array([[0, 0, 0], [0, 0, 0.3], [0, 0, 0]])
    # Layer 1 infects only once the schedule opens it: until then its
    # inducers must not be annotated.
    rates = [np.array([[0, 0.5, 0], [0, 0, 0], [0, 0, 0]]), np.zeros((3, 3))]

    def __init__(self, folder, nodes=60, seed=5):
        rng = np.random.default_rng(seed)
        self.folder = folder
        self.edges = [random_edges(rng, nodes, 3 * nodes), random_edges(rng, nodes, nodes)]
        state = rng.choice(3, nodes, p=[0.9, 0.1, 0.0])
        self.status = [str(1 + c) for c in state]   # compartments numbered from 1 in the files
        self.initial = [self.names[c] for c in state]
        layers = [dazov.Layer(e, "I", r, directed=False) for e, r in zip(self.edges, self.rates)]
        self.model = dazov.Model(self.names, self.nodal, layers, nodes=nodes)
        self.nodes = nodes

    def config(self, schedule, **settings):
        return write_config(self.folder, layers=list(zip(self.edges, self.rates)), nodal=self.nodal,
                            inducers=[1, 1], directed=False, status=self.status,
                            node_range=(0, self.nodes - 1), status_begin=1, schedule=schedule, **settings)


# The same actions in the configuration's ids (from 1) and in the module's terms.
FILE_SCHEDULE = ["1 move 5 1 3", "2 edged 1 1 2 0.8", "3 scale 0 0.25", "4 nodal 2 3 0.6",
                 "6 scale 0 1", "7 move 4 1 2", "50 move 10 1 3"]
NAMED_SCHEDULE = [("move", 1, 5, "S", "R"), ("edged", 2, 1, "S", "I", 0.8), ("scale", 3, 0, 0.25),
                  ("nodal", 4, "I", "R", 0.6), ("scale", 6, 0, 1), ("move", 7, 4, "S", "I"),
                  ("move", 50, 10, "S", "R")]
INDEXED_SCHEDULE = [("move", 1.0, 5, 0, 2), ("edged", 2.0, 1, 0, 1, 0.8), ("scale", 3.0, 0, 0.25),
                    ("nodal", 4.0, 1, 2, 0.6), ("scale", 6.0, 0, 1.0), ("move", 7.0, 4, 0, 1),
                    ("move", 50.0, 10, 0, 2)]
SETTINGS = dict(max_time=12.0, seed=20261221)


@pytest.fixture
def sir(tmp_path):
    return Sir(str(tmp_path))


def test_scheduled_event_log_equals_program_with_rates_changed_for_the_inducers(sir, program):
    config = sir.config(FILE_SCHEDULE, rounds=1, **SETTINGS)
    expected = run_program(program, config)
    assert expected.count(" move\n") > 5 and expected.count("\n") > 30
    # Events that layer 1 induced, which it can only once the schedule has opened it.
    assert any(not line.endswith(",[]") for line in expected.splitlines() if not line.endswith("move"))
    assert event_log_text(dazov.run_config(config), 1) == expected
    log = dazov.simulate(sir.model, sir.initial, inducers=True, schedule=NAMED_SCHEDULE, **SETTINGS)
    assert event_log_text(log, 1) == expected


def test_scheduled_table_equals_program_for_threads(sir, program):
    config = sir.config(FILE_SCHEDULE, rounds=15, intervals=12, show_inducer=False, **SETTINGS)
    expected = run_program(program, config, "-j", "1")
    for threads in (1, 3):
        assert table_text(dazov.run_config(config, threads=threads)) == expected
        res = dazov.simulate(sir.model, sir.initial, rounds=15, intervals=12, threads=threads,
                             schedule=INDEXED_SCHEDULE, **SETTINGS)
        assert table_text(res) == expected


def test_own_terms_equal_the_configuration(sir):
    config = sir.config(FILE_SCHEDULE, rounds=1, **SETTINGS)
    loaded = dazov.load_config(config)
    assert loaded.settings["schedule"][0] == ("move", 1.0, 5, "1", "3")
    from_file = dazov.run_config(config)
    for schedule in (NAMED_SCHEDULE, INDEXED_SCHEDULE):
        log = dazov.simulate(sir.model, sir.initial, inducers=True, schedule=schedule, **SETTINGS)
        for name in ("time", "total_rate", "node", "from_", "to", "population", "move", "inducer_ids"):
            np.testing.assert_array_equal(getattr(log, name), getattr(from_file, name))
    unscheduled = dazov.simulate(sir.model, sir.initial, **SETTINGS)
    assert not unscheduled.move.any()
    assert not np.array_equal(unscheduled.time[:len(log)], log.time[:len(unscheduled)])


REFUSED = [
    ([("scale", 1, 2, 0.5)], "schedule[0]: layer[2] is not a layer"),
    ([("move", 1, 3, "S", "S")], "schedule[0]: a move needs two different compartments"),
    ([("nodal", 2, "I", "R", 1), ("scale", 1, 0, 0)], "schedule[1]: time[1] is earlier"),
    ([("edged", 1, 0, "S", "I", -0.5)], "schedule[0]: rate[-0.5] is negative"),
    ([("nodal", float("inf"), "I", "R", 1)], "schedule[0]: time[inf] is not finite"),
    ([("vaccinate", 1, 3, "S", "R")], "schedule[0]: expected a tuple"),
    ([("scale", 1, 0)], "schedule[0]: 3 fields, expected 4"),
    ([("move", 1, 3, "S", "X")], "schedule[0] to: unknown compartment 'X'"),
    ([("move", 1, -3, "S", "R")], "schedule[0]: count must be an integer"),
    ([("scale", "soon", 0, 1)], "schedule[0]: time 'soon' is not a number"),
]


@pytest.mark.parametrize("schedule,message", REFUSED, ids=[m.split(": ")[1][:24] for _, m in REFUSED])
def test_refused_schedule_raises_and_the_next_call_works(sir, schedule, message):
    with pytest.raises(ValueError) as refused:
        dazov.simulate(sir.model, sir.initial, schedule=schedule, **SETTINGS)
    assert message in str(refused.value)
    log = dazov.simulate(sir.model, sir.initial, schedule=[("move", 1, 2, "S", "I")], **SETTINGS)
    assert log.move.sum() == 2
