#!/usr/bin/env python3
"""docs/python_sir_band.png is what the code of docs/python.md draws today.

    python_picture_test.py SOURCE_DIR

The picture, drawn by examples/python/sir_band.py, holds the curves it
shows in its PNG description: one row per time with the mean and the 5 % and
95 % quantiles of the infected. The test runs the code block of
docs/python.md that draws the picture, as written, in a scratch folder, and
compares its res.times, res.mean[:, 1], low and high with those rows. A
seeded output that changes, or a documented example that drifts from the
script, fails here; redraw the picture then with

    PYTHONPATH=build/python /usr/bin/python3 examples/python/sir_band.py --out out
    cp out/sir_band.png docs/python_sir_band.png
"""
import os
import re
import struct
import sys
import tempfile
import zlib

import matplotlib

matplotlib.use("Agg")
import numpy as np  # noqa: E402

PICTURE = "docs/python_sir_band.png"
# The rows hold six decimals.
TOLERANCE = 1e-6


def png_text(path, keyword):
    """The text of a tEXt, zTXt or iTXt chunk of a PNG file, or None."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit("%s is not a PNG file" % path)
    at = 8
    while at + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        at += 12 + length
        name, _, rest = body.partition(b"\0")
        if name.decode("latin-1") != keyword:
            continue
        if kind == b"tEXt":
            return rest.decode("latin-1")
        if kind == b"zTXt":
            return zlib.decompress(rest[1:]).decode("latin-1")
        if kind == b"iTXt":
            compressed, text = rest[0], rest[2:].split(b"\0", 2)[2]
            return (zlib.decompress(text) if compressed else text).decode("utf-8")
    return None


def documented_block(markdown):
    """The python block of docs/python.md that saves the band picture."""
    blocks = re.findall(r"^```python\n(.*?)^```", markdown, re.S | re.M)
    drawing = [block for block in blocks if "savefig" in block and "percentile" in block]
    if len(drawing) != 1:
        sys.exit("docs/python.md: %d python blocks draw the band picture, expected 1" % len(drawing))
    return drawing[0]


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    source = os.path.abspath(sys.argv[1])
    stored = png_text(os.path.join(source, PICTURE), "Description")
    if stored is None:
        sys.exit("FAIL: %s holds no description of its curves; redraw it (see this script's help)" % PICTURE)
    rows = np.array([[float(x) for x in line.split()] for line in stored.splitlines()[1:]])
    with open(os.path.join(source, "docs", "python.md"), encoding="utf-8") as f:
        code = documented_block(f.read())
    namespace = {}
    with tempfile.TemporaryDirectory(prefix="dazov-picture-") as tmp:
        os.chdir(tmp)
        exec(compile(code, "docs/python.md", "exec"), namespace)
    res, low, high = namespace["res"], namespace["low"], namespace["high"]
    drawn = np.column_stack([res.times, res.mean[:, 1], low, high])
    if drawn.shape != rows.shape:
        sys.exit("FAIL: the documented code draws %d times, the picture %d" % (len(drawn), len(rows)))
    worst = np.abs(drawn - rows).max(axis=0)
    names = ("time", "mean", "5 %", "95 %")
    if (worst > TOLERANCE).any():
        for i in np.flatnonzero((np.abs(drawn - rows) > TOLERANCE).any(axis=1))[:5]:
            print("t = %g: documented code %s, picture %s" % (rows[i, 0], drawn[i, 1:], rows[i, 1:]))
        sys.exit("FAIL: %s is not what docs/python.md draws (largest differences: %s); redraw it" %
                 (PICTURE, ", ".join("%s %g" % pair for pair in zip(names, worst))))
    peak = int(rows[:, 1].argmax())
    print("%d times agree; peak of the mean %.1f at t = %.2f, band %.0f .. %.0f" %
          (len(rows), rows[peak, 1], rows[peak, 0], rows[peak, 2], rows[peak, 3]))


if __name__ == "__main__":
    main()
