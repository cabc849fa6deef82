"""The model in the module's own terms: compartment names, rates by name or
as matrices, layers from NetworkX graphs or edge arrays, and the initial
state. Everything is checked and turned into plain arrays here, once, so
that a model serves any number of simulate() calls."""
from collections.abc import Hashable, Mapping, Sequence
from itertools import chain
import numbers
from typing import Any, Optional, Union

import numpy as np

MAX_NODES = 4294967295  # node ids are 32-bit, and so is the end of their range


def _is_graph(obj):
    return hasattr(obj, "is_directed") and hasattr(obj, "edges") and hasattr(obj, "nodes")


def _is_integer(x):
    return isinstance(x, numbers.Integral) and not isinstance(x, (bool, np.bool_))


def _type_name(x):
    return type(x).__name__


# A mapping whose values are all collections of nodes names the nodes of
# each compartment ({"I": [3, 17]}); tuples are node labels (grid graphs).
_NODE_COLLECTIONS = (list, set, frozenset, range, np.ndarray)


class Layer:
    """One layer of the network: its edges, the compartments whose nodes
    induce transitions along them (and how strongly), and its edge-based
    rates.

    Args:
        edges: a NetworkX graph (``Graph``, ``DiGraph``, ``MultiGraph``,
            ``MultiDiGraph``; the attribute ``weight``, when any edge has it,
            gives the edge weights, 1 where it is missing), a pair
            ``(sources, destinations)`` or a triple ``(sources, destinations,
            weights)`` of arrays of node ids, or an array of shape (E, 2) or
            (E, 3). Weights must be finite and not negative. Every edge
            counts: the parallel edges of a MultiGraph add up, and a self
            loop ``u - u`` of an undirected layer counts twice in the weight
            of ``u`` (it is stored both ways, as every undirected edge is),
            once on a directed layer.
        inducer: the inducing compartment (name or index), or the layer's
            infectiousness: a mapping ``{compartment: weight}`` (absent
            compartments: 0), or a list or array of M weights in compartment
            order; weights are finite and not negative. A neighbour in
            compartment c then adds its edge weight times ``weight[c]`` to a
            node's inducer weight on the layer (a single inducer is the
            weight 1 for it and 0 for the others).
        rates: the edge-based rates, an M x M matrix or ``{(from, to):
            rate}``; a node in ``from`` moves to ``to`` at rate times its
            inducer weight: the summed weight of its edges from nodes in the
            inducer compartment.
        weight: the edge attribute of a NetworkX graph that holds the
            weights (``None``: ignore attributes).
        directed: for arrays, whether an edge u -> v acts only from u on v
            (default False: both ways); a graph says it itself.

    Raises:
        TypeError: an argument of the wrong type, named in the message.
        ValueError: ``directed`` contradicts the graph.

    Example:
        >>> import networkx as nx, dazov
        >>> layer = dazov.Layer(nx.path_graph(4), "I", {("S", "I"): 0.5})
        >>> layer.directed
        False
        >>> stages = dazov.Layer(nx.path_graph(4), {"Ip": 0.6, "Is": 1.0, "Ia": 0.4}, {("S", "E"): 0.5})
    """

    def __init__(self, edges: Any, inducer: Hashable, rates: Any = None, *, weight: Optional[str] = "weight",
                 directed: Optional[bool] = None):
        if not (_is_graph(edges) or isinstance(edges, (np.ndarray, tuple, list))):
            raise TypeError("Layer edges: expected a NetworkX graph, (sources, destinations[, weights]) or an "
                            "array of 2 or 3 columns, got %s" % _type_name(edges))
        graded = isinstance(inducer, (Mapping, list, np.ndarray))
        if not graded and (isinstance(inducer, (bool, np.bool_, float, complex)) or
                           not isinstance(inducer, Hashable)):
            raise TypeError("Layer inducer: expected a compartment name or index, a mapping {compartment: "
                            "weight} or a list or array of weights, got %s" % _type_name(inducer))
        if rates is not None and (isinstance(rates, (str, bytes)) or
                                  not isinstance(rates, (Mapping, Sequence, np.ndarray))):
            raise TypeError("Layer rates: expected an M x M matrix or a mapping {(from, to): rate}, got %s" %
                            _type_name(rates))
        if weight is not None and not isinstance(weight, str):
            raise TypeError("Layer weight: expected the name of an edge attribute or None, got %s" %
                            _type_name(weight))
        if directed is not None and not isinstance(directed, (bool, np.bool_)):
            raise TypeError("Layer directed: expected True, False or None, got %s" % _type_name(directed))
        self.edges = edges
        self.inducer = inducer
        self.rates = rates
        self.weight = weight
        if _is_graph(edges):
            graph_directed = bool(edges.is_directed())
            if directed is not None and bool(directed) != graph_directed:
                raise ValueError("directed=%r contradicts the %s graph" %
                                 (directed, "directed" if graph_directed else "undirected"))
            self.directed = graph_directed
        else:
            self.directed = bool(directed) if directed is not None else False

    def __repr__(self):
        return "Layer(inducer=%r, directed=%r)" % (self.inducer, self.directed)


class Counts:
    """An initial state given as the number of nodes in each compartment,
    placed at random from the run's seed (the one-line status file of the
    program).

    Args:
        counts: ``{compartment: count}`` (absent compartments: 0) or one
            count per compartment; one count may be -1: that compartment
            takes the nodes the others leave over.

    Example:
        >>> import dazov
        >>> dazov.Counts({"I": 10, "S": -1})
        Counts({'I': 10, 'S': -1})
    """

    def __init__(self, counts: Union[Mapping, Sequence]):
        if isinstance(counts, (str, bytes)) or not isinstance(counts, (Mapping, Sequence, np.ndarray)):
            raise TypeError("Counts: expected {compartment: count} or one count per compartment, got %s" %
                            _type_name(counts))
        self.counts = counts

    def __repr__(self):
        return "Counts(%r)" % (self.counts,)

    def resolve(self, model):
        M, n = len(model.compartments), model.num_nodes
        if isinstance(self.counts, Mapping):
            values = [0] * M
            for key, value in self.counts.items():
                values[model.compartment_index(key, "Counts")] = value
        else:
            values = list(self.counts)
            if len(values) != M:
                raise ValueError("Counts: %d counts given for %d compartments" % (len(values), M))
        rest = []
        for c, v in enumerate(values):
            if not _is_integer(v) or v < -1:
                raise ValueError("Counts: the count %r of compartment %s is not a whole number of nodes "
                                 "(or -1 for the rest)" % (v, model.compartments[c]))
            if v == -1:
                rest.append(c)
        if len(rest) > 1:
            raise ValueError("Counts: only one compartment may take the rest (-1), not %s" %
                             ", ".join(str(model.compartments[c]) for c in rest))
        total = sum(v for v in values if v >= 0)
        if total > n:
            raise ValueError("Counts: %d nodes counted, the network has %d" % (total, n))
        if rest:
            values[rest[0]] = n - total
        elif total < n:
            raise ValueError("Counts: %d nodes counted, the network has %d; give one compartment -1 "
                             "for the rest" % (total, n))
        return np.asarray(values, dtype=np.uint64)


class Model:
    """A compartment model on a multi-layer network.

    A node moves from compartment a to b at rate ``nodal[a][b] + sum over
    layers k of rates_k[a][b] * w_k(node)``, where ``w_k(node)`` is the summed
    weight of its edges on layer k from nodes in that layer's inducer
    compartment; with a layer's infectiousness each edge from a node in
    compartment c counts its weight times the infectiousness of c, and with
    node factors times the source's infectivity, the sum times the node's
    own susceptibility.

    Args:
        compartments: the compartment names (a sequence of distinct
            hashables, usually strings) or their number M (names 0 .. M-1).
        nodal: the nodal (spontaneous) rates, an M x M matrix [from][to] or
            ``{(from, to): rate}``; compartments by name or index. Rates are
            real, finite and not negative.
        layers: a sequence of :class:`Layer`.
        nodes: the nodes, when the layers do not show them all: a count (ids
            0 .. nodes-1) or the node labels in the order of their ids.
            Without it the labels of the NetworkX layers, in the order they
            first appear (for a single graph ``G``, the order of
            ``G.nodes``), or for arrays the ids 0 .. largest id.
        first_node: the smallest node id of a network given by arrays
            (default 0), as a configuration's node range may start above 0.
        susceptibility: the factor of every node's edge-based rates: one
            per node, in the order of the model's nodes, or a mapping
            ``{node: factor}`` (nodes not named: 1), by label (or id for
            arrays). Factors are finite and not negative. Default: 1.
        infectivity: the factor of every node's contribution to its
            neighbours' inducer weights, given as the susceptibility.
        durations: the sojourn laws of [DURATION], ``{compartment:
            (law, parameters...)}`` with law ``"gamma"`` (shape, scale),
            ``"lognormal"`` (mu, sigma of the log), ``"weibull"`` (shape,
            scale), ``"fixed"`` (the duration), ``"uniform"`` (low, high) or
            ``"exponential"`` (none). A node entering such a compartment
            stays for a sojourn of the law, then goes to a compartment drawn
            in proportion to its row of ``nodal``, which is then a split, not
            rates; its edge-based transitions stay exponential clocks.

    Raises:
        TypeError: an argument of the wrong type, named in the message.
        ValueError: a value the model cannot hold, named in the message.

    Example:
        >>> import networkx as nx, dazov
        >>> G = nx.path_graph(5)
        >>> sir = dazov.Model(["S", "I", "R"], {("I", "R"): 1.0},
        ...                   [dazov.Layer(G, "I", {("S", "I"): 0.5})])
        >>> sir
        Model(compartments=['S', 'I', 'R'], nodes=5, layers=1)
        >>> spreader = dazov.Model(["S", "I", "R"], {("I", "R"): 1.0},
        ...                        [dazov.Layer(G, "I", {("S", "I"): 0.5})], infectivity={2: 10.0})
    """

    def __init__(self, compartments: Union[int, Sequence[Hashable]], nodal: Any = None,
                 layers: Sequence[Layer] = (), *, nodes: Union[None, int, Sequence[Hashable]] = None,
                 first_node: int = 0, susceptibility: Any = None, infectivity: Any = None,
                 durations: Optional[Mapping] = None):
        if isinstance(compartments, (str, bytes)) or not (_is_integer(compartments) or
                                                          isinstance(compartments, (Sequence, np.ndarray))):
            raise TypeError("compartments: expected a sequence of names or their number, got %s" %
                            _type_name(compartments))
        if isinstance(layers, (str, bytes, Layer)) or not isinstance(layers, (Sequence, np.ndarray)):
            raise TypeError("layers: expected a sequence of dazov.Layer, got %s" % _type_name(layers))
        if nodes is not None and (isinstance(nodes, (str, bytes, bool, np.bool_)) or
                                  not (_is_integer(nodes) or isinstance(nodes, (Sequence, np.ndarray)))):
            raise TypeError("nodes: expected a count or the node labels, got %s" % _type_name(nodes))
        if not _is_integer(first_node):
            raise TypeError("first_node: expected an integer, got %s" % _type_name(first_node))
        if _is_integer(compartments):
            if compartments < 1:
                raise ValueError("compartments: the model needs at least one compartment")
            names = list(range(compartments))
        else:
            names = list(compartments)
            if not names:
                raise ValueError("compartments: the model needs at least one compartment")
            if len(set(names)) != len(names):
                raise ValueError("compartments: names must be distinct, got %r" % (names,))
        self.compartments = names
        self._index = {name: i for i, name in enumerate(names)}
        self.nodal = self._rates(nodal, "nodal rates")
        self.layers = list(layers)
        for k, layer in enumerate(self.layers):
            if not isinstance(layer, Layer):
                raise TypeError("layers[%d]: expected a dazov.Layer, got %s" % (k, type(layer).__name__))
        if not _is_integer(first_node) or first_node < 0:
            raise ValueError("first_node must be a non-negative integer, got %r" % (first_node,))
        self.first_node = first_node
        self.durations = self._durations(durations)
        self._resolve_nodes(nodes)
        self._resolved = [self._resolve_layer(k, layer) for k, layer in enumerate(self.layers)]
        self.susceptibility = self._node_factors(susceptibility, "susceptibility")
        self.infectivity = self._node_factors(infectivity, "infectivity")

    def __repr__(self):
        return "Model(compartments=%r, nodes=%d, layers=%d)" % (self.compartments, self.num_nodes,
                                                                 len(self.layers))

    # -- compartments and rates --------------------------------------------

    def compartment_index(self, c: Hashable, what: str) -> int:
        """The index of compartment `c` (its name, or an index 0 .. M-1);
        a ValueError naming `what` when there is no such compartment."""
        if c in self._index and not isinstance(c, bool):
            return self._index[c]
        if _is_integer(c) and 0 <= c < len(self.compartments):
            return int(c)
        raise ValueError("%s: unknown compartment %r (the compartments are %s)" %
                         (what, c, ", ".join(repr(x) for x in self.compartments)))

    def _rates(self, rates, what):
        M = len(self.compartments)
        if rates is None:
            return np.zeros((M, M))
        if isinstance(rates, Mapping):
            matrix = np.zeros((M, M))
            for key, value in rates.items():
                if not isinstance(key, tuple) or len(key) != 2:
                    raise ValueError("%s: keys are (from, to) pairs, got %r" % (what, key))
                i = self.compartment_index(key[0], what)
                j = self.compartment_index(key[1], what)
                if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
                    raise TypeError("%s: the rate %r -> %r is not a real number: %r" %
                                    (what, key[0], key[1], value))
                matrix[i, j] = float(value)
        else:
            given = np.asarray(rates) if not isinstance(rates, np.ndarray) else rates
            if np.iscomplexobj(given) or given.dtype == np.bool_:
                raise TypeError("%s: expected real rates, got an array of %s" % (what, given.dtype))
            try:
                matrix = np.array(given, dtype=np.float64)
            except (TypeError, ValueError):
                raise ValueError("%s: expected an %d x %d matrix of numbers or a mapping "
                                 "{(from, to): rate}" % (what, M, M))
            if matrix.shape != (M, M):
                raise ValueError("%s: expected an %d x %d matrix, got shape %s" % (what, M, M, matrix.shape))
        bad = np.argwhere(~(np.isfinite(matrix) & (matrix >= 0)))
        if len(bad):
            i, j = bad[0]
            raise ValueError("%s: the rate %r -> %r is %r; rates must be finite and not negative" %
                             (what, self.compartments[i], self.compartments[j], matrix[i, j]))
        return np.ascontiguousarray(matrix)

    def _infectiousness(self, given, what):
        """The M weights of a layer's infectiousness."""
        M = len(self.compartments)
        if isinstance(given, Mapping):
            row = np.zeros(M)
            for c, value in given.items():
                i = self.compartment_index(c, what)
                if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
                    raise TypeError("%s: the weight of %r is not a real number: %r" % (what, c, value))
                row[i] = float(value)
        else:
            a = np.asarray(given)
            if np.iscomplexobj(a) or a.dtype == np.bool_:
                raise TypeError("%s: expected real weights, got an array of %s" % (what, a.dtype))
            try:
                row = np.array(a, dtype=np.float64)
            except (TypeError, ValueError):
                raise TypeError("%s: expected %d numbers or a mapping {compartment: weight}" % (what, M))
            if row.shape != (M,):
                raise ValueError("%s: expected %d weights, one per compartment, got shape %s" %
                                 (what, M, row.shape))
        bad = np.flatnonzero(~(np.isfinite(row) & (row >= 0)))
        if len(bad):
            raise ValueError("%s: the weight of %r is %r; weights must be finite and not negative" %
                             (what, self.compartments[bad[0]], row[bad[0]]))
        return row

    def _node_factors(self, given, what):
        """One factor per node, or None when not given."""
        if given is None:
            return None
        n = self.num_nodes
        if isinstance(given, Mapping):
            factors = np.ones(n)
            for node, value in given.items():
                j = self._node_id(node, what)
                if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
                    raise TypeError("%s: the factor of node %r is not a real number: %r" % (what, node, value))
                factors[j] = float(value)
        else:
            if isinstance(given, (str, bytes)) or not isinstance(given, (Sequence, np.ndarray)):
                raise TypeError("%s: expected one factor per node or a mapping {node: factor}, got %s" %
                                (what, _type_name(given)))
            a = np.asarray(given)
            if np.iscomplexobj(a) or a.dtype == np.bool_:
                raise TypeError("%s: expected real factors, got an array of %s" % (what, a.dtype))
            try:
                factors = np.array(a, dtype=np.float64)
            except (TypeError, ValueError):
                raise TypeError("%s: expected one number per node" % what)
            if factors.shape != (n,):
                raise ValueError("%s: %s factors for %d nodes" %
                                 (what, len(factors) if factors.ndim == 1 else "shape %s of" % (factors.shape,), n))
        bad = np.flatnonzero(~(np.isfinite(factors) & (factors >= 0)))
        if len(bad):
            raise ValueError("%s: the factor of node %r is %r; factors must be finite and not negative" %
                             (what, self._node_label(bad[0]), factors[bad[0]]))
        return np.ascontiguousarray(factors)

    def _durations(self, durations):
        """[(compartment index, law, parameters)] in compartment order; the
        engine checks the laws and their parameters."""
        if durations is None:
            return []
        if not isinstance(durations, Mapping):
            raise TypeError("durations: expected {compartment: (law, parameters...)}, got %s" %
                            _type_name(durations))
        laws = {}
        for key, value in durations.items():
            c = self.compartment_index(key, "durations")
            if isinstance(value, str):
                value = (value,)
            if not isinstance(value, (tuple, list)) or not value or not isinstance(value[0], str):
                raise TypeError("durations: the law of %r is a tuple (law, parameters...), got %r" % (key, value))
            params = []
            for p in value[1:]:
                if isinstance(p, (bool, np.bool_)) or not isinstance(p, numbers.Real):
                    raise TypeError("durations: the parameter %r of %r is not a real number" % (p, key))
                params.append(float(p))
            if c in laws:
                raise ValueError("durations: compartment %r is given twice" % (key,))
            laws[c] = (c, value[0], params)
        return [laws[c] for c in sorted(laws)]

    # -- nodes and edges ---------------------------------------------------

    def _resolve_nodes(self, nodes):
        graphs = [layer.edges for layer in self.layers if _is_graph(layer.edges)]
        self.labels = None
        if nodes is not None and not _is_integer(nodes):
            self.labels = list(nodes)
            if len(set(self.labels)) != len(self.labels):
                raise ValueError("nodes: the labels must be distinct")
        elif graphs:
            if nodes is not None:
                raise ValueError("nodes: a network with NetworkX layers needs the node labels, not a count")
            seen = {}
            for g in graphs:
                for v in g.nodes:
                    if v not in seen:
                        seen[v] = len(seen)
            self.labels = list(seen)
        if self.labels is not None:
            if graphs and self.first_node:
                raise ValueError("first_node applies only to networks given by arrays")
            self._label_index = {v: i for i, v in enumerate(self.labels)}
            self.num_nodes = len(self.labels)
        elif nodes is not None:
            if nodes < 1:
                raise ValueError("nodes: the network needs at least one node")
            self.num_nodes = int(nodes)
        else:
            largest = -1
            for k, layer in enumerate(self.layers):
                src, dst, _ = self._edge_arrays(k, layer)
                if len(src):
                    largest = max(largest, int(src.max()), int(dst.max()))
            if largest < self.first_node:
                raise ValueError("nodes: the layers hold no edge; give the number of nodes")
            self.num_nodes = largest + 1 - self.first_node
        if self.first_node + self.num_nodes > MAX_NODES:
            raise ValueError("nodes: %d nodes from id %d exceed the largest id %d" %
                             (self.num_nodes, self.first_node, MAX_NODES - 1))

    def _edge_arrays(self, k, layer):
        """(sources, destinations, weights or None) of an array layer, as given."""
        e = layer.edges
        what = "layers[%d]" % k
        if isinstance(e, np.ndarray) and e.ndim == 2:
            if e.shape[1] not in (2, 3):
                raise ValueError("%s: an edge array has 2 or 3 columns, got %d" % (what, e.shape[1]))
            cols = [e[:, 0], e[:, 1]] + ([e[:, 2]] if e.shape[1] == 3 else [])
        else:
            try:
                cols = list(e)
            except TypeError:
                raise ValueError("%s: edges must be a NetworkX graph, (sources, destinations[, weights]) "
                                 "or an array of 2 or 3 columns" % what)
            if len(cols) not in (2, 3):
                raise ValueError("%s: edges as arrays are (sources, destinations) or (sources, "
                                 "destinations, weights), got %d items" % (what, len(cols)))
        ids = []
        for name, col in zip(("sources", "destinations"), cols[:2]):
            a = np.asarray(col)
            if a.ndim != 1:
                raise ValueError("%s: the %s must be one-dimensional" % (what, name))
            if a.size and not (np.issubdtype(a.dtype, np.integer) or
                               (np.issubdtype(a.dtype, np.floating) and np.all(a == np.floor(a)))):
                raise ValueError("%s: the %s must be integer node ids" % (what, name))
            ids.append(a.astype(np.int64, copy=False))
        if len(ids[0]) != len(ids[1]):
            raise ValueError("%s: %d sources but %d destinations" % (what, len(ids[0]), len(ids[1])))
        weights = None
        if len(cols) == 3:
            if np.iscomplexobj(np.asarray(cols[2])):
                raise TypeError("%s: the weights must be real numbers" % what)
            try:
                weights = np.asarray(cols[2], dtype=np.float64)
            except (TypeError, ValueError):
                raise ValueError("%s: the weights must be numbers" % what)
            if weights.shape != ids[0].shape:
                raise ValueError("%s: %d weights for %d edges" % (what, weights.size, ids[0].size))
        return ids[0], ids[1], weights

    def _graph_arrays(self, k, g, weight):
        index = self._label_index
        m = g.number_of_edges()
        identity = self.labels == list(range(len(self.labels)))
        if weight is not None and not any(weight in d for *_, d in g.edges(data=True)):
            weight = None
        if weight is None:
            flat = chain.from_iterable(g.edges())
            if not identity:
                flat = map(index.__getitem__, flat)
            ids = np.fromiter(flat, dtype=np.int64, count=2 * m).reshape(m, 2)
            return ids[:, 0], ids[:, 1], None
        # An edge without the attribute counts with weight 1.
        triples = g.edges(data=weight, default=1.0)
        rows = chain.from_iterable(triples) if identity else \
            chain.from_iterable((index[u], index[v], w) for u, v, w in triples)
        try:
            flat = np.fromiter(rows, dtype=np.float64, count=3 * m).reshape(m, 3)
        except (TypeError, ValueError):
            raise ValueError("layers[%d]: the edge attribute %r must be a number on every edge" % (k, weight))
        return flat[:, 0].astype(np.int64), flat[:, 1].astype(np.int64), flat[:, 2].copy()

    def _resolve_layer(self, k, layer):
        what = "layers[%d]" % k
        if _is_graph(layer.edges):
            src, dst, weights = self._graph_arrays(k, layer.edges, layer.weight)
        else:
            # With labels, the ids of an array layer are positions in them.
            src, dst, weights = self._edge_arrays(k, layer)
        lo, hi = self.first_node, self.first_node + self.num_nodes
        for name, a in (("source", src), ("destination", dst)):
            bad = np.flatnonzero((a < lo) | (a >= hi))
            if len(bad):
                j = bad[0]
                raise ValueError("%s: edge %d has %s id %d outside the node ids %d .. %d" %
                                 (what, j, name, a[j], lo, hi - 1))
        if weights is not None:
            bad = np.flatnonzero(~(np.isfinite(weights) & (weights >= 0)))
            if len(bad):
                j = bad[0]
                raise ValueError("%s: edge %d has weight %r; weights must be finite and not negative" %
                                 (what, j, weights[j]))
        infectiousness = None
        if isinstance(layer.inducer, (Mapping, list, np.ndarray)):
            infectiousness = self._infectiousness(layer.inducer, what + " infectiousness")
            # The most infectious compartment stands for the layer where one
            # inducer is asked for, as when a configuration leaves out
            # [INDUCER_LIST].
            inducer = int(np.argmax(infectiousness))
        else:
            inducer = self.compartment_index(layer.inducer, what + " inducer")
        rates = self._rates(layer.rates, what + " edge-based rates")
        return _Resolved(src.astype(np.uint32), dst.astype(np.uint32), weights, inducer, rates,
                         layer.directed, infectiousness)

    # -- the initial state -------------------------------------------------

    def initial_state(self, initial: Any):
        """(statuses, None) or (None, counts) for the engine."""
        if isinstance(initial, Counts):
            return None, initial.resolve(self)
        n = self.num_nodes
        if isinstance(initial, Mapping) and initial and \
                all(isinstance(v, _NODE_COLLECTIONS) for v in initial.values()):
            # {compartment: nodes}: the nodes not named start in the first
            # compartment.
            status = np.zeros(n, dtype=np.int64)
            named = np.zeros(n, dtype=bool)
            for c, members in initial.items():
                index = self.compartment_index(c, "initial state")
                for node in (members.tolist() if isinstance(members, np.ndarray) else members):
                    j = self._node_id(node)
                    if named[j] and status[j] != index:
                        raise ValueError("initial state: node %r is named in two compartments" % (node,))
                    status[j], named[j] = index, True
            return status.astype(np.uint32), None
        if isinstance(initial, Mapping):
            status = np.full(n, -1, dtype=np.int64)
            for node, c in initial.items():
                status[self._node_id(node)] = self.compartment_index(c, "initial state of node %r" % (node,))
            missing = np.flatnonzero(status < 0)
            if len(missing):
                raise ValueError("initial state: node %r has no compartment (%d nodes lack one)" %
                                 (self._node_label(missing[0]), len(missing)))
            return status.astype(np.uint32), None
        if isinstance(initial, (str, bytes)) or not hasattr(initial, "__len__"):
            raise TypeError("initial state: expected one compartment per node, a mapping {node: compartment} "
                            "or {compartment: [nodes]}, or dazov.Counts(...), got %s" % _type_name(initial))
        a = np.asarray(initial)
        if a.ndim != 1 or len(a) != n:
            raise ValueError("initial state: %s values for %d nodes" %
                             (len(a) if a.ndim == 1 else "shape %s of" % (a.shape,), n))
        if np.issubdtype(a.dtype, np.integer) and not any(isinstance(c, str) for c in self.compartments[:1]):
            bad = np.flatnonzero((a < 0) | (a >= len(self.compartments)))
            if len(bad):
                j = bad[0]
                raise ValueError("initial state of node %r: unknown compartment %r" % (self._node_label(j), a[j]))
            return a.astype(np.uint32), None
        status = np.empty(n, dtype=np.uint32)
        for j, c in enumerate(a.tolist()):
            status[j] = self.compartment_index(c, "initial state of node %r" % (self._node_label(j),))
        return status, None

    def _node_id(self, node, what="initial state"):
        if self.labels is not None:
            try:
                return self._label_index[node]
            except (KeyError, TypeError):
                raise ValueError("%s: unknown node %r" % (what, node))
        if _is_integer(node) and self.first_node <= node < self.first_node + self.num_nodes:
            return int(node) - self.first_node
        raise ValueError("%s: unknown node %r (ids %d .. %d)" %
                         (what, node, self.first_node, self.first_node + self.num_nodes - 1))

    def _node_label(self, j):
        return self.labels[j] if self.labels is not None else self.first_node + int(j)

    # -- the engine's view -------------------------------------------------

    def engine_request(self):
        resolved = self._resolved
        weighted = any(r.weights is not None for r in resolved)
        directed = any(r.directed for r in resolved)
        layers = []
        for r in resolved:
            src, dst, w = r.src, r.dst, r.weights
            if weighted and w is None:
                w = np.ones(len(src))
            if directed and not r.directed:
                # Beside directed layers an undirected one is stored as its
                # edges both ways, in the layout of an undirected edge file.
                src, dst = np.concatenate([src, dst]), np.concatenate([dst, src])
                w = None if w is None else np.concatenate([w, w])
            layers.append((src, dst, w, r.inducer, r.rates))
        infectiousness = None
        if any(r.infectiousness is not None for r in resolved):
            infectiousness = np.zeros((len(resolved), len(self.compartments)))
            for k, r in enumerate(resolved):
                if r.infectiousness is None:
                    infectiousness[k, r.inducer] = 1
                else:
                    infectiousness[k] = r.infectiousness
        susceptibility = infectivity = None
        if self.susceptibility is not None or self.infectivity is not None:
            ones = np.ones(self.num_nodes)
            susceptibility = ones if self.susceptibility is None else self.susceptibility
            infectivity = ones if self.infectivity is None else self.infectivity
        return {
            "comp_num": len(self.compartments),
            "node_begin": self.first_node,
            "node_end": self.first_node + self.num_nodes,
            "nodal": self.nodal,
            "layers": layers,
            "directed": directed,
            "weighted": weighted,
            "infectiousness": infectiousness,
            "susceptibility": susceptibility,
            "infectivity": infectivity,
            "durations": self.durations,
        }


class _Resolved:
    __slots__ = ("src", "dst", "weights", "inducer", "rates", "directed", "infectiousness")

    def __init__(self, src, dst, weights, inducer, rates, directed, infectiousness=None):
        self.src, self.dst, self.weights = src, dst, weights
        self.inducer, self.rates, self.directed = inducer, rates, directed
        self.infectiousness = infectiousness
