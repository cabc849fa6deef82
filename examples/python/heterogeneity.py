#!/usr/bin/env python3
"""Per-node heterogeneity without a new model: each node's susceptibility
and infectivity become edge weights, weight of u -> v = infectivity of u x
susceptibility of v, on a directed layer that holds every contact both ways.

A third of the nodes are vaccinated (susceptibility 0) and a few are
super-spreaders (infectivity 5); the SIR runs on the same contact graph as
one where every node has the mean infectivity.

    PYTHONPATH=build/python /usr/bin/python3 examples/python/heterogeneity.py
"""
import argparse

import networkx as nx
import numpy as np

import dazov

parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
parser.add_argument("--out", default=None, help="unused; every example takes it")
parser.parse_args()

rng = np.random.default_rng(3)
n = 5000
contacts = nx.fast_gnp_random_graph(n, 10 / n, seed=3)
susceptibility = np.where(rng.random(n) < 1 / 3, 0.0, 1.0)
infectivity = np.where(rng.random(n) < 0.05, 5.0, 1.0)

# Every contact both ways, each direction with its own weight.
u, v = np.array(contacts.edges()).T
src, dst = np.concatenate([u, v]), np.concatenate([v, u])
weights = infectivity[src] * susceptibility[dst]


def sir(weights):
    layer = dazov.Layer((src, dst, weights), "I", {("S", "I"): 0.3}, directed=True)
    return dazov.Model(["S", "I", "R"], {("I", "R"): 1.0}, [layer], nodes=n)


start = dazov.Counts({"I": 10, "S": -1})
hetero = dazov.simulate(sir(weights), start, max_time=60, rounds=50, intervals=10, seed=11)
# The same vaccination, and the same mean infectivity on every node.
homo = dazov.simulate(sir(infectivity.mean() * susceptibility[dst]), start, max_time=60, rounds=50,
                      intervals=10, seed=11)
print("mean final size with super-spreaders:     %.0f of %d" % (hetero.mean[-1, 2], n))
print("mean final size with the mean infectivity: %.0f of %d" % (homo.mean[-1, 2], n))

# A vaccinated node can only be among the initially infected: no edge
# reaches it with a positive weight.
log = dazov.simulate(sir(weights), start, max_time=60, seed=5)
infected = log.node[log.to == 1]
assert len(infected) > 0
assert np.all(susceptibility[infected] > 0), "a vaccinated node was infected"
print("infections in one round: %d, none of a vaccinated node" % len(infected))
