#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets, taken from the test fixtures.

usage: fuzz/seeds.py OUT_DIR

Every configuration of tests/e2e (the case folders and the rows of its
table, written out as a run starts them), examples/ and the project root is
a seed of the configuration target as it stands. Its edge files and [NETWORK_INFO]
become seeds of the network target, and its status file seeds of the status
target, both framed as those targets read their input: a first byte of
settings, then the parts cut by "\\n%%\\n". Each file is cut to its first
4 KiB (at a line end) to keep the fuzzer's inputs short. No fixture holds a
line beyond the readers' limit of 16382 characters, so a few seeds are the
fixtures with one line stretched past it.
"""
import hashlib
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SEPARATOR = b"\n%%\n"
CUT = 4096
LONG = 16400

# The network target's settings byte.
DIRECTED, TWO_LAYERS, DESCRIBED = 1, 2, 4
# The status target's fixed networks: nodes 0..9, 1 node, nodes 5..12, 3 nodes.
STATUS_SHAPES = 4


def table_configurations(directory):
    """The rows of the end-to-end table, each written into a folder of its
    own under `directory` with its input files."""
    sys.path.insert(0, str(ROOT / "tests" / "e2e"))
    import output_test

    found = []
    for case in output_test.TABLE:
        folder = directory / case.name
        folder.mkdir()
        output_test.write_inputs(case, folder)
        if (folder / output_test.CONFIG).is_file():
            found.append(folder / output_test.CONFIG)
    return found


def configurations(scratch):
    found = sorted(ROOT.glob("tests/e2e/*/para.txt"))
    found += table_configurations(scratch)
    found += sorted(p for p in ROOT.glob("examples/*/*.txt") if p.read_bytes().startswith(b"["))
    found.append(ROOT / "para.txt")
    return [p for p in found if p.is_file()]


def sections(text):
    """Section name -> its non-comment, non-blank lines, for the first
    occurrence of each header."""
    result, current = {}, None
    for raw in text.splitlines():
        line = raw.strip()
        if line.startswith(b"["):
            current = line if line not in result else None
            if current is not None:
                result[current] = []
        elif current is not None and line and not line.startswith(b"#"):
            result[current].append(line)
    return result


def resolve(config, name):
    """A path of a configuration, as the e2e cases (from their own folder)
    or the examples (from the project root) run it; None when absent."""
    for base in (config.parent, ROOT):
        path = base / name.decode(errors="replace")
        if path.is_file():
            return path
    return None


def head(path):
    data = path.read_bytes()
    if len(data) <= CUT:
        return data
    end = data.rfind(b"\n", 0, CUT)
    return data[: end + 1] if end >= 0 else data[:CUT]


def network_seeds(config, parts):
    files = [resolve(config, name) for name in parts.get(b"[DATA_FILE]", [])][:2]
    if not files or None in files:
        return []
    edges = [head(f) for f in files]
    directed = parts.get(b"[DIRECTED]", [b"0"])[0]
    flags = (DIRECTED if directed.lstrip(b"+").isdigit() and int(directed) > 0 else 0)
    flags |= TWO_LAYERS if len(edges) == 2 else 0
    seeds = [bytes([flags]) + SEPARATOR.join(edges)]
    info = parts.get(b"[NETWORK_INFO]")
    if info:
        seeds.append(bytes([flags | DESCRIBED]) + SEPARATOR.join([b"\n".join(info)] + edges))
    return seeds


def status_seeds(config, parts):
    names = parts.get(b"[STATUS_FILE]", [])
    path = resolve(config, names[0]) if names else None
    if path is None:
        return []
    data = head(path)
    return [bytes([shape]) + data for shape in range(STATUS_SHAPES)]


def stretched(data, index, filler):
    """`data` with its line `index` made longer than a line may be."""
    lines = data.split(b"\n")
    if index >= len(lines):
        return None
    lines[index] += filler * LONG
    return b"\n".join(lines)


def long_line_seeds(seeds):
    """Three seeds of a corpus with one line over-long: the first and the
    second line padded with blanks, the second with text. They are made from
    the corpus's longest seed below 2 KiB, a fixture with some content."""
    short = [seed for seed in seeds if len(seed) < 2048]
    base = max(short, key=len) if short else b""
    made = [stretched(base, 0, b" "), stretched(base, 1, b" "), stretched(base, 1, b"x")]
    return {seed for seed in made if seed is not None}


def write(folder, seeds):
    folder.mkdir(parents=True, exist_ok=True)
    for seed in seeds:
        (folder / hashlib.sha1(seed).hexdigest()).write_bytes(seed)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip().splitlines()[2])
    out = Path(sys.argv[1])
    corpora = {"config": set(), "network": set(), "status": set()}
    with tempfile.TemporaryDirectory(prefix="seeds_") as scratch:
        for config in configurations(Path(scratch)):
            text = config.read_bytes()
            parts = sections(text)
            corpora["config"].add(text)
            corpora["network"].update(network_seeds(config, parts))
            corpora["status"].update(status_seeds(config, parts))
    for seeds in corpora.values():
        seeds |= long_line_seeds(seeds)
    for target, seeds in corpora.items():
        write(out / target, seeds)
        print(f"{target}: {len(seeds)} seeds")


if __name__ == "__main__":
    main()
