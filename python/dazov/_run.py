"""simulate(), the results it returns, and the bridge from configuration
files (load_config, run_config)."""
import math
import numbers
import os
from typing import Any, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np

from . import _engine
from ._model import Counts, Layer, Model, _is_integer, _type_name

UNLIMITED_EVENTS = 2**64 - 1
DEFAULT_INTERVALS = 100


def _pandas():
    try:
        import pandas
    except ImportError:
        raise ImportError("to_frame() needs pandas (Debian: python3-pandas; pip: pandas), which dazov itself "
                          "does not require") from None
    return pandas


class EventLog:
    """The events of a single round, one row per event, in order.

    Returned by :func:`simulate` with ``rounds=1``; ``len(log)`` is the
    number of rows.

    Attributes:
        time (float64, (E,)): the time of each event.
        total_rate (float64, (E,)): the total rate just before it.
        node (int64, (E,)): the node that moved, by id (its label:
            ``labels[node - first_node]`` when the network has labels).
        from_, to (int32, (E,)): its compartments before and after, as
            indices into ``compartments``.
        population (int64, (E, M)): every compartment's population after
            the event.
        move (bool, (E,)): True for the rows of nodes moved by a scheduled
            action, which are no events.
        initial (int32, (N,)), initial_population (int64, (M,)): the state
            before the first event.
        inducer_offsets (int64), inducer_ids (int64): with
            ``inducers=True``, the nodes that could have induced each
            event; see :meth:`inducers`.
        infector, infector_layer (int64, (E,)): with ``infectors=True``,
            the neighbour (by id) whose edge caused each event and its
            layer, drawn in proportion to each clock's rate; -1 for both
            when the node's own nodal rate did, and for moved nodes.
            ``None`` otherwise. See :func:`transmission_tree`.
        stop_reason (str): why the round stopped: ``"max_time"`` (the next
            event would have passed it), ``"max_events"``, or ``"died_out"``
            (no node could move any more: the epidemic died out, or every
            node is in a compartment it cannot leave).
        stop_time (float): the time of the event that did not fire, or
            ``inf`` when the round died out.
        stopped_by_time (bool): ``stop_reason == "max_time"``.
        console (str): the engine's console lines of the call (printed on
            ``sys.stdout`` only with ``verbose=True``).
        compartments, labels, first_node, seed, prep_seconds, run_seconds:
            the model's names and labels, the seed used, and the engine's
            set-up and round times.

    Example:
        >>> import networkx as nx, dazov
        >>> si = dazov.Model(["S", "I"], None, [dazov.Layer(nx.path_graph(4), "I", {("S", "I"): 1.0})])
        >>> log = dazov.simulate(si, {"I": [0]}, max_time=float("inf"), seed=1)
        >>> len(log), log.stop_reason, log.population[-1].tolist()
        (3, 'died_out', [0, 4])
        >>> time, S, I = log.curves()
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
        self.infector = out.get("infector")
        self.infector_layer = out.get("infector_layer")
        # The compartments that induce on some layer: the inducer, or those of
        # positive infectiousness.
        self.infectious = sorted({int(c) for r in model._resolved
                                  for c in ([r.inducer] if r.infectiousness is None
                                            else np.flatnonzero(r.infectiousness > 0))})
        self.stop_reason = out["stop_reason"]
        self.stop_time = math.inf if self.stop_reason == "died_out" else out["stop_time"]
        self.console = out["console"]
        self.prep_seconds = out["prep_seconds"]
        self.run_seconds = out["run_seconds"]

    @property
    def stopped_by_time(self) -> bool:
        """Whether the round ended at max_time (see stop_reason)."""
        return self.stop_reason == "max_time"

    def __len__(self):
        return len(self.time)

    def __repr__(self):
        return "EventLog(%d events, compartments=%r, seed=%d, stop_reason=%r)" % (
            len(self), self.compartments, self.seed, self.stop_reason)

    def curves(self) -> Tuple[np.ndarray, ...]:
        """The time of every row, then the population of each compartment
        after it: ``time, S, I, R = log.curves()``."""
        return (self.time,) + tuple(self.population[:, c] for c in range(len(self.compartments)))

    def inducers(self, i: int):
        """The inducing nodes of event i: ``[own, layer 0, layer 1, ...]``,
        arrays of ids. Group 0 is the node itself (present when a nodal rate
        drives the transition), group 1 + k the nodes of layer k in its
        inducer compartment that reach the node. Needs ``inducers=True``."""
        if self.inducer_offsets is None:
            raise ValueError("the inducers were not asked for: simulate(..., inducers=True)")
        G = 1 + self.layers
        o = self.inducer_offsets
        return [self.inducer_ids[o[i * G + g]:o[i * G + g + 1]] for g in range(G)]

    def node_labels(self, ids=None) -> np.ndarray:
        """The labels of node ids (default: of every event's node); the ids
        themselves when the network has no labels."""
        ids = self.node if ids is None else np.asarray(ids)
        if self.labels is None:
            return ids
        labels = np.empty(len(self.labels), dtype=object)
        labels[:] = self.labels
        return labels[ids - self.first_node]

    def to_frame(self):
        """The log as a pandas DataFrame: one row per event, the columns
        time, total_rate, node (the label, when the network has labels),
        from, to (compartment names), move, then one column of population
        per compartment. Needs pandas, which dazov itself does not."""
        pd = _pandas()
        names = np.empty(len(self.compartments), dtype=object)
        names[:] = self.compartments
        columns = {"time": self.time, "total_rate": self.total_rate, "node": self.node_labels(),
                   "from": names[self.from_], "to": names[self.to], "move": self.move}
        frame = pd.DataFrame(columns)
        for c, name in enumerate(self.compartments):
            frame[name] = self.population[:, c]
        return frame


class Averages:
    """The populations of several rounds at evenly spaced times.

    Returned by :func:`simulate` with ``rounds > 1``.

    Attributes:
        times (float64, (T,)): the T = intervals + 1 times 0, max_time /
            intervals, ..., max_time.
        mean (float64, (T, M)): the mean population of every compartment at
            those times, over the rounds: the numbers of the program's
            result file.
        rounds (int64, (R, T, M) or None): with ``each_round=True`` every
            round's populations.
        round_events (int64, (R,)): the events of each round.
        flows (float64, (T - 1, P)): with ``flows=True``, the mean number
            of each transition in each interval over the rounds (the
            incidence, the program's [FLOW_FILE]), one column per name of
            ``flow_names``; ``None`` otherwise.
        flow_names (list of str): ``"S->I"`` for each pair of compartments
            a rate can move a node between, then ``"move:S->R"`` for each
            pair a scheduled move takes.
        summary (structured array, (R,)): one record per round: ``round``,
            ``end_time``, ``end`` (``"max_time"``, ``"max_events"`` or
            ``"no_event"``), ``events``, and per compartment ``final_<name>``,
            ``peak_<name>`` (its largest population, taken at every event)
            and ``peak_time_<name>`` (when it was first reached).
        threads (int): the threads the rounds ran on (fewer than asked for
            when memory holds fewer; ``console`` then says why).
        initial, initial_population, compartments, labels, seed, console,
        prep_seconds, run_seconds: as for :class:`EventLog`.

    Example:
        >>> import networkx as nx, dazov
        >>> G = nx.fast_gnp_random_graph(200, 0.05, seed=1)
        >>> sir = dazov.Model(["S", "I", "R"], {("I", "R"): 1.0}, [dazov.Layer(G, "I", {("S", "I"): 0.5})])
        >>> res = dazov.simulate(sir, dazov.Counts({"I": 5, "S": -1}), max_time=10, rounds=20, seed=1)
        >>> times, S, I, R = res
        >>> len(times), float(S[0] + I[0] + R[0])
        (101, 200.0)
    """

    def __init__(self, out, model):
        self.compartments = list(model.compartments)
        self.labels = model.labels
        self.seed = out["seed"]
        self.times = out["times"]
        self.mean = out["mean"]
        self.rounds = out.get("rounds")
        self.round_events = out["round_events"]
        names = list(model.compartments)
        self.flows = out["flows"] if out["flow_names"] else None
        self.flow_names = [("move:" if f.startswith("move:") else "") +
                           "->".join(names[int(c)] for c in f.split(":")[-1].split("->")) for f in out["flow_names"]]
        self.summary = _summary(out, names)
        self.threads = out["threads"]
        self.initial = out["initial_status"]
        self.initial_population = out["initial_population"]
        self.console = out["console"]
        self.prep_seconds = out["prep_seconds"]
        self.run_seconds = out["run_seconds"]

    def __repr__(self):
        return "Averages(%d rounds, %d times, compartments=%r, seed=%d)" % (
            len(self.round_events), len(self.times), self.compartments, self.seed)

    def curves(self) -> Tuple[np.ndarray, ...]:
        """The times, then the mean population of each compartment at
        them: ``times, S, I, R = res.curves()`` (or ``= res``)."""
        return (self.times,) + tuple(self.mean[:, c] for c in range(len(self.compartments)))

    def __iter__(self):
        return iter(self.curves())

    def to_frame(self):
        """The means as a pandas DataFrame: the index the times (named
        time), one column per compartment. Needs pandas, which dazov itself
        does not."""
        pd = _pandas()
        return pd.DataFrame(self.mean, index=pd.Index(self.times, name="time"), columns=list(self.compartments))


_END_WORDS = np.array(["max_time", "max_events", "no_event"])


def _summary(out, names):
    """The rounds' summary records, as the program's [SUMMARY_FILE] has them."""
    R = len(out["round_events"])
    fields = [("round", np.int64), ("end_time", np.float64), ("end", "U10"), ("events", np.int64)]
    fields += [("final_" + n, np.int64) for n in names] + [("peak_" + n, np.int64) for n in names]
    fields += [("peak_time_" + n, np.float64) for n in names]
    summary = np.zeros(R, dtype=fields)
    summary["round"] = np.arange(1, R + 1)
    summary["end_time"] = out["end_time"]
    summary["end"] = _END_WORDS[out["end_kind"]]
    summary["events"] = out["round_events"]
    for c, n in enumerate(names):
        summary["final_" + n] = out["final"][:, c]
        summary["peak_" + n] = out["peak"][:, c]
        summary["peak_time_" + n] = out["peak_time"][:, c]
    return summary


def transmission_tree(log: "EventLog"):
    """Who infected whom in a round: a NetworkX DiGraph with an edge
    infector -> infected, with its ``time`` and ``layer``, for every event
    with an infector. Its roots are the nodes that were infectious (in a
    layer's inducer compartment) at time 0. Nodes are labels when the
    network has labels, else ids. In a model where nodes can be infected
    again, a pair that recurs keeps the edge of its first event. Needs
    ``simulate(..., infectors=True)``.

    Example:
        >>> import networkx as nx, dazov
        >>> sir = dazov.Model(["S", "I", "R"], {("I", "R"): 1.0}, [dazov.Layer(nx.path_graph(6), "I", {("S", "I"): 5.0})])
        >>> log = dazov.simulate(sir, {"I": [0]}, max_time=float("inf"), seed=3, infectors=True)
        >>> tree = dazov.transmission_tree(log)
        >>> tree.number_of_edges() == tree.number_of_nodes() - 1
        True
    """
    import networkx as nx
    if log.infector is None:
        raise ValueError("the infectors were not asked for: simulate(..., infectors=True)")
    tree = nx.DiGraph()
    infectious = set(log.infectious)
    for i, c in enumerate(log.initial):
        if int(c) in infectious:
            tree.add_node(log.node_labels([log.first_node + i])[0])
    induced = np.flatnonzero(log.infector >= 0)
    sources = log.node_labels(log.infector[induced])
    targets = log.node_labels(log.node[induced])
    for s, t, time, layer in zip(sources, targets, log.time[induced], log.infector_layer[induced]):
        # A pair that recurs (a model where nodes are infected again) keeps its first event.
        if not tree.has_edge(s, t):
            tree.add_edge(s, t, time=float(time), layer=int(layer))
    return tree


def _count(value, name, low, high=UNLIMITED_EVENTS):
    if not _is_integer(value):
        raise TypeError("%s must be an integer, got %s %r" % (name, _type_name(value), value))
    if not low <= value <= high:
        raise ValueError("%s must be an integer from %d to %d, got %r" % (name, low, high, value))
    return int(value)


def _flag(value, name):
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError("%s must be True or False, got %s %r" % (name, _type_name(value), value))
    return bool(value)


_ACTION_FORMS = {
    "nodal": ("time", "from", "to", "rate"),
    "edged": ("time", "layer", "from", "to", "rate"),
    "scale": ("time", "layer", "factor"),
    "move": ("time", "count", "from", "to"),
    "infectiousness": ("time", "layer", "compartment", "weight"),
    "node": ("time", "node", "susceptibility", "infectivity"),
}
_VALUES = ("rate", "factor", "weight", "susceptibility")


def _schedule_actions(model, schedule):
    """The actions as the engine takes them: (kind, time, layer, from, to,
    value, count, node, infectivity), compartments as indices and nodes by
    id; the engine checks the ranges, values and order."""
    if schedule is None:
        return None
    actions = []
    for i, action in enumerate(schedule):
        what = "schedule[%d]" % i
        if not isinstance(action, (tuple, list)) or not action or action[0] not in _ACTION_FORMS:
            raise ValueError("%s: expected a tuple (kind, time, ...) with kind nodal, edged, scale, move, "
                             "infectiousness or node, got %r" % (what, action))
        kind, form = action[0], _ACTION_FORMS[action[0]]
        if len(action) != 1 + len(form):
            raise ValueError("%s: %d fields, expected %d: (%r, %s)" %
                             (what, len(action), 1 + len(form), kind, ", ".join(form)))
        fields = dict(zip(form, action[1:]))
        for name in ("time", "infectivity") + _VALUES:
            if name in fields:
                value = fields[name]
                if isinstance(value, bool) or not isinstance(value, numbers.Real):
                    raise ValueError("%s: %s %r is not a number" % (what, name, value))
                fields[name] = float(value)
        for name in ("layer", "count"):
            if name in fields:
                fields[name] = _count(fields[name], "%s: %s" % (what, name), 0)
        for name in ("from", "to", "compartment"):
            if name in fields:
                fields[name] = model.compartment_index(fields[name], "%s %s" % (what, name))
        node = 0
        if "node" in fields:
            node = model.first_node + model._node_id(fields["node"], what + " node")
        value = next((fields[name] for name in _VALUES if name in fields), 0.0)
        actions.append((kind, fields["time"], fields.get("layer", 0), fields.get("from", fields.get("compartment", 0)),
                        fields.get("to", 0), value, fields.get("count", 0), node, fields.get("infectivity", 0.0)))
    return actions


def simulate(model: Model, initial: Any, *, max_time: float, max_events: Optional[int] = None, rounds: int = 1,
             intervals: Optional[int] = None, seed: Optional[int] = None, threads: Optional[int] = None,
             inducers: bool = False, infectors: bool = False, flows: bool = False, each_round: bool = False, schedule: Optional[Sequence[tuple]] = None,
             verbose: bool = False) -> Union["EventLog", "Averages"]:
    """Simulates `model` from `initial` by the next-reaction method.

    Args:
        model: the :class:`Model`.
        initial: the state at time 0: one compartment per node (names or
            indices, in the order of the model's nodes: ``G.nodes`` for a
            model of one NetworkX graph ``G``), a mapping ``{node:
            compartment}`` that names every node, a mapping ``{compartment:
            [nodes]}`` that names only the nodes not in the first
            compartment (``{"I": [3, 17]}``), or :class:`Counts`.
        max_time: a round stops at the first event whose time would pass
            it; a number, not negative (one round may run to
            ``float("inf")``; several need a finite time).
        max_events: a round stops after this many events (default: no
            limit). With one round it also bounds the event log, whose
            memory is checked before the round starts.
        rounds: the number of independent rounds. One returns an
            :class:`EventLog`, several return :class:`Averages`.
        intervals: for several rounds, the number of equal intervals of
            [0, max_time] (default 100).
        seed: an integer in [0, 2**64); the same seed gives the same
            numbers. Without it one is drawn and kept in the result's seed.
        threads: the threads the rounds run on (default: the hardware
            threads; never more than the rounds, nor than fit in memory).
        inducers: with one round, also record the nodes that could have
            induced each event.
        infectors: with one round, also draw the one clock that caused
            each event: :attr:`EventLog.infector`, :func:`transmission_tree`.
        flows: with several rounds, also count every transition per
            interval: :attr:`Averages.flows`.
        each_round: with several rounds, also return every round's
            populations at the interval times.
        schedule: interventions, tuples ``("nodal", time, from, to, rate)``,
            ``("edged", time, layer, from, to, rate)``, ``("scale", time,
            layer, factor)``, ``("move", time, count, from, to)``,
            ``("infectiousness", time, layer, compartment, weight)`` (the
            layer's weight of the compartment, as in its infectiousness),
            ``("node", time, node, susceptibility, infectivity)`` (the
            node's factors; the node by label, or id for arrays).
        verbose: pass the engine's console lines on to ``sys.stdout`` as
            they come; they are in the result's ``console`` either way.

    Returns:
        An :class:`EventLog` (rounds=1) or :class:`Averages` (rounds > 1).

    Raises:
        TypeError: an argument of the wrong type, named in the message.
        ValueError: a value the call cannot honour, named in the message.
        MemoryError: the arrays of the call do not fit in memory, with the
            figures; raised before they are allocated.
        KeyboardInterrupt: Ctrl-C on the main thread, within a few
            hundredths of a second.

    Example:
        >>> import networkx as nx, dazov
        >>> G = nx.fast_gnp_random_graph(1000, 0.01, seed=1)
        >>> sir = dazov.Model(["S", "I", "R"], {("I", "R"): 1.0}, [dazov.Layer(G, "I", {("S", "I"): 0.3})])
        >>> res = dazov.simulate(sir, dazov.Counts({"I": 10, "S": -1}), max_time=20, rounds=10, seed=1)
        >>> res.mean.shape
        (101, 3)
    """
    if not isinstance(model, Model):
        raise TypeError("model: expected a dazov.Model, got %s" % _type_name(model))
    if isinstance(max_time, (bool, np.bool_)) or not isinstance(max_time, numbers.Real):
        raise TypeError("max_time must be a number, got %s %r" % (_type_name(max_time), max_time))
    max_time = float(max_time)
    if math.isnan(max_time) or max_time < 0:
        raise ValueError("max_time must be a number, not negative, got %r" % max_time)
    max_events = UNLIMITED_EVENTS if max_events is None else _count(max_events, "max_events", 0)
    rounds = _count(rounds, "rounds", 1)
    if threads is not None:
        threads = _count(threads, "threads", 1, 4096)
    inducers = _flag(inducers, "inducers")
    infectors = _flag(infectors, "infectors")
    flows = _flag(flows, "flows")
    each_round = _flag(each_round, "each_round")
    verbose = _flag(verbose, "verbose")
    if rounds > 1:
        if not math.isfinite(max_time):
            raise ValueError("max_time must be finite for several rounds, got %r" % max_time)
        intervals = DEFAULT_INTERVALS if intervals is None else _count(intervals, "intervals", 1, 2**32)
        if inducers:
            raise ValueError("inducers=True needs a single round (rounds=1)")
        if infectors:
            raise ValueError("infectors=True needs a single round (rounds=1)")
    elif flows:
        raise ValueError("flows=True needs several rounds (rounds > 1)")
    else:
        if intervals is not None:
            _count(intervals, "intervals", 1, 2**32)
            raise ValueError("intervals needs several rounds: one round returns its event log, not a table")
        if each_round:
            raise ValueError("each_round=True needs several rounds (rounds > 1)")
        intervals = 0
    if seed is not None:
        seed = _count(seed, "seed", 0, 2**64 - 1)
    status, counts = model.initial_state(initial)
    actions = _schedule_actions(model, schedule)
    request = model.engine_request()
    request.update(status=status, counts=counts, max_time=max_time, max_events=max_events, rounds=rounds,
                   intervals=intervals, seed=seed, threads=threads or 0, inducers=inducers, infectors=infectors, flows=flows,
                   each_round=each_round, schedule=actions, verbose=verbose)
    out = _engine.simulate(request)
    return Averages(out, model) if rounds > 1 else EventLog(out, model)


class Config(NamedTuple):
    """What a configuration file describes, returned by :func:`load_config`:
    ``simulate(config.model, config.initial, **config.settings)`` runs it.

    Attributes:
        model: the :class:`Model`, compartments named by their ids in the
            configuration ("0", "1", ...).
        initial: the compartment of every node, or :class:`Counts` for a
            one-line status file.
        settings: the keyword arguments of :func:`simulate`.

    Example:
        >>> model, initial, settings = dazov.load_config("para.txt")   # doctest: +SKIP
        >>> res = dazov.simulate(model, initial, **settings)          # doctest: +SKIP
    """
    model: Model
    initial: Any
    settings: dict


def load_config(path: Union[str, "os.PathLike[str]"], *, verbose: bool = False) -> Config:
    """Reads a configuration file of the program, and the files it names
    (relative paths are taken from the working directory, as by the
    program), with the program's readers and messages.

    Args:
        path: the configuration file.
        verbose: pass the readers' console lines on to ``sys.stdout``.

    Returns:
        :class:`Config` ``(model, initial, settings)``.

    Raises:
        TypeError: `path` is not a file name.
        ValueError: the program would refuse the configuration; the
            message is the program's own.
        MemoryError: the network does not fit in memory.

    Example:
        >>> config = dazov.load_config("para.txt")              # doctest: +SKIP
        >>> res = dazov.simulate(config.model, config.initial, **config.settings)  # doctest: +SKIP
    """
    if not isinstance(path, (str, os.PathLike)):
        raise TypeError("path: expected a file name, got %s %r" % (_type_name(path), path))
    c = _engine.load_config(os.fspath(path), verbose=_flag(verbose, "verbose"))
    B, M = c["status_begin"], c["comp_num"]
    names = [str(B + i) for i in range(M)]
    layers = []
    infectiousness = c["infectiousness"]
    for k, (src, dst, weights, inducer, rates) in enumerate(c["layers"]):
        edges = (src, dst) if weights is None else (src, dst, weights)
        induced_by = int(inducer) if infectiousness is None else infectiousness[k]
        layers.append(Layer(edges, induced_by, rates, directed=c["directed"]))
    durations = {int(cc): (law, *params) for cc, law, params in c["durations"]}
    model = Model(names, c["nodal"], layers, nodes=c["node_end"] - c["node_begin"],
                  first_node=c["node_begin"], susceptibility=c["susceptibility"], infectivity=c["infectivity"],
                  durations=durations or None)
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
        if c["show_infector"]:
            settings["infectors"] = True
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
    if kind == "infectiousness":
        return (kind, action[1], action[2], names[action[3]], action[4])
    return tuple(action)


def run_config(path: Union[str, "os.PathLike[str]"], *, verbose: bool = False, threads: Optional[int] = None,
               each_round: bool = False) -> Union[EventLog, Averages]:
    """Runs a configuration file as the program would, returning the arrays
    instead of writing the result file.

    Args:
        path: the configuration file (see :func:`load_config`).
        verbose: pass the console lines on to ``sys.stdout``.
        threads: as for :func:`simulate`.
        each_round: with several rounds, also return every round's
            populations; refused for a configuration of one round.

    Returns:
        An :class:`EventLog` or :class:`Averages`, as :func:`simulate`.

    Example:
        >>> res = dazov.run_config("para.txt")                   # doctest: +SKIP
    """
    config = load_config(path, verbose=verbose)
    settings = dict(config.settings)
    if _flag(each_round, "each_round"):
        settings["each_round"] = True
    return simulate(config.model, config.initial, threads=threads, verbose=verbose, **settings)
