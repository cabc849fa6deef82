"""The documentation runs: every Python code block of docs/python.md as
written, in order, and the examples of every public docstring; help() has
something to say about everything public; the package is typed; the
conveniences of the results (unpacking, DataFrames, initial states by
compartment)."""
import doctest
import os
import re
import shutil

import networkx as nx
import numpy as np
import pytest

import dazov
from dazov import _model, _run

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GUIDE = os.path.join(ROOT, "docs", "python.md")


def python_blocks(path):
    with open(path) as f:
        return re.findall(r"^```python\n(.*?)^```", f.read(), flags=re.S | re.M)


def test_every_python_block_of_the_guide_runs_as_written(tmp_path, monkeypatch):
    blocks = python_blocks(GUIDE)
    assert len(blocks) >= 4
    # The blocks read the bundled configuration from the working directory.
    shutil.copy(os.path.join(ROOT, "para.txt"), tmp_path / "para.txt")
    os.symlink(os.path.join(ROOT, "examples"), tmp_path / "examples")
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("MPLBACKEND", "Agg")
    namespace = {"__name__": "__guide__"}
    for i, block in enumerate(blocks):
        try:
            exec(compile(block, "%s block %d" % (GUIDE, i + 1), "exec"), namespace)
        except Exception as e:
            pytest.fail("block %d of docs/python.md fails: %r\n%s" % (i + 1, e, block))


PUBLIC = [dazov.Model, dazov.Layer, dazov.Counts, dazov.simulate, dazov.load_config, dazov.run_config,
          dazov.EventLog, dazov.Averages, _run.Config]


@pytest.mark.parametrize("thing", PUBLIC, ids=[t.__name__ for t in PUBLIC])
def test_every_public_name_has_a_reference_with_an_example(thing):
    doc = thing.__doc__ or ""
    assert "docs/python.md" not in doc
    assert "Example" in doc and ">>>" in doc, thing.__name__
    if callable(thing) and not isinstance(thing, type):
        assert "Args:" in doc and "Returns:" in doc
        assert thing.__annotations__, thing.__name__


@pytest.mark.parametrize("module", [_model, _run], ids=["_model", "_run"])
def test_docstring_examples_run(module):
    failed, tried = doctest.testmod(module, globs={"dazov": dazov}, optionflags=doctest.ELLIPSIS)
    assert tried > 0 and failed == 0


def test_the_package_is_typed():
    assert os.path.exists(os.path.join(os.path.dirname(dazov.__file__), "py.typed"))


def sir_graph():
    G = nx.relabel_nodes(nx.fast_gnp_random_graph(60, 0.1, seed=2), {v: "n%d" % (59 - v) for v in range(60)})
    return G, dazov.Model(["S", "I", "R"], {("I", "R"): 1.0}, [dazov.Layer(G, "I", {("S", "I"): 0.5})])


def test_results_unpack_into_their_curves():
    G, model = sir_graph()
    res = dazov.simulate(model, {"I": ["n3", "n17"]}, max_time=10, rounds=4, seed=1)
    times, S, I, R = res
    np.testing.assert_array_equal(times, res.times)
    np.testing.assert_array_equal(np.column_stack([S, I, R]), res.mean)
    log = dazov.simulate(model, {"I": ["n3"]}, max_time=10, seed=1)
    time, S, I, R = log.curves()
    np.testing.assert_array_equal(time, log.time)
    np.testing.assert_array_equal(np.column_stack([S, I, R]), log.population)


def test_initial_states_follow_g_nodes_and_may_name_only_other_nodes():
    G, model = sir_graph()
    assert model.labels == list(G.nodes)
    chosen = {"n3", "n17", "n40"}
    per_node = ["I" if v in chosen else "S" for v in G.nodes]
    forms = [per_node, {v: c for v, c in zip(G.nodes, per_node)}, {"I": sorted(chosen)}, {"I": set(chosen)},
             {"I": np.array(sorted(chosen))}, {"I": ["n3", "n17"], "S": ["n5"], 1: ["n40"]}]
    logs = [dazov.simulate(model, form, max_time=10, seed=5) for form in forms]
    for log in logs:
        assert set(log.node_labels(np.flatnonzero(log.initial == 1))) == chosen
        np.testing.assert_array_equal(log.time, logs[0].time)


def test_to_frame_without_pandas_says_what_it_needs():
    G, model = sir_graph()
    log = dazov.simulate(model, {"I": ["n3"]}, max_time=10, seed=1)
    res = dazov.simulate(model, {"I": ["n3"]}, max_time=10, rounds=3, seed=1)
    try:
        import pandas  # noqa: F401
    except ImportError:
        for result in (log, res):
            with pytest.raises(ImportError, match="pandas"):
                result.to_frame()
        pytest.skip("pandas is not installed: the frames themselves are not checked")
    frame = log.to_frame()
    assert list(frame.columns) == ["time", "total_rate", "node", "from", "to", "move", "S", "I", "R"]
    assert frame["node"].tolist() == list(log.node_labels()) and frame["I"].tolist() == log.population[:, 1].tolist()
    means = res.to_frame()
    assert list(means.columns) == ["S", "I", "R"] and means.index.name == "time"
    np.testing.assert_array_equal(means.to_numpy(), res.mean)
