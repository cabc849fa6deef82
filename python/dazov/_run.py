"""simulate(), the results it returns, and the bridge from configuration
files (load_config, run_config)."""
import math
import numbers
import os
import sys
from typing import NamedTuple

import numpy as np

from . import _engine
from ._model import Counts, Layer, Model, _is_integer

UNLIMITED_EVENTS = 2**64 - 1
DEFAULT_INTERVALS = 100


class EventLog:
    """The events of a single round, one entry per event, in order.

    time, total_rate: the time of each event and the total rate just before
    it; node: the node that moved (its label: labels[node - first_node]
    when the network has labels); from_, to: the compartments (indices into
    compartments); population: the population of every compartment after
    each event (events x compartments); initial_population and initial: the
    state before the first event; move: True for the rows of nodes moved by
    a scheduled action, which are no events. With inducers=True, inducer_offsets and
    inducer_ids hold the nodes that could have induced each event: for event
    i, group g = 0 (the node itself, when a nodal rate drives the
    transition) or g = 1 + layer, the ids are
    inducer_ids[inducer_offsets[i * G + g] : inducer_offsets[i * G + g + 1]]
    with G = 1 + the number of layers (every group of a move is empty);
    inducers(i) gives them as a list.
    """

    def __init__(self, out, model):
        self.compartments = list(model.compartments)
        self.labels = model.labels
        self.first_node = model.first_node
        self.layers = len(model.layers)
        self.seed = out["seed"]
        self.time = out["time"]
        self.total_rate = out["total_rate"]
        self.node = out["node"]
        self.from_ = out["from"]
        self.to = out["to"]
        self.population = out["population"]
        self.move = out["move"]
        self.initial = out["initial_status"]
        self.initial_population = out["initial_population"]
        self.inducer_offsets = out.get("inducer_offsets")
        self.inducer_ids = out.get("inducer_ids")
        self.stopped_by_time = out["stopped_by_time"]
        self.stop_time = out["stop_time"]
        self.prep_seconds = out["prep_seconds"]
        self.run_seconds = out["run_seconds"]

    def __len__(self):
        return len(self.time)

    def __repr__(self):
        return "EventLog(%d events, compartments=%r, seed=%d)" % (len(self), self.compartments, self.seed)

    def inducers(self, i):
        """The inducing nodes of event i: [own, layer 0, layer 1, ...], arrays of ids."""
        if self.inducer_offsets is None:
            raise ValueError("the inducers were not asked for: simulate(..., inducers=True)")
        G = 1 + self.layers
        o = self.inducer_offsets
        return [self.inducer_ids[o[i * G + g]:o[i * G + g + 1]] for g in range(G)]

    def node_labels(self, ids=None):
        """The labels of node ids (default: of every event's node)."""
        ids = self.node if ids is None else np.asarray(ids)
        if self.labels is None:
            return ids
        labels = np.empty(len(self.labels), dtype=object)
        labels[:] = self.labels
        return labels[ids - self.first_node]


class Averages:
    """The populations of several rounds at evenly spaced times.

    times: the interval_num + 1 times 0, max_time / intervals, ..., max_time;
    mean: the mean population of every compartment at those times, over the
    rounds (times x compartments), the numbers of the program's result file;
    rounds: with each_round=True every round's populations (rounds x times x
    compartments), else None; round_events: the events of each round.
    """

    def __init__(self, out, model):
        self.compartments = list(model.compartments)
        self.labels = model.labels
        self.seed = out["seed"]
        self.times = out["times"]
        self.mean = out["mean"]
        self.rounds = out.get("rounds")
        self.round_events = out["round_events"]
        self.initial = out["initial_status"]
        self.initial_population = out["initial_population"]
        self.prep_seconds = out["prep_seconds"]
        self.run_seconds = out["run_seconds"]

    def __repr__(self):
        return "Averages(%d rounds, %d times, compartments=%r, seed=%d)" % (
            len(self.round_events), len(self.times), self.compartments, self.seed)


def _count(value, name, low, high=UNLIMITED_EVENTS):
    if not _is_integer(value) or not low <= value <= high:
        raise ValueError("%s must be an integer from %d to %d, got %r" % (name, low, high, value))
    return int(value)


_ACTION_FORMS = {
    "nodal": ("time", "from", "to", "rate"),
    "edged": ("time", "layer", "from", "to", "rate"),
    "scale": ("time", "layer", "factor"),
    "move": ("time", "count", "from", "to"),
}


def _schedule_actions(model, schedule):
    """The actions as the engine takes them: (kind, time, layer, from, to,
    value, count), compartments as indices; the engine checks the ranges,
    values and order."""
    if schedule is None:
        return None
    actions = []
    for i, action in enumerate(schedule):
        what = "schedule[%d]" % i
        if not isinstance(action, (tuple, list)) or not action or action[0] not in _ACTION_FORMS:
            raise ValueError("%s: expected a tuple (kind, time, ...) with kind nodal, edged, scale or move, "
                             "got %r" % (what, action))
        kind, form = action[0], _ACTION_FORMS[action[0]]
        if len(action) != 1 + len(form):
            raise ValueError("%s: %d fields, expected %d: (%r, %s)" %
                             (what, len(action), 1 + len(form), kind, ", ".join(form)))
        fields = dict(zip(form, action[1:]))
        for name in ("time", "rate", "factor"):
            if name in fields:
                value = fields[name]
                if isinstance(value, bool) or not isinstance(value, numbers.Real):
                    raise ValueError("%s: %s %r is not a number" % (what, name, value))
                fields[name] = float(value)
        for name in ("layer", "count"):
            if name in fields:
                fields[name] = _count(fields[name], "%s: %s" % (what, name), 0)
        for name in ("from", "to"):
            if name in fields:
                fields[name] = model.compartment_index(fields[name], "%s %s" % (what, name))
        actions.append((kind, fields["time"], fields.get("layer", 0), fields.get("from", 0), fields.get("to", 0),
                        fields.get("rate", fields.get("factor", 0.0)), fields.get("count", 0)))
    return actions


def simulate(model, initial, *, max_time, max_events=None, rounds=1, intervals=None, seed=None,
             threads=None, inducers=False, each_round=False, schedule=None, verbose=False):
    """Simulates `model` from `initial`; see docs/python.md.

    One round (rounds=1) returns an EventLog; several return Averages.
    """
    if not isinstance(model, Model):
        raise ValueError("model: expected a dazov.Model, got %s" % type(model).__name__)
    try:
        max_time = float(max_time)
    except (TypeError, ValueError):
        raise ValueError("max_time must be a number, got %r" % (max_time,))
    if math.isnan(max_time):
        raise ValueError("max_time must be a number, got nan")
    max_events = UNLIMITED_EVENTS if max_events is None else _count(max_events, "max_events", 0)
    rounds = _count(rounds, "rounds", 1)
    if threads is not None:
        threads = _count(threads, "threads", 1, 4096)
    if rounds > 1:
        if not math.isfinite(max_time) or max_time < 0:
            raise ValueError("max_time must be finite and not negative for several rounds, got %r" % max_time)
        intervals = DEFAULT_INTERVALS if intervals is None else _count(intervals, "intervals", 1, 2**32)
        if inducers:
            raise ValueError("inducers=True needs a single round (rounds=1)")
        if each_round and rounds * (intervals + 1) * len(model.compartments) > 2**40:
            raise ValueError("each_round: %d rounds x %d times x %d compartments do not fit in memory" %
                             (rounds, intervals + 1, len(model.compartments)))
    else:
        if intervals is not None:
            _count(intervals, "intervals", 1, 2**32)
        intervals = 0
    if seed is not None:
        seed = _count(seed, "seed", 0, 2**64 - 1)
    status, counts = model.initial_state(initial)
    actions = _schedule_actions(model, schedule)
    request = model.engine_request()
    request.update(status=status, counts=counts, max_time=max_time, max_events=max_events, rounds=rounds,
                intervals=intervals, seed=seed, threads=threads or 0, inducers=bool(inducers),
                each_round=bool(each_round), schedule=actions, verbose=bool(verbose))
    # The engine's console goes to a memory file while it runs: what Python
    # holds for standard output must be out before.
    sys.stdout.flush()
    out = _engine.simulate(request)
    return Averages(out, model) if rounds > 1 else EventLog(out, model)


class Config(NamedTuple):
    """What a configuration file describes: simulate(model, initial, **settings)."""
    model: Model
    initial: object
    settings: dict


def load_config(path, *, verbose=False):
    """Reads a configuration file of the program (and the files it names,
    relative to the working directory as for the program) into
    Config(model, initial, settings)."""
    if not isinstance(path, (str, os.PathLike)):
        raise ValueError("path: expected a file name, got %r" % (path,))
    sys.stdout.flush()
    c = _engine.load_config(os.fspath(path), verbose=bool(verbose))
    B, M = c["status_begin"], c["comp_num"]
    names = [str(B + i) for i in range(M)]
    layers = []
    for src, dst, weights, inducer, rates in c["layers"]:
        edges = (src, dst) if weights is None else (src, dst, weights)
        layers.append(Layer(edges, int(inducer), rates, directed=c["directed"]))
    model = Model(names, c["nodal"], layers, nodes=c["node_end"] - c["node_begin"],
                  first_node=c["node_begin"])
    initial = Counts(c["population"].tolist()) if c["status_counts"] else c["status"]
    rounds = max(1, c["sim_rounds"])
    settings = {"max_time": c["max_time"], "max_events": c["max_events"], "rounds": rounds,
                "seed": c["seed"]}
    if c["schedule"]:
        settings["schedule"] = [_named_action(action, names) for action in c["schedule"]]
    if rounds > 1:
        settings["intervals"] = c["interval_num"]
    else:
        settings["inducers"] = c["show_inducer"]
    return Config(model, initial, settings)


def _named_action(action, names):
    """An action of the engine's reading, its compartments by name."""
    kind = action[0]
    if kind == "nodal":
        return (kind, action[1], names[action[2]], names[action[3]], action[4])
    if kind == "edged":
        return (kind, action[1], action[2], names[action[3]], names[action[4]], action[5])
    if kind == "move":
        return (kind, action[1], action[2], names[action[3]], names[action[4]])
    return tuple(action)


def run_config(path, *, verbose=False, threads=None, each_round=False):
    """Runs a configuration file as the program would, returning the
    arrays (an EventLog or Averages) instead of writing the result file."""
    config = load_config(path, verbose=verbose)
    settings = dict(config.settings)
    if settings["rounds"] > 1:
        settings["each_round"] = each_round
    return simulate(config.model, config.initial, threads=threads, verbose=verbose, **settings)
