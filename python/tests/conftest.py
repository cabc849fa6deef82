"""What the module's tests share: the program to compare with, and the
configuration files of a model written the way the program reads them."""
import os
import subprocess

import numpy as np
import pytest


@pytest.fixture(scope="session")
def program():
    path = os.environ.get("DAZOV_NRM")
    if not path or not os.path.exists(path):
        pytest.skip("DAZOV_NRM does not name the built program")
    return path


def write_config(folder, *, layers, nodal, inducers, directed, status, node_range, status_begin=0,
                 rounds=1, intervals=10, max_time=10.0, max_events=100000, seed=1, show_inducer=True,
                 rounds_file=False, schedule=(), infectiousness=None, node_factors=None):
    """Writes para.txt and its files into `folder`; returns the path of para.txt.

    layers: per layer (edges, rates), edges rows (src, dst) or (src, dst, weight);
    status: the lines of the status file; schedule: the data lines of [SCHEDULE];
    infectiousness: its rows; node_factors: the lines of the [NODE_FILE]."""
    weighted = len(layers[0][0][0]) == 3
    names = []
    for k, (edges, _) in enumerate(layers):
        name = os.path.join(folder, "layer%d.txt" % k)
        with open(name, "w") as f:
            for e in edges:
                if weighted:
                    f.write("%d %d %r\n" % (e[0], e[1], float(e[2])))
                else:
                    f.write("%d %d\n" % (e[0], e[1]))
        names.append(name)
    with open(os.path.join(folder, "status.txt"), "w") as f:
        f.write("\n".join(status) + "\n")

    def matrix(m):
        return "\n".join(" ".join(repr(float(x)) for x in row) for row in m)

    text = ["[DATA_FILE]", *names,
            "[NETWORK_INFO]", "1" if weighted else "0", "%d %d" % node_range,
            *[str(len(edges)) for edges, _ in layers],
            "[NODAL_TRAN_MATRIX]", matrix(nodal),
            "[EDGED_TRAN_MATRIX]", *[matrix(rates) for _, rates in layers],
            "[INDUCER_LIST]", " ".join(str(status_begin + i) for i in inducers),
            "[STATUS_BEGIN]", str(status_begin),
            "[DIRECTED]", "1" if directed else "0",
            "[STATUS_FILE]", os.path.join(folder, "status.txt"),
            "[OUT_FILE]", os.path.join(folder, "out.txt"),
            "[MAX_TIME]", repr(float(max_time)),
            "[MAX_EVENTS]", str(max_events),
            "[SIM_ROUNDS]", str(rounds),
            "[INTERVAL_NUM]", str(intervals),
            "[SHOW_INDUCER]", "1" if show_inducer else "0",
            "[RANDOM_SEED]", str(seed)]
    if rounds_file:
        text += ["[ROUNDS_FILE]", os.path.join(folder, "rounds.txt")]
    if schedule:
        text += ["[SCHEDULE]", *schedule]
    if infectiousness is not None:
        text += ["[INFECTIOUSNESS]", *[" ".join(repr(float(x)) for x in row) for row in infectiousness]]
    if node_factors is not None:
        with open(os.path.join(folder, "nodes.txt"), "w") as f:
            f.write("# node susceptibility infectivity\n" + "\n".join(node_factors) + "\n")
        text += ["[NODE_FILE]", os.path.join(folder, "nodes.txt")]
    path = os.path.join(folder, "para.txt")
    with open(path, "w") as f:
        f.write("\n".join(text) + "\n")
    return path


def run_program(program, config, *extra):
    """Runs the program on `config`; returns the text of its result file."""
    folder = os.path.dirname(config)
    done = subprocess.run([program, *extra, config], cwd=folder, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=300)
    assert done.returncode == 0 and "simulation success!" in done.stdout, done.stdout[-2000:]
    with open(os.path.join(folder, "out.txt")) as f:
        return f.read()


def event_log_text(log, status_begin=0):
    """The event log as the program writes it."""
    lines = []
    B = status_begin
    for i in range(len(log)):
        line = "%.6f %.6f %d %d %d" % (log.time[i], log.total_rate[i], log.node[i], log.from_[i] + B,
                                       log.to[i] + B)
        line += "".join(" %d" % p for p in log.population[i])
        if log.move[i]:
            line += " move"
        elif log.inducer_offsets is not None:
            groups = log.inducers(i)
            line += " [" + "],[".join(",".join(str(j) for j in g) for g in groups) + "]"
        lines.append(line + "\n")
    return "".join(lines)


def table_text(res):
    """The interval table as the program writes it."""
    out = ["0.0" + "".join(" %.6f" % v for v in res.mean[0])]
    for t, row in zip(res.times[1:], res.mean[1:]):
        out.append("%.6f " % t + "".join("%.6f " % v for v in row))
    return "\n".join(out)


def rounds_text(res):
    """Every round's populations as the program's rounds file has them."""
    return "".join("%d %.6f%s\n" % (r + 1, t, "".join(" %d" % p for p in row))
                   for r, populations in enumerate(res.rounds)
                   for t, row in zip(res.times, populations))


def random_edges(rng, nodes, count, first=0, weighted=False):
    src = rng.integers(first, first + nodes, count)
    dst = rng.integers(first, first + nodes, count)
    keep = src != dst
    src, dst = src[keep], dst[keep]
    if weighted:
        w = rng.uniform(0.2, 2.0, len(src))
        return np.column_stack([src, dst, w])
    return np.column_stack([src, dst])
