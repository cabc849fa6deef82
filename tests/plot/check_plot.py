#!/usr/bin/env python3
"""Checks tools/plot: both result file forms render to a picture that is not
blank, and files of neither form fail with a message and exit status 1.

usage: check_plot.py   (run it with a Python that has matplotlib)
"""
import os
import subprocess
import sys
import tempfile
import types
import unittest
import xml.etree.ElementTree as ElementTree

# Loading tools/plot as a module must not leave a cache in the source tree.
sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
PLOT = os.path.join(HERE, "..", "..", "tools", "plot")
# matplotlib's first three line colours, one per compartment of the fixtures.
SERIES_COLOURS = ["#1f77b4", "#ff7f0e", "#2ca02c"]


def load_plot_module():
    # tools/plot has no .py suffix, so it is compiled and run into a fresh
    # module by hand instead of being imported.
    module = types.ModuleType("dazov_plot")
    module.__file__ = PLOT
    with open(PLOT, encoding="utf-8") as f:
        exec(compile(f.read(), PLOT, "exec"), module.__dict__)
    return module


plot = load_plot_module()


def run_plot(*args, interpreter=sys.executable, flags=()):
    return subprocess.run([interpreter, *flags, PLOT, *args], capture_output=True, text=True, timeout=120)


def fixture(name):
    return os.path.join(HERE, name)


class Loading(unittest.TestCase):
    def test_averaged_table(self):
        kind, times, rows, names = plot.load(fixture("table.txt"))
        self.assertEqual(kind, "table")
        self.assertEqual(times, [0.0, 0.25, 0.5, 0.75, 1.0])
        self.assertEqual(rows[0], [95.0, 5.0, 0.0])
        self.assertEqual(rows[-1], [62.0, 19.0, 19.0])
        self.assertEqual(len(names), 3)

    def test_event_log_gains_the_state_before_the_first_event(self):
        # Compartment ids start at 1 in the fixture; the first event moved a
        # node from 1 to 2, so at time 0 the populations were 4 1 0.
        for name in ("events.txt", "events_plain.txt"):
            with self.subTest(name=name):
                kind, times, rows, names = plot.load(fixture(name))
                self.assertEqual(kind, "events")
                self.assertEqual(times, [0.0, 0.102345, 0.25011, 0.4, 0.9, 1.3])
                self.assertEqual(rows[0], [4, 1, 0])
                self.assertEqual(rows[1], [3, 2, 0])
                self.assertEqual(rows[-1], [2, 0, 3])
                self.assertEqual(names, ["compartment 1", "compartment 2", "compartment 3"])

    def test_moved_nodes_are_lines_of_the_log(self):
        # Two nodes moved from 1 to 3 at time 0.5: their lines end in "move"
        # instead of the annotation, and their populations count.
        kind, times, rows, names = plot.load(fixture("events_moves.txt"))
        self.assertEqual(kind, "events")
        self.assertEqual(times, [0.0, 0.102345, 0.5, 0.5, 0.9])
        self.assertEqual(rows, [[4, 1, 0], [3, 2, 0], [2, 2, 1], [1, 2, 2], [1, 1, 3]])
        self.assertEqual(names, ["compartment 1", "compartment 2", "compartment 3"])
        with tempfile.TemporaryDirectory() as d:
            # A log that starts with a move (a seeding) and has no annotation.
            path = os.path.join(d, "seeded.txt")
            with open(path, "w") as f:
                f.write("2.000000 0.000000 4 0 1 4 1 move\n2.500000 2.000000 3 0 1 3 2\n")
            _, times, rows, _ = plot.load(path)
        self.assertEqual((times, rows), ([0.0, 2.0, 2.5], [[5, 0], [4, 1], [3, 2]]))

    def test_schedule_times_from_a_configuration(self):
        self.assertEqual(plot.read_schedule(fixture("schedule_para.txt")),
                         [(0.5, "move"), (0.7, "scale"), (0.7, "nodal"), (12.0, "scale")])

    def test_single_event_line_is_kept_as_is(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "one.txt")
            with open(path, "w") as f:
                f.write("0.500000 1.000000 7 0 1 9 1\n")
            kind, times, rows, _ = plot.load(path)
        self.assertEqual((kind, times, rows), ("events", [0.5], [[9, 1]]))


class Rendering(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="plot_test_")
        self.addCleanup(self.dir.cleanup)

    def out(self, name):
        return os.path.join(self.dir.name, name)

    def check_png(self, path):
        import matplotlib.image
        import numpy
        pixels = matplotlib.image.imread(path)
        rgb = (pixels[:, :, :3] * 255).round().astype(int).reshape(-1, 3)
        self.assertGreater(len(numpy.unique(rgb, axis=0)), 1, "the picture is blank")
        for colour in SERIES_COLOURS:
            want = numpy.array([int(colour[i:i + 2], 16) for i in (1, 3, 5)])
            near = numpy.count_nonzero(numpy.abs(rgb - want).max(axis=1) <= 8)
            self.assertGreater(near, 100, f"no curve drawn in {colour}")

    def check_svg(self, path):
        with open(path) as f:
            text = f.read()
        root = ElementTree.fromstring(text)
        self.assertTrue(root.tag.endswith("svg"))
        for colour in SERIES_COLOURS:
            self.assertIn(f"stroke: {colour}", text, f"no curve drawn in {colour}")

    def test_both_forms_render(self):
        cases = [
            ("table.txt", "table.png", []),
            ("table.txt", "table.svg", ["--names", "S,I,R", "--title", "Mean of 10 rounds"]),
            ("events.txt", "events.png", ["--step"]),
            ("events.txt", "events.svg", ["--names", "S, I, R"]),
            ("events_plain.txt", "plain.PNG", ["--step", "--title", "one round"]),
        ]
        for source, target, extra in cases:
            with self.subTest(source=source, target=target):
                r = run_plot(fixture(source), self.out(target), *extra)
                self.assertEqual(r.returncode, 0, r.stderr)
                if target.lower().endswith(".png"):
                    with open(self.out(target), "rb") as f:
                        self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
                    self.check_png(self.out(target))
                else:
                    self.check_svg(self.out(target))

    def test_schedule_draws_one_line_per_action_time(self):
        # The marks are dotted lines in the grey of the labels; the actions
        # at 0.5 and 0.7 fall within the log, the one at 12 beyond it.
        marks = []
        for extra in ([], ["--schedule", fixture("schedule_para.txt")]):
            r = run_plot(fixture("events_moves.txt"), self.out("marks.svg"), *extra)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.check_svg(self.out("marks.svg"))
            with open(self.out("marks.svg")) as f:
                root = ElementTree.fromstring(f.read())
            marks.append(sum(1 for e in root.iter() if "stroke: #595959" in e.get("style", "")
                             and "stroke-dasharray" in e.get("style", "")))
        # The lines themselves and the legend's sample of one.
        self.assertEqual(marks, [0, 3])

    def test_runs_through_its_own_shebang(self):
        r = subprocess.run([PLOT, fixture("table.txt"), self.out("direct.png")],
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.check_png(self.out("direct.png"))

    def test_bad_input_fails_with_a_message(self):
        bad_files = [
            ("empty.txt", "", "is empty"),
            ("blank.txt", "\n\n  \n", "is empty"),
            ("words.txt", "hello world\n", "neither an averaged table nor an event log"),
            ("short_event.txt", "0.100000 1.000000 3 1 2\n", "at least one population"),
            ("ragged_events.txt", "0.1 1.0 3 1 2 3 2\n0.2 1.0 3 2 1 3\n", "line 2: 6 fields where line 1 has 7"),
            ("float_population.txt", "0.1 1.0 3 1 2 3.5 2\n", "population [3.5] is not an integer"),
            ("bad_annotation.txt", "0.1 1.0 3 1 2 3 2 [],[1]\n0.2 1.0 3 1 2 3 2 oops\n", "line 2: expected 7 numbers and an annotation"),
            ("ragged_table.txt", "0.0 5.000000 5.000000\n0.5 4.0 6.0 1.0 ", "as an averaged table: line 2: 4 fields"),
            ("table_text.txt", "0.0 5.000000 5.000000\n0.5 x 6.0 ", "population [x] is not a number"),
            ("backwards.txt", "0.5 1.0 3 1 2 3 2\n0.2 1.0 3 2 1 4 1\n", "line 2: time 0.2 is earlier"),
            ("short_move.txt", "0.1 1.0 3 1 2 3 2\n0.2 1.0 3 2 1 4 move\n",
             "line 2: 6 fields before \"move\" where an event line has 7"),
            ("blank_line.txt", "0.1 1.0 3 1 2 3 2\n\n0.2 1.0 3 2 1 4 1\n", "line 2 is blank"),
            ("binary.bin", "\xff\xfe\x00garbage", "is not a text file"),
        ]
        for name, content, message in bad_files:
            with self.subTest(name=name):
                path = self.out(name)
                with open(path, "wb") as f:
                    f.write(content.encode("latin-1"))
                r = run_plot(path, self.out("never.png"))
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertTrue(r.stderr.startswith("plot: "), r.stderr)
                self.assertIn(message, r.stderr)
                self.assertFalse(os.path.exists(self.out("never.png")))

    def test_bad_options_fail_with_a_message(self):
        cases = [
            ([fixture("table.txt"), self.out("x.jpg")], "must end in .png or .svg"),
            ([fixture("table.txt"), self.out("x.png"), "--step"], "--step applies to an event log"),
            ([fixture("table.txt"), self.out("x.png"), "--names", "S,I"], "must give 3 non-empty names"),
            ([fixture("events.txt"), self.out("x.png"), "--names", "S,,R"], "must give 3 non-empty names"),
            ([fixture("missing.txt"), self.out("x.png")], "cannot read"),
            ([fixture("table.txt")], "the following arguments are required"),
            ([fixture("table.txt"), self.out("x.png"), "--colour", "red"], "unrecognized arguments"),
            ([fixture("table.txt"), os.path.join(self.dir.name, "no", "dir", "x.png")], "cannot write"),
            ([fixture("table.txt"), self.out("x.png"), "--schedule", fixture("missing.txt")], "cannot read"),
            ([fixture("table.txt"), self.out("x.png"), "--schedule", fixture("table.txt")],
             "has no [SCHEDULE] section"),
        ]
        for args, message in cases:
            with self.subTest(args=args[1:]):
                r = run_plot(*args)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(message, r.stderr)

    def test_missing_matplotlib_names_the_packages(self):
        # Without its site directories the Debian interpreter finds no
        # matplotlib, and the script says what to install.
        if not os.path.exists("/usr/bin/python3"):
            self.skipTest("no /usr/bin/python3")
        r = run_plot(fixture("table.txt"), self.out("x.png"), interpreter="/usr/bin/python3", flags=["-S"])
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("python3-matplotlib and python3-numpy", r.stderr)
        self.assertFalse(os.path.exists(self.out("x.png")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
