"""The means of many rounds against the exact solution of the master
equation, on models small enough to enumerate every state: the module's
rounds follow the chain the model defines, with both layers, weights,
direction and nodal rates taking part."""
import itertools

import numpy as np
import pytest

import dazov


def generator(model_request, n, M):
    """The generator of the chain over all M^n states; state index = the
    compartments of nodes 0 .. n-1 as base-M digits. A neighbour in
    compartment c adds its edge weight times its infectivity times the
    layer's infectiousness of c; the node's susceptibility multiplies its
    edge-based rates."""
    nodal, layers = model_request["nodal"], model_request["layers"]
    infectiousness = model_request["infectiousness"]
    if infectiousness is None:
        infectiousness = np.zeros((len(layers), M))
        for k, layer in enumerate(layers):
            infectiousness[k, layer[3]] = 1
    susceptibility = model_request["susceptibility"]
    infectivity = model_request["infectivity"]
    if susceptibility is None:
        susceptibility = infectivity = np.ones(n)
    states = list(itertools.product(range(M), repeat=n))
    index = {s: i for i, s in enumerate(states)}
    Q = np.zeros((len(states), len(states)))
    for i, s in enumerate(states):
        # Inducer weight of every node on every layer in this state.
        weight = np.zeros((len(layers), n))
        for k, (src, dst, w, inducer, rates) in enumerate(layers):
            pairs = list(zip(src, dst, w if w is not None else np.ones(len(src))))
            if not model_request["directed"]:
                pairs += [(v, u, x) for u, v, x in pairs]
            for u, v, x in pairs:
                weight[k, v] += x * infectivity[u] * infectiousness[k, s[u]]
        for v in range(n):
            for c in range(M):
                if c == s[v]:
                    continue
                rate = nodal[s[v], c] + susceptibility[v] * sum(layers[k][4][s[v], c] * weight[k, v]
                                                                for k in range(len(layers)))
                if rate > 0:
                    t = list(s)
                    t[v] = c
                    Q[i, index[tuple(t)]] += rate
                    Q[i, i] -= rate
    return states, Q


def expm(A):
    """exp(A) by scaling and squaring of a Taylor series (numpy only)."""
    norm = np.abs(A).sum(axis=1).max()
    squarings = max(0, int(np.ceil(np.log2(norm))) + 1) if norm > 0 else 0
    B = A / 2.0**squarings
    term, result = np.eye(len(A)), np.eye(len(A))
    for k in range(1, 30):
        term = term @ B / k
        result = result + term
    for _ in range(squarings):
        result = result @ result
    return result


def sis_on_two_layers():
    # Five nodes: an undirected ring on layer 0, a directed weighted star
    # from node 0 on layer 1.
    ring = dazov.Layer(([0, 1, 2, 3, 4], [1, 2, 3, 4, 0]), "I", {("S", "I"): 0.8})
    star = dazov.Layer(([0, 0, 0, 3], [1, 2, 4, 2], [0.5, 1.5, 2.0, 0.7]), "I", {("S", "I"): 0.6},
                       directed=True)
    model = dazov.Model(["S", "I"], {("I", "S"): 1.0}, [ring, star])
    return model, ["I", "S", "S", "I", "S"]


def chain_without_edges():
    # Three nodes, no layer: A -> B -> C with a way back, and a self event.
    model = dazov.Model(["A", "B", "C"], {("A", "B"): 1.5, ("B", "C"): 0.7, ("C", "A"): 0.3, ("B", "B"): 2.0},
                        nodes=3)
    return model, ["A", "B", "A"]


def sirs_with_second_inducer():
    # Four nodes, R induces protection of S on a second, directed layer.
    contacts = dazov.Layer(([0, 1, 2, 0], [1, 2, 3, 3], [1.0, 0.5, 2.0, 1.0]), "I", {("S", "I"): 0.9})
    protect = dazov.Layer(([3, 2], [0, 1]), "R", {("S", "R"): 0.4, ("I", "R"): 0.2}, directed=True)
    model = dazov.Model(["S", "I", "R"], {("I", "R"): 0.5, ("R", "S"): 0.2}, [contacts, protect])
    return model, ["I", "S", "S", "R"]


def two_stages_with_node_factors():
    # Four nodes labelled by letters: I1 infects at full weight and I2 at
    # 0.35 of it on a weighted undirected graph, R protects S on a directed
    # layer alongside I1 at 0.3 of it; the nodes have their own factors, by
    # label and by position, one of them immune. Node a, in I2, decides
    # much of the outbreak: the weight of I2, a's infectivity and b's
    # susceptibility each scaled by 1.15 put a mean outside the bound.
    import networkx as nx
    G = nx.Graph()
    G.add_weighted_edges_from([("a", "b", 1.5), ("b", "c", 0.5), ("c", "d", 2.0), ("a", "d", 1.0)])
    contacts = dazov.Layer(G, {"I1": 1.0, "I2": 0.35}, {("S", "I1"): 0.9})
    protect = dazov.Layer(([3, 1, 0], [0, 2, 1]), [0, 0.3, 0, 1], {("S", "R"): 0.4}, directed=True)
    model = dazov.Model(["S", "I1", "I2", "R"], {("I1", "I2"): 0.8, ("I2", "R"): 0.6, ("R", "S"): 0.3},
                        [contacts, protect], susceptibility={"b": 2.5, "d": 0.0}, infectivity=[1.0, 3.0, 0.4, 1.2])
    request = model.engine_request()
    # The mapping, the list and the factors land where the chain reads them.
    np.testing.assert_array_equal(request["infectiousness"], [[0, 1, 0.35, 0], [0, 0.3, 0, 1]])
    np.testing.assert_array_equal(request["susceptibility"], [1, 2.5, 1, 0])
    np.testing.assert_array_equal(request["infectivity"], [1, 3, 0.4, 1.2])
    return model, ["I2", "S", "S", "I1"]


@pytest.mark.parametrize("build", [sis_on_two_layers, chain_without_edges, sirs_with_second_inducer,
                                   two_stages_with_node_factors])
def test_means_agree_with_the_master_equation(build):
    model, initial = build()
    n, M = model.num_nodes, len(model.compartments)
    states, Q = generator(model.engine_request(), n, M)
    start = tuple(model.compartments.index(c) for c in initial)
    p0 = np.zeros(len(states))
    p0[states.index(start)] = 1.0
    counts = np.array([[s.count(c) for c in range(M)] for s in states], dtype=float)

    # The model of node factors needs the smaller bound that finds a
    # factor of 1.15.
    rounds, intervals, max_time = 20000 if build is two_stages_with_node_factors else 4000, 8, 4.0
    res = dazov.simulate(model, initial, max_time=max_time, rounds=rounds, intervals=intervals, seed=77,
                         threads=2)
    step = max_time / intervals
    P = expm(Q * step)
    p = p0
    for j in range(intervals + 1):
        mean = p @ counts
        var = p @ counts**2 - mean**2
        bound = 5 * np.sqrt(np.maximum(var, 0) / rounds) + 1e-9
        assert np.all(np.abs(res.mean[j] - mean) <= bound), (j, res.mean[j], mean, bound)
        p = p @ P
    # The chain moves away from its start: the comparison is not of constants.
    assert np.abs(res.mean[-1] - res.mean[0]).max() > 0.2
