#!/usr/bin/python3
"""The three epidemic curves of examples/durations on one figure.

Run from the project's root after the three runs:
    ./build/dazov_nrm examples/durations/para_fixed.txt
    ./build/dazov_nrm examples/durations/para_gamma.txt
    ./build/dazov_nrm examples/durations/para_exponential.txt
    /usr/bin/python3 examples/durations/plot_curves.py out/durations.png
"""
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

LAWS = [("fixed", "fixed 1"), ("gamma", "gamma, CV 0.5"), ("exponential", "exponential")]


def table(path):
    rows = []
    with open(path) as f:
        for line in f:
            fields = line.split()
            if fields and not line.startswith("#"):
                rows.append([float(v) for v in fields])
    return rows


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "out/durations.png"
    fig, (infected, removed) = plt.subplots(1, 2, figsize=(10, 4))
    for law, label in LAWS:
        rows = table("out/durations_%s.txt" % law)
        t = [r[0] for r in rows]
        n = sum(rows[0][1:])
        infected.plot(t, [r[2] / n for r in rows], label=label)
        removed.plot(t, [r[3] / n for r in rows], label="%s: final %.1f %%" % (label, 100 * rows[-1][3] / n))
    infected.set_title("infected")
    removed.set_title("removed")
    for ax in (infected, removed):
        ax.set_xlabel("time (mean infectious period 1)")
        ax.set_ylabel("fraction of the 5000 nodes")
        ax.legend()
    fig.suptitle("SIR on ER, mean degree 6: the same mean infectious period, three laws")
    fig.tight_layout()
    fig.savefig(out, dpi=100)


if __name__ == "__main__":
    main()
