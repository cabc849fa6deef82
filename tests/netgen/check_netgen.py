#!/usr/bin/env python3
"""Checks the netgen network generator through its command line.

usage: check_netgen.py PATH_TO_NETGEN

Every case runs netgen in a scratch folder and reads back the edge file and
the [NETWORK_INFO] section it printed.
"""
import collections
import os
import subprocess
import sys
import tempfile
import unittest

NETGEN = None


def run(args, cwd):
    return subprocess.run([NETGEN] + args, cwd=cwd, capture_output=True, text=True, timeout=120)


def read_edges(path):
    """List of (src, dst) or (src, dst, weight) tuples, one per line."""
    edges = []
    with open(path) as f:
        for number, line in enumerate(f, 1):
            fields = line.split()
            assert len(fields) in (2, 3), f"{path}:{number}: {line!r}"
            row = (int(fields[0]), int(fields[1]))
            if len(fields) == 3:
                row += (float(fields[2]),)
            edges.append(row)
    return edges


def parse_network_info(text):
    """The data lines of the printed section: weighted, (smallest, largest), count."""
    lines = text.splitlines()
    assert lines[0] == "[NETWORK_INFO]", text
    data = [line for line in lines[1:] if not line.startswith("#")]
    assert len(data) == 3, text
    weighted = int(data[0])
    smallest, largest = (int(x) for x in data[1].split())
    return weighted, smallest, largest, int(data[2])


class NetgenCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="netgen_test_")
        self.addCleanup(self.dir.cleanup)

    def generate(self, *args, name="net.txt"):
        """Runs netgen writing `name`; returns (edges, network info)."""
        r = run(list(args) + ["--out", name], self.dir.name)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")
        path = os.path.join(self.dir.name, name)
        edges = read_edges(path)
        info = parse_network_info(r.stdout)
        self.check_info_matches_file(info, edges)
        return edges, info

    def file_bytes(self, name):
        with open(os.path.join(self.dir.name, name), "rb") as f:
            return f.read()

    def check_info_matches_file(self, info, edges):
        weighted, smallest, largest, count = info
        ids = [e[0] for e in edges] + [e[1] for e in edges]
        self.assertEqual(count, len(edges))
        self.assertEqual((smallest, largest), (min(ids), max(ids)))
        self.assertEqual(weighted, 1 if len(edges[0]) == 3 else 0)

    def check_simple(self, edges, directed=False):
        """No self-loop and no repeated pair."""
        self.assertFalse([e for e in edges if e[0] == e[1]], "self-loops")
        keys = [(e[0], e[1]) if directed else tuple(sorted(e[:2])) for e in edges]
        repeats = [k for k, c in collections.Counter(keys).items() if c > 1]
        self.assertFalse(repeats, "repeated pairs")


class ErdosRenyi(NetgenCase):
    def test_edge_count_range_and_no_repeats(self):
        for nodes, edges in [(1000, 5000), (50, 1000), (20, 180), (20, 190), (2, 1)]:
            with self.subTest(nodes=nodes, edges=edges):
                got, info = self.generate("--model", "er", "--nodes", str(nodes), "--edges", str(edges))
                self.assertEqual(len(got), edges)
                self.assertTrue(all(0 <= v < nodes for e in got for v in e))
                self.check_simple(got)
                if edges == nodes * (nodes - 1) // 2:
                    self.assertEqual({tuple(sorted(e)) for e in got},
                                     {(u, v) for u in range(nodes) for v in range(u + 1, nodes)})

    def test_directed_pairs_are_ordered(self):
        for nodes, edges in [(30, 200), (10, 85), (10, 90)]:
            with self.subTest(nodes=nodes, edges=edges):
                got, _ = self.generate("--model", "er", "--nodes", str(nodes), "--edges", str(edges), "--directed")
                self.assertEqual(len(got), edges)
                self.check_simple(got, directed=True)
        # 90 of the 90 ordered pairs of 10 nodes: both directions of every pair.
        self.assertEqual({(e[0], e[1]) for e in got}, {(u, v) for u in range(10) for v in range(10) if u != v})

    def test_mean_degree_sets_the_edge_count(self):
        cases = [(["--mean-degree", "4"], 2000), (["--mean-degree", "3.5"], 1750),
                 (["--mean-degree", "4", "--directed"], 4000), (["--mean-degree", "0.0015"], 1)]
        for extra, expected in cases:
            with self.subTest(extra=extra):
                got, info = self.generate("--model", "er", "--nodes", "1000", *extra)
                self.assertEqual(len(got), expected)
                self.assertEqual(info[3], expected)

    def test_multigraph_allows_repeats_and_self_loops(self):
        got, _ = self.generate("--model", "er", "--nodes", "3", "--edges", "200", "--multigraph")
        self.assertEqual(len(got), 200)
        self.assertTrue(any(e[0] == e[1] for e in got))
        self.assertLess(len(set(got)), 200)
        self.assertTrue(all(0 <= v < 3 for e in got for v in e))


class BarabasiAlbert(NetgenCase):
    def test_structure_and_degree_sum(self):
        for nodes, m in [(2000, 1), (5000, 3), (6, 5)]:
            with self.subTest(nodes=nodes, m=m):
                got, _ = self.generate("--model", "ba", "--nodes", str(nodes), "--m", str(m))
                clique = m * (m + 1) // 2
                self.assertEqual(len(got), clique + (nodes - m - 1) * m)
                self.assertEqual({tuple(sorted(e)) for e in got[:clique]},
                                 {(u, v) for u in range(m + 1) for v in range(u + 1, m + 1)})
                targets = collections.defaultdict(list)
                for src, dst in got[clique:]:
                    self.assertLess(dst, src)
                    targets[src].append(dst)
                self.assertEqual(sorted(targets), list(range(m + 1, nodes)))
                self.assertTrue(all(len(t) == m and len(set(t)) == m for t in targets.values()))
                degree = collections.Counter(v for e in got for v in e)
                self.assertEqual(sum(degree.values()), 2 * len(got))
                self.assertEqual(len(degree), nodes)
                self.assertGreaterEqual(min(degree.values()), m)

    def test_attachment_prefers_high_degree(self):
        # Preferential attachment grows hubs: with 20000 nodes and m = 2 the
        # largest degree is in the hundreds; uniform attachment stays near 20.
        got, _ = self.generate("--model", "ba", "--nodes", "20000", "--m", "2")
        degree = collections.Counter(v for e in got for v in e)
        self.assertGreater(max(degree.values()), 100)


class RingLattice(NetgenCase):
    def test_exact_structure(self):
        for nodes, k in [(10, 1), (11, 3), (7, 3), (1000, 4)]:
            with self.subTest(nodes=nodes, k=k):
                got, info = self.generate("--model", "ring", "--nodes", str(nodes), "--k", str(k))
                self.assertEqual(got, [(i, (i + j) % nodes) for i in range(nodes) for j in range(1, k + 1)])
                self.check_simple(got)
                degree = collections.Counter(v for e in got for v in e)
                self.assertEqual(set(degree.values()), {2 * k})
                self.assertEqual(info[1:3], (0, nodes - 1))


class CommonOptions(NetgenCase):
    MODELS = [["--model", "er", "--nodes", "500", "--edges", "2000"],
              ["--model", "ba", "--nodes", "500", "--m", "2"],
              ["--model", "ring", "--nodes", "500", "--k", "2"]]

    def test_same_seed_same_file_other_seed_other_file(self):
        for model in self.MODELS[:2]:
            with self.subTest(model=model[1]):
                self.generate(*model, "--seed", "7", name="a.txt")
                self.generate(*model, "--seed", "7", name="b.txt")
                self.generate(*model, "--seed", "8", name="c.txt")
                self.assertEqual(self.file_bytes("a.txt"), self.file_bytes("b.txt"))
                self.assertNotEqual(self.file_bytes("a.txt"), self.file_bytes("c.txt"))

    def test_weights_are_an_extra_column_in_range(self):
        for model in self.MODELS:
            with self.subTest(model=model[1]):
                plain, _ = self.generate(*model, "--seed", "5", name="plain.txt")
                weighted, info = self.generate(*model, "--seed", "5", "--weighted",
                                               "--weight-min", "2", "--weight-max", "5", name="w.txt")
                self.assertEqual(info[0], 1)
                self.assertEqual([e[:2] for e in weighted], plain)
                self.assertTrue(all(2 < e[2] < 5 for e in weighted))
                self.assertGreater(len({e[2] for e in weighted}), len(weighted) // 2)
        default, _ = self.generate(*self.MODELS[0], "--weighted", name="d.txt")
        self.assertTrue(all(0 < e[2] < 1 for e in default))

    def test_first_id_shifts_every_id(self):
        for model in self.MODELS:
            with self.subTest(model=model[1]):
                base, _ = self.generate(*model, name="base.txt")
                shifted, info = self.generate(*model, "--first-id", "1000", name="shifted.txt")
                self.assertEqual(shifted, [(s + 1000, d + 1000) for s, d in base])
                self.assertEqual(info[1], min(min(e) for e in shifted))
        top, info = self.generate("--model", "ring", "--nodes", "5", "--k", "2", "--first-id", "4294967290")
        self.assertEqual(info[1:3], (4294967290, 4294967294))

    def test_help(self):
        r = run(["--help"], self.dir.name)
        self.assertEqual(r.returncode, 0)
        self.assertIn("usage: netgen", r.stdout)
        r = run([], self.dir.name)
        self.assertEqual(r.returncode, 1)
        self.assertIn("usage: netgen", r.stderr)
        self.assertEqual(r.stdout, "")

    def test_bad_options_fail_with_a_message(self):
        er = ["--model", "er", "--nodes", "10"]
        cases = [
            (["--nodes", "10", "--edges", "5"], "--model is required"),
            (["--model", "ws", "--nodes", "10"], "unknown model [ws]"),
            (["--model", "er", "--edges", "5"], "--nodes is required"),
            (er + ["--edges", "5", "--bogus", "1"], "unknown option [--bogus]"),
            (er + ["--edges"], "--edges needs a value"),
            (er + ["--edges", "5x"], "non-negative integer, got [5x]"),
            (er + ["--edges", "-5"], "non-negative integer, got [-5]"),
            (er + ["--edges", "99999999999999999999"], "got [99999999999999999999]"),
            (er + ["--mean-degree", "abc"], "finite number, got [abc]"),
            (er + ["--mean-degree", "-1"], "must not be negative"),
            (er, "exactly one of --edges and --mean-degree"),
            (er + ["--edges", "5", "--mean-degree", "1"], "exactly one of --edges and --mean-degree"),
            (er + ["--edges", "46"], "at most [45]"),
            (er + ["--edges", "91", "--directed"], "at most [90]"),
            (er + ["--edges", "0"], "no edge"),
            (er + ["--edges", "5", "--k", "2"], "do not apply to the er model"),
            (["--model", "er", "--nodes", "1", "--edges", "1"], "at least 2 nodes"),
            (["--model", "ba", "--nodes", "10"], "needs --m"),
            (["--model", "ba", "--nodes", "10", "--m", "0"], "at least 1"),
            (["--model", "ba", "--nodes", "3", "--m", "3"], "more nodes than --m"),
            (["--model", "ba", "--nodes", "10", "--m", "2", "--directed"], "er model only"),
            (["--model", "ring", "--nodes", "10"], "needs --k"),
            (["--model", "ring", "--nodes", "4", "--k", "2"], "more than 2*K nodes"),
            (["--model", "ring", "--nodes", "10", "--k", "1", "--edges", "3"], "do not apply to the ring model"),
            (["--model", "ring", "--nodes", "6", "--k", "1", "--first-id", "4294967290"], "exceed the largest id"),
            (["--model", "ring", "--nodes", "6", "--k", "1", "--first-id", "4294967295"], "exceed the largest id"),
            (er + ["--edges", "5", "--weight-max", "2"], "need --weighted"),
            (er + ["--edges", "5", "--weighted", "--weight-min", "3", "--weight-max", "2"], "above --weight-max"),
            (er + ["--edges", "5", "--weighted", "--weight-max", "inf"], "finite number"),
            (er + ["--edges", "5", "extra"], "unexpected argument [extra]"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = run(["--out", "bad.txt"] + args, self.dir.name)
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn("netgen: ", r.stderr)
                self.assertIn(message, r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertFalse(os.path.exists(os.path.join(self.dir.name, "bad.txt")))
        r = run(er + ["--edges", "5"], self.dir.name)
        self.assertEqual(r.returncode, 1)
        self.assertIn("--out is required", r.stderr)

    def test_unwritable_output_fails(self):
        r = run(["--model", "ring", "--nodes", "10", "--k", "1", "--out", "no/such/dir/x.txt"], self.dir.name)
        self.assertEqual(r.returncode, 1)
        self.assertIn("cannot open [no/such/dir/x.txt]", r.stderr)
        if os.access("/dev/full", os.W_OK):
            r = run(["--model", "ring", "--nodes", "10", "--k", "1", "--out", "/dev/full"], self.dir.name)
            self.assertEqual(r.returncode, 1)
            self.assertIn("failed", r.stderr)
            self.assertEqual(r.stdout, "")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    NETGEN = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
