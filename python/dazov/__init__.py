"""Stochastic compartment models on multi-layer networks, simulated exactly
by the next-reaction method of the dazov_nrm program, in the same process.

    import dazov, networkx as nx
    G = nx.erdos_renyi_graph(1000, 0.01, seed=1)
    sir = dazov.Model(["S", "I", "R"], nodal={("I", "R"): 1.0},
                      layers=[dazov.Layer(G, inducer="I", rates={("S", "I"): 0.3})])
    res = dazov.simulate(sir, dazov.Counts({"I": 10, "S": -1}), max_time=20,
                         rounds=100, seed=1)
    res.times, res.mean            # the mean populations at the interval times

Every public function and class has its reference in its docstring
(help(dazov.simulate)); the guide is docs/python.md in the source tree.
"""
import atexit as _atexit
import threading as _threading

from . import _engine
from ._model import Counts, Layer, Model
from ._run import Averages, EventLog, load_config, run_config, simulate, transmission_tree

__all__ = ["Model", "Layer", "Counts", "simulate", "load_config", "run_config", "EventLog",
           "Averages", "transmission_tree"]
__version__ = _engine.version

# A call still running when the interpreter exits is stopped, and the
# interpreter waits until it is back in Python: once before the threads are
# joined (so that a thread in simulate() ends instead of holding the exit),
# and once more before the interpreter finalises (daemon threads).
if hasattr(_threading, "_register_atexit"):
    _threading._register_atexit(_engine.stop_for_exit)
_atexit.register(_engine.stop_for_exit)
