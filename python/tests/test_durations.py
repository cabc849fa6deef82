"""Sojourn laws through the module: Model(durations=...) runs the program's
[DURATION], refuses a bad law with its reason, and load_config carries the
section over."""
import math
import os

import numpy as np
import pytest

import dazov

EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "durations")


def pairs_model(pairs, beta, durations):
    """Node 2i infectious, node 2i + 1 susceptible, one edge between them."""
    src = np.arange(0, 2 * pairs, 2)
    layer = dazov.Layer((src, src + 1), "I", {("S", "I"): beta})
    return dazov.Model(["S", "I", "R"], {("I", "R"): 1.0}, [layer], nodes=2 * pairs, durations=durations)


def test_fixed_period_infects_the_partner_with_one_minus_exp():
    pairs, beta, tau = 50000, 0.7, 1.3
    model = pairs_model(pairs, beta, {"I": ("fixed", tau)})
    initial = np.array(["I", "S"] * pairs)
    log = dazov.simulate(model, initial, max_time=math.inf, seed=5)
    # Every infection of a susceptible node is one event S -> I.
    infected = int(np.sum((log.from_ == 0) & (log.to == 1)))
    p = -math.expm1(-beta * tau)
    assert abs(infected / pairs - p) < 4 * math.sqrt(p * (1 - p) / pairs)
    # The initially infectious nodes recover exactly at tau.
    recovered_first = (log.from_ == 1) & (log.to == 2) & (log.node % 2 == 0)
    assert np.count_nonzero(recovered_first) == pairs
    assert np.all(log.time[recovered_first] == tau)


def test_gamma_and_lognormal_laws_by_name():
    model = pairs_model(10, 0.5, {"I": ("gamma", 4, 0.75), "S": "exponential"})
    log = dazov.simulate(model, np.array(["I", "S"] * 10), max_time=math.inf, seed=1)
    assert len(log.time) > 0
    model = pairs_model(10, 0.5, {1: ("lognormal", 1.2, 0.4)})
    assert len(dazov.simulate(model, np.array(["I", "S"] * 10), max_time=math.inf, seed=1).time) > 0


@pytest.mark.parametrize("durations, error, message", [
    ({"I": ("gamma", 4)}, ValueError, "gamma takes 2 parameters, found 1"),
    ({"I": ("erlang", 4, 1)}, ValueError, "unknown distribution[erlang]"),
    ({"I": ("fixed", -1)}, ValueError, "D[-1] is not positive"),
    ({"I": ("uniform", 3, 2)}, ValueError, "HIGH[2] is not above LOW[3]"),
    ({"S": ("fixed", 1)}, ValueError, "gives the split at its end: it needs a positive total"),
    ({"X": ("fixed", 1)}, ValueError, "unknown compartment 'X'"),
    ({"I": ("fixed", "one")}, TypeError, "is not a real number"),
    (("I", "fixed", 1), TypeError, "durations: expected {compartment: (law, parameters...)}"),
])
def test_refused_laws_name_the_reason(durations, error, message):
    with pytest.raises(error) as caught:
        model = pairs_model(3, 0.5, durations)
        dazov.simulate(model, np.array(["I", "S"] * 3), max_time=math.inf, seed=1)
    assert message in str(caught.value)


def test_load_config_carries_the_section(monkeypatch):
    monkeypatch.chdir(os.path.join(EXAMPLE, "..", ".."))
    config = dazov.load_config(os.path.join("examples", "durations", "para_gamma.txt"))
    assert config.model.durations == [(1, "gamma", [4.0, 0.25])]
    res = dazov.simulate(config.model, config.initial, **config.settings)
    # The program's final mean of R in the example's expected table.
    expected = os.path.join("tests", "e2e", "example_durations_gamma", "expected", "out", "durations_gamma.txt")
    with open(expected) as f:
        last = f.read().splitlines()[-1].split()
    times, S, I, R = res
    assert times[-1] == float(last[0])
    assert R[-1] == pytest.approx(float(last[3]), abs=1e-6)
