#!/usr/bin/env python3
"""Checks tools/plot: every result file form renders to a picture that is not
blank, the band of a rounds file is numpy's quantiles of its rounds, the
rounds file the program writes is read and its mean is the program's own
averaged table, and bad files and options fail with a message and exit
status 1.

usage: check_plot.py [PROGRAM]   (run it with a Python that has matplotlib;
       PROGRAM is the built dazov_nrm, without it the run against the
       program is skipped)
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
PROGRAM = None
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


# Five rounds of three compartments at the times 0, 0.5 and 1, written with
# the several spellings of a time that the reader must take as one grid.
ROUND_TIMES = [("0.0", "0.500000", "1.000000"), ("0.000000", "0.5", "1"),
               ("0", "5e-1", "1.0"), ("0.000000", "0.500000", "1.000000"),
               ("0.000000", "0.500000", "1.000000")]
ROUND_VALUES = [
    [[95, 5, 0], [60, 30, 10], [40, 20, 40]],
    [[95, 5, 0], [95, 5, 0], [95, 0, 5]],
    [[95, 5, 0], [70, 20, 10], [55, 25, 20]],
    [[95, 5, 0], [90, 5, 5], [85, 10, 5]],
    [[95, 5, 0], [80, 15, 5], [70, 10, 20]],
]


def rounds_text(values=ROUND_VALUES, times=ROUND_TIMES):
    return "".join(f"{r} {t} " + " ".join(map(str, row)) + "\n"
                   for r, (rows, ts) in enumerate(zip(values, times), 1) for t, row in zip(ts, rows))


def write(path, text):
    with open(path, "w") as f:
        f.write(text)
    return path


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

    def test_rounds_file(self):
        with tempfile.TemporaryDirectory() as d:
            kind, times, rounds, names = plot.load(write(os.path.join(d, "rounds.txt"), rounds_text()))
        self.assertEqual(kind, "rounds")
        self.assertEqual(times, [0.0, 0.5, 1.0])
        self.assertEqual([list(r) for r in rounds], [sum(rows, []) for rows in ROUND_VALUES])
        self.assertEqual(names, ["compartment 1", "compartment 2", "compartment 3"])

    def test_whole_first_time_without_a_zero_rate_stays_an_event_log(self):
        # Only a first line "1 0 ..." opens a rounds file; an event always
        # fires at a positive total rate.
        with tempfile.TemporaryDirectory() as d:
            kind, _, rows, _ = plot.load(write(os.path.join(d, "one.txt"), "1 1.0 3 1 2 3 2\n"))
        self.assertEqual((kind, rows), ("events", [[3, 2]]))

    def test_single_event_line_is_kept_as_is(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "one.txt")
            with open(path, "w") as f:
                f.write("0.500000 1.000000 7 0 1 9 1\n")
            kind, times, rows, _ = plot.load(path)
        self.assertEqual((kind, times, rows), ("events", [0.5], [[9, 1]]))


class Band(unittest.TestCase):
    """The curves drawn for a rounds file, read back from the figure."""

    def figure_of(self, *options):
        import matplotlib.pyplot
        with tempfile.TemporaryDirectory() as d:
            path = write(os.path.join(d, "rounds.txt"), rounds_text())
            args = plot.parse_args([path, os.path.join(d, "never.png"), *options])
            _, figure = plot.build_figure(args, *plot.read_result(args))
        self.addCleanup(matplotlib.pyplot.close, figure)
        return figure.axes[0]

    @staticmethod
    def band_edges(collection, times):
        # fill_between outlines the band through both ends at every time.
        vertices = collection.get_paths()[0].vertices
        edges = []
        for t in times:
            ys = vertices[vertices[:, 0] == t][:, 1]
            edges.append((ys.min(), ys.max()))
        return edges

    def test_band_and_median_are_numpys_quantiles(self):
        import numpy
        values = numpy.array(ROUND_VALUES, dtype=float)
        times = [0.0, 0.5, 1.0]
        for band, lower, upper in ((90, 5, 95), (50, 25, 75), (33.3, 33.35, 66.65), (99.5, 0.25, 99.75)):
            with self.subTest(band=band):
                axes = self.figure_of("--band", str(band), "--names", "S,I,R")
                medians = [line for line in axes.lines if line.get_linestyle() == "-"]
                self.assertEqual([line.get_label() for line in medians], ["S", "I", "R"])
                self.assertEqual(len(axes.lines), 3, "no mean is drawn unless asked")
                self.assertEqual(len(axes.collections), 3)
                for c in range(3):
                    self.assertEqual(list(medians[c].get_xdata()), times)
                    numpy.testing.assert_array_equal(medians[c].get_ydata(), numpy.median(values[:, :, c], axis=0))
                    edges = self.band_edges(axes.collections[c], times)
                    for k in range(3):
                        want = numpy.quantile(values[:, k, c], [lower / 100, upper / 100])
                        numpy.testing.assert_allclose(edges[k], want, rtol=1e-12, atol=1e-12)
                title = axes.get_legend().get_title().get_text()
                self.assertEqual(title, f"median and {lower:g}\u2013{upper:g} % quantiles of 5 rounds")

    def test_default_band_by_hand(self):
        # S at time 0.5 over the rounds: 60 70 80 90 95. The 5 % quantile lies
        # a fifth of the way from 60 to 70, the 95 % one four fifths of the
        # way from 90 to 95.
        axes = self.figure_of()
        self.assertEqual(self.band_edges(axes.collections[0], [0.5]), [(62.0, 94.0)])
        self.assertEqual(axes.lines[0].get_ydata()[1], 80.0)
        self.assertIn("5\u201395 %", axes.get_legend().get_title().get_text())

    def test_mean_beside_the_band(self):
        import numpy
        axes = self.figure_of("--mean", "--band", "80")
        means = [line for line in axes.lines if line.get_linestyle() == "--"]
        self.assertEqual([line.get_label() for line in means],
                         ["compartment 1 mean", "compartment 2 mean", "compartment 3 mean"])
        for c, line in enumerate(means):
            numpy.testing.assert_allclose(line.get_ydata(), numpy.array(ROUND_VALUES, dtype=float)[:, :, c].mean(axis=0))
            # Each compartment keeps one colour for its median, band and mean.
            self.assertEqual(line.get_color(), axes.lines[2 * c].get_color())

    def test_one_round_is_its_own_band(self):
        with tempfile.TemporaryDirectory() as d:
            path = write(os.path.join(d, "one.txt"), rounds_text(ROUND_VALUES[:1], ROUND_TIMES[:1]))
            args = plot.parse_args([path, os.path.join(d, "never.png")])
            _, figure = plot.build_figure(args, *plot.read_result(args))
        import matplotlib.pyplot
        self.addCleanup(matplotlib.pyplot.close, figure)
        axes = figure.axes[0]
        self.assertEqual(self.band_edges(axes.collections[1], [0.0, 0.5, 1.0]), [(5, 5), (30, 30), (20, 20)])
        self.assertTrue(axes.get_legend().get_title().get_text().endswith("of 1 round"))


class Rendering(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="plot_test_")
        self.addCleanup(self.dir.cleanup)
        self.rounds = write(self.out("rounds.txt"), rounds_text())

    def out(self, name):
        return os.path.join(self.dir.name, name)

    @staticmethod
    def take(path):
        # Removes a picture a failing case wrote, so that it fails alone.
        made = os.path.exists(path)
        if made:
            os.remove(path)
        return made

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
            (self.rounds, "rounds.png", []),
            (self.rounds, "rounds.svg", ["--band", "1e1", "--mean", "--names", "S,I,R"]),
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
            # Rounds files, and files that mix a rounds file with other forms.
            ("rounds_no_population.txt", "1 0.000000\n", "rounds file: line 1: 2 fields"),
            ("rounds_blank_line.txt", "1 0.0 9 1\n\n1 0.5 8 2\n\n", "rounds file: line 2 is blank"),
            ("rounds_ragged.txt", "1 0.0 9 1\n1 0.5 8 2\n2 0.0 9 1 0\n", "rounds file: line 3: 5 fields where line 1 has 4"),
            ("rounds_word.txt", "1 0.0 9 1\n1 ten 8 2\n", "rounds file: line 2: time [ten] is not a number"),
            ("rounds_nan.txt", "1 0.0 9 1\n1 0.5 nan 2\n", "rounds file: line 2: population [nan] is not a finite number"),
            ("rounds_first_is_2.txt", "2 0.0 9 1\n", "rounds file: line 1: the first round is 2"),
            ("rounds_gap.txt", "1 0.0 9 1\n3 0.0 9 1\n", "rounds file: line 2: round 3 follows round 1"),
            ("rounds_back.txt", "1 0.0 9 1\n2 0.0 9 1\n1 0.0 9 1\n", "rounds file: line 3: round 1 follows round 2"),
            ("rounds_grid.txt", "1 0.0 9 1\n1 0.5 8 2\n2 0.0 9 1\n2 0.6 8 2\n",
             "rounds file: line 4: time point 2 of round 2 is [0.6] where round 1 has [0.5]"),
            ("rounds_short.txt", "1 0.0 9 1\n1 0.5 8 2\n2 0.0 9 1\n3 0.0 9 1\n3 0.5 8 2\n",
             "rounds file: line 4: round 3 starts after 1 time point of round 2; round 1 has 2"),
            ("rounds_short_last.txt", "1 0.0 9 1\n1 0.5 8 2\n2 0.0 9 1\n",
             "rounds file: line 3: round 2 ends after 1 time point; round 1 has 2"),
            ("rounds_long.txt", "1 0.0 9 1\n2 0.0 9 1\n2 0.5 8 2\n",
             "rounds file: line 3: round 2 has more time points than round 1, which has 1"),
            ("rounds_backwards.txt", "1 0.0 9 1\n1 0.5 8 2\n1 0.25 7 3\n", "rounds file: line 3: time 0.25 is earlier"),
            ("rounds_late_start.txt", "1 5.0 9 1\n", "neither a rounds file nor an event log (as a rounds file: "
             "line 1: a rounds file starts with round 1 at time 0"),
            ("rounds_then_table.txt", "1 0.0 95 5 0\n0.500000 90.0 8.0 2.0 \n", "rounds file: line 2: 4 fields where line 1 has 5"),
            ("rounds_then_events.txt", "1 0.0 95 5 0 0\n0.102345 1.500000 3 1 2 9\n",
             "rounds file: line 2: round [0.102345] is not a whole number"),
            ("table_then_rounds.txt", "0.0 95.000000 5.000000\n1 0.000000 95 5\n",
             "as an averaged table: line 2: 4 fields where line 1 has 3"),
        ]
        for name, content, message in bad_files:
            with self.subTest(name=name):
                path = self.out(name)
                with open(path, "wb") as f:
                    f.write(content.encode("latin-1"))
                r = run_plot(path, self.out("never.png"))
                self.assertFalse(self.take(self.out("never.png")), "a picture was written")
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertTrue(r.stderr.startswith("plot: "), r.stderr)
                self.assertIn(f"[{path}]", r.stderr)
                self.assertIn(message, r.stderr)
                self.assertNotIn("Traceback", r.stderr)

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
            ([self.rounds, self.out("x.png"), "--step"], "--step applies to an event log; [" + self.rounds + "] is a rounds file"),
            ([fixture("table.txt"), self.out("x.png"), "--band", "80"], "--band applies to a rounds file"),
            ([fixture("events.txt"), self.out("x.png"), "--mean"], "--mean applies to a rounds file; ["
             + fixture("events.txt") + "] is an event log"),
            ([self.rounds, self.out("x.png"), "--names", "S,I"], "must give 3 non-empty names"),
            ([self.rounds, self.out("x.png"), "--band"], "expected one argument"),
            ([fixture("table.txt"), self.out("x.png"), "--schedule", fixture("missing.txt")], "cannot read"),
            ([fixture("table.txt"), self.out("x.png"), "--schedule", fixture("table.txt")],
             "has no [SCHEDULE] section"),
        ]
        # A band must leave rounds outside it and inside it.
        for band in ("0", "100", "-5", "150", "abc", "nan", "inf", ""):
            cases.append(([self.rounds, self.out("x.png"), f"--band={band}"],
                          f"--band must be a percentage above 0 and below 100 (90 draws the 5 % to 95 % band), got [{band}]"))
        for args, message in cases:
            with self.subTest(args=args[1:]):
                r = run_plot(*args)
                self.assertFalse(self.take(self.out("x.png")), "a picture was written")
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertNotIn("Traceback", r.stderr)

    def test_missing_matplotlib_names_the_packages(self):
        # Without its site directories the Debian interpreter finds no
        # matplotlib, and the script says what to install.
        if not os.path.exists("/usr/bin/python3"):
            self.skipTest("no /usr/bin/python3")
        r = run_plot(fixture("table.txt"), self.out("x.png"), interpreter="/usr/bin/python3", flags=["-S"])
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("python3-matplotlib and python3-numpy", r.stderr)
        self.assertFalse(os.path.exists(self.out("x.png")))


class ProgramsRoundsFile(unittest.TestCase):
    """tools/plot draws the rounds file of a real run, and its mean curves
    are the averaged table that the same run wrote."""

    # SIR on a ring of 300 nodes with one chord per node, three infected at
    # the start; several rounds on several threads, seeded.
    CONFIG = ("[DATA_FILE]\nedges.txt\n[NODAL_TRAN_MATRIX]\n0 0 0\n0 0 1\n0 0 0\n"
              "[EDGED_TRAN_MATRIX]\n0 0.8 0\n0 0 0\n0 0 0\n[INDUCER_LIST]\n1\n[STATUS_BEGIN]\n0\n"
              "[DIRECTED]\n0\n[STATUS_FILE]\nstatus.txt\n[OUT_FILE]\ntable.txt\n"
              "[ROUNDS_FILE]\nrounds.txt\n[MAX_TIME]\n8\n[MAX_EVENTS]\n1000000\n"
              "[SIM_ROUNDS]\n24\n[INTERVAL_NUM]\n16\n[RANDOM_SEED]\n7\n")

    def setUp(self):
        if PROGRAM is None:
            self.skipTest("no program given")
        self.dir = tempfile.TemporaryDirectory(prefix="plot_program_")
        self.addCleanup(self.dir.cleanup)
        nodes = 300
        edges = [f"{v} {(v + 1) % nodes}\n{v} {(v * 7 + 3) % nodes}\n" for v in range(nodes)]
        write(self.path("edges.txt"), "".join(edges))
        write(self.path("status.txt"), "default 0\n0 1\n100 1\n200 1\n")
        write(self.path("para.txt"), self.CONFIG)
        r = subprocess.run([PROGRAM, "-j", "3", "para.txt"], cwd=self.dir.name,
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout[-500:])

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def test_mean_of_the_rounds_is_the_table(self):
        import matplotlib.pyplot
        with open(self.path("table.txt")) as f:
            table = [line.split() for line in f.read().splitlines()]
        self.assertEqual(len(table), 17)
        kind, times, rounds, names = plot.load(self.path("rounds.txt"))
        self.assertEqual((kind, len(rounds), len(names)), ("rounds", 24, 3))
        self.assertEqual(times, [float(row[0]) for row in table])
        args = plot.parse_args([self.path("rounds.txt"), self.path("never.png"),
                                "--band", "90", "--mean", "--names", "S,I,R"])
        _, figure = plot.build_figure(args, *plot.read_result(args))
        self.addCleanup(matplotlib.pyplot.close, figure)
        means = [line for line in figure.axes[0].lines if line.get_linestyle() == "--"]
        self.assertEqual([line.get_label() for line in means], ["S mean", "I mean", "R mean"])
        for c, line in enumerate(means):
            with self.subTest(compartment=names[c]):
                self.assertEqual(list(line.get_xdata()), times)
                self.assertEqual([f"{y:.6f}" for y in line.get_ydata()], [row[1 + c] for row in table])
        # The epidemic moves: the table is not flat, so equal curves mean something.
        self.assertNotEqual(table[0][1:], table[-1][1:])

    def test_draws_it(self):
        out = self.path("band.png")
        r = run_plot(self.path("rounds.txt"), out, "--band", "90", "--mean")
        self.assertEqual(r.returncode, 0, r.stderr)
        Rendering.check_png(self, out)


FLOWS = ("#time 0->1 1->2 move:0->2\n"
         "0.500000 3.000000 0.500000 0.000000\n"
         "1.000000 5.250000 1.750000 2.000000\n"
         "1.500000 1.000000 2.500000 0.000000\n")
SUMMARY = ("#round end_time end events final_0 final_1 final_2 peak_0 peak_1 peak_2 "
           "peak_time_0 peak_time_1 peak_time_2\n"
           "1 2.000000 max_time 9 4 1 5 10 3 5 0.000000 0.700000 1.900000\n"
           "2 0.400000 no_event 1 9 0 1 10 1 1 0.000000 0.000000 0.400000\n"
           "3 2.000000 max_time 12 2 0 8 10 4 8 0.000000 1.100000 2.000000\n"
           "4 1.300000 no_event 7 4 0 6 10 2 6 0.000000 0.300000 1.300000\n")


class Measures(unittest.TestCase):
    """The flow file drawn as bars per interval, the summary file as the
    histogram of a final population; read back from the figures."""

    def figure_of(self, name, text, *options):
        import matplotlib.pyplot
        with tempfile.TemporaryDirectory() as d:
            path = write(os.path.join(d, name), text)
            args = plot.parse_args([path, os.path.join(d, "never.png"), *options])
            _, figure = plot.build_figure(args, *plot.read_result(args))
        self.addCleanup(matplotlib.pyplot.close, figure)
        return figure

    def bars(self, axes):
        return {c.get_label(): [(round(p.get_x(), 6), round(p.get_width(), 6), p.get_height()) for p in c]
                for c in axes.containers}

    def test_flows_are_bars_across_each_interval(self):
        figure = self.figure_of("flows.txt", FLOWS, "--names", "S,I,R", "--flows", "S->I,move:S->R")
        bars = self.bars(figure.axes[0])
        # Two columns share each interval of 0.5, each half of it.
        self.assertEqual(bars["S \u2192 I"], [(0.0, 0.25, 3.0), (0.5, 0.25, 5.25), (1.0, 0.25, 1.0)])
        self.assertEqual(bars["moved S \u2192 R"], [(0.25, 0.25, 0.0), (0.75, 0.25, 2.0), (1.25, 0.25, 0.0)])

    def test_flows_by_default_every_event_column_by_id(self):
        bars = self.bars(self.figure_of("flows.txt", FLOWS).axes[0])
        self.assertEqual(sorted(bars), ["0 \u2192 1", "1 \u2192 2"])
        self.assertEqual([h for _, _, h in bars["1 \u2192 2"]], [0.5, 1.75, 2.5])

    def test_prevalence_above_the_bars(self):
        # The fixture table's intervals: 0.25 each up to 1.
        quarters = "#time 0->1 1->2\n" + "".join(f"{t:.6f} 2.0 1.0\n" for t in (0.25, 0.5, 0.75, 1.0))
        figure = self.figure_of("flows.txt", quarters, "--prevalence", fixture("table.txt"), "--names", "S,I,R")
        curves, bars = figure.axes
        self.assertEqual([line.get_label() for line in curves.lines], ["S", "I", "R"])
        self.assertEqual(list(curves.lines[0].get_xdata()), [0.0, 0.25, 0.5, 0.75, 1.0])
        self.assertEqual(len(bars.containers), 2)

    def test_final_size_histogram(self):
        import numpy
        figure = self.figure_of("summary.txt", SUMMARY, "--names", "S,I,R", "--final", "R")
        patches = figure.axes[0].patches
        heights = [p.get_height() for p in patches]
        self.assertEqual(sum(heights), 4)
        edges = [p.get_x() for p in patches] + [patches[-1].get_x() + patches[-1].get_width()]
        counts, _ = numpy.histogram([5, 1, 8, 6], bins=edges)
        self.assertEqual(heights, list(counts))
        self.assertIn("R", figure.axes[0].get_xlabel())

    def test_wrong_column_or_kind_fails_with_a_message(self):
        with tempfile.TemporaryDirectory() as d:
            flows = write(os.path.join(d, "flows.txt"), FLOWS)
            summary = write(os.path.join(d, "summary.txt"), SUMMARY)
            out = os.path.join(d, "out.png")
            cases = [
                ([flows, out, "--flows", "2->0"], "--flows: [2->0] (2->0) is not a column of"),
                ([flows, out, "--flows", "S->I"], "compartment [S] is neither an id nor one of --names"),
                ([flows, out, "--final", "1"], "--final applies to a summary file"),
                ([summary, out], "is a summary file: give --final COMPARTMENT"),
                ([summary, out, "--final", "7"], "--final: [7] is no compartment of"),
                ([fixture("table.txt"), out, "--flows", "0->1"], "--flows applies to a flow file"),
                ([flows, out, "--prevalence", fixture("events.txt")], "is an event log, not an averaged table"),
            ]
            for argv, message in cases:
                with self.subTest(argv=argv[2:]):
                    r = run_plot(*argv)
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertIn(message, r.stderr)
                    self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
