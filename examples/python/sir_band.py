#!/usr/bin/env python3
"""SIR on a NetworkX graph: the mean number infected over 200 rounds and
the band that holds the central 90 % of the rounds, drawn with matplotlib.

    PYTHONPATH=build/python /usr/bin/python3 examples/python/sir_band.py --out out
"""
import argparse
import os

import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
import networkx as nx
import numpy as np

import dazov

parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
parser.add_argument("--out", default="out", help="folder of the picture (default: out)")
args = parser.parse_args()

G = nx.fast_gnp_random_graph(10000, 8 / 10000, seed=1)
sir = dazov.Model(["S", "I", "R"], {("I", "R"): 1.0},
                  [dazov.Layer(G, inducer="I", rates={("S", "I"): 0.25})])
res = dazov.simulate(sir, dazov.Counts({"I": 20, "S": -1}), max_time=25, rounds=200,
                     intervals=100, seed=7, each_round=True)
low, high = np.percentile(res.rounds[:, :, 1], [5, 95], axis=0)
plt.fill_between(res.times, low, high, alpha=0.3, label="90 % of the rounds")
plt.plot(res.times, res.mean[:, 1], label="mean")
plt.xlabel("time"), plt.ylabel("infected"), plt.legend()

os.makedirs(args.out, exist_ok=True)
picture = os.path.join(args.out, "sir_band.png")
# The curves drawn go into the picture as its description, one row per time
# (time, mean, 5 % and 95 % of the infected), so that a test can tell that
# docs/python_sir_band.png is what the documented code draws today.
curves = "\n".join("%.6f %.6f %.6f %.6f" % row for row in zip(res.times, res.mean[:, 1], low, high))
plt.savefig(picture, dpi=100, metadata={"Description": "time mean p5 p95 of I\n" + curves})
peak = res.mean[:, 1].argmax()
print("peak of the mean: %.1f infected at t = %.2f; band there %.0f .. %.0f" %
      (res.mean[peak, 1], res.times[peak], low[peak], high[peak]))
print("final size (mean R at t = 25): %.1f of %d" % (res.mean[-1, 2], G.number_of_nodes()))
# The band holds the mean, and every round conserves the nodes.
assert np.all(low <= res.mean[:, 1] + 1e-9) and np.all(res.mean[:, 1] <= high + 1e-9)
assert np.all(res.rounds.sum(axis=2) == G.number_of_nodes())
print("picture:", picture)
