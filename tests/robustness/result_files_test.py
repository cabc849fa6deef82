#!/usr/bin/python3
"""Result files and the endings of a run, checked against the built program.

A run that is killed, interrupted or fails leaves the earlier result as it
was and no temporary beside it; a failed simulation and an interrupt end
with their own exit status, and the console shows how far the run got; an
input named as the result is refused; concurrent runs to one result each
leave a whole file; /dev/stdout stays a stream; a run that cannot fit in
physical memory is refused with the allocation's message.

usage: /usr/bin/python3 result_files_test.py PROGRAM [unittest options]
"""
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

PROGRAM = None
EARLIER = b"0.0 1.000000 2.000000\nan earlier good result\n"
EARLIER_ROUNDS = b"1 0.000000 1 2\nthe earlier rounds file\n"

# A model that fires events for as long as it is let: SIS above its
# threshold on a ring with chords, recovery 1, infection 2.
NODES = 20000


def network_lines(nodes, seed=11):
    rng = random.Random(seed)
    lines = []
    for v in range(nodes):
        lines.append("%d %d" % (v, (v + 1) % nodes))
        lines.append("%d %d" % (v, rng.randrange(nodes)))
    return "\n".join(lines) + "\n"


def config(out, rounds=1, intervals=10, max_time="1e9", max_events="1000000000", seed=5,
           status="status.txt", edges="edges.txt", comps=2, info=None, rounds_file=None):
    """A configuration text; `comps` compartments, only 0 and 1 take part."""
    nodal = "\n".join(" ".join("1" if (r == 1 and c == 0) else "0" for c in range(comps))
                      for r in range(comps))
    edged = "\n".join(" ".join("2" if (r == 0 and c == 1) else "0" for c in range(comps))
                      for r in range(comps))
    text = ("[DATA_FILE]\n%s\n[NODAL_TRAN_MATRIX]\n%s\n[EDGED_TRAN_MATRIX]\n%s\n"
            "[INDUCER_LIST]\n1\n[STATUS_BEGIN]\n0\n[DIRECTED]\n0\n[STATUS_FILE]\n%s\n"
            "[OUT_FILE]\n%s\n[MAX_TIME]\n%s\n[MAX_EVENTS]\n%s\n[SIM_ROUNDS]\n%d\n"
            "[INTERVAL_NUM]\n%d\n[RANDOM_SEED]\n%d\n"
            % (edges, nodal, edged, status, out, max_time, max_events, rounds, intervals, seed))
    if info is not None:
        text += "[NETWORK_INFO]\n%s\n" % info
    if rounds_file is not None:
        text += "[ROUNDS_FILE]\n%s\n" % rounds_file
    return text


class Case:
    """A scratch folder holding a model, run by the program from inside it."""

    def __init__(self, nodes=NODES, **options):
        self.dir = tempfile.mkdtemp(prefix="dazov_result_")
        self.nodes = nodes
        self.write("edges.txt", network_lines(nodes))
        # default status: every node susceptible but node 0
        self.write("status.txt", "default 0\n0 1\n")
        self.write("para.txt", config(**dict({"out": "out.txt"}, **options)))
        self.write("out.txt", EARLIER)
        if options.get("rounds_file"):
            self.write(options["rounds_file"], EARLIER_ROUNDS)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, text):
        with open(self.path(name), "wb") as f:
            f.write(text.encode() if isinstance(text, str) else text)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def entries(self):
        return sorted(os.listdir(self.dir))

    def start(self, *args, env=None, stdout=subprocess.PIPE, options=()):
        return subprocess.Popen([PROGRAM, *options, "para.txt"] + list(args), cwd=self.dir,
                                stdout=stdout, stderr=subprocess.PIPE, env=env)

    def run(self, *args, env=None, timeout=120, options=()):
        return subprocess.run([PROGRAM, *options, "para.txt"] + list(args), cwd=self.dir,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                              timeout=timeout)

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def read_until(stream, marker, timeout=60):
    """The console up to and including the line that holds `marker`."""
    seen = b""
    deadline = time.time() + timeout
    while marker not in seen:
        if time.time() > deadline:
            raise AssertionError("no %r on the console: %r" % (marker, seen[-400:]))
        line = stream.readline()
        if not line:
            raise AssertionError("console ended before %r: %r" % (marker, seen[-400:]))
        seen += line
    return seen


class Endings(unittest.TestCase):
    """Kill and interrupt during an event log, during a table run, and during
    a table run on four threads that also writes a rounds file (every worker
    is inside a round when the signal lands)."""

    FORMS = [
        # form, configuration, options before the configuration path
        ("event log", dict(rounds=1), ()),
        ("table", dict(rounds=1000000, intervals=10, max_time="50"), ()),
        ("rounds on four threads",
         dict(rounds=1000000, intervals=10, max_time="50", rounds_file="rounds.txt"), ("-j", "4")),
    ]
    ENDINGS = [
        # signal, expected return code, the line the run prints
        (signal.SIGINT, 130, b"interrupted by SIGINT, exit.\n"),
        (signal.SIGTERM, 143, b"interrupted by SIGTERM, exit.\n"),
        (signal.SIGKILL, -signal.SIGKILL, None),
    ]

    def test_signal_during_the_rounds(self):
        for form, config_options, options in self.FORMS:
            for sig, code, line in self.ENDINGS:
                with self.subTest(form=form, signal=sig.name):
                    case = Case(**config_options)
                    try:
                        before = case.entries()
                        proc = case.start(options=options)
                        console = read_until(proc.stdout, b"preprocess time cost")
                        time.sleep(0.3)  # well into the rounds
                        self.assertIsNone(proc.poll(), "the run ended by itself")
                        proc.send_signal(sig)
                        rest, err = proc.communicate(timeout=30)
                        console += rest
                        self.assertEqual(proc.returncode, code, console[-300:])
                        self.assertEqual(err, b"")
                        self.assertEqual(case.read("out.txt"), EARLIER)
                        if "rounds_file" in config_options:
                            self.assertEqual(case.read("rounds.txt"), EARLIER_ROUNDS)
                        self.assertEqual(case.entries(), before)
                        # The console was flushed line by line: a killed run
                        # too shows every line up to the rounds.
                        self.assertIn(b"[initial population]", console)
                        self.assertIn(b"preprocess time cost", console)
                        if line is not None:
                            self.assertTrue(console.endswith(line), console[-300:])
                            self.assertEqual(console.count(b"interrupted"), 1)
                        self.assertNotIn(b"simulation success", console)
                    finally:
                        case.remove()

    def test_second_signal_ends_at_once(self):
        """Two signals arrive together: the second does not wait for the run
        to poll, the process ends by it, and the earlier result stays."""
        case = Case()
        try:
            before = case.entries()
            proc = case.start()
            read_until(proc.stdout, b"preprocess time cost")
            os.kill(proc.pid, signal.SIGSTOP)
            proc.send_signal(signal.SIGINT)
            proc.send_signal(signal.SIGTERM)
            os.kill(proc.pid, signal.SIGCONT)
            rest, _ = proc.communicate(timeout=30)
            self.assertIn(proc.returncode, (-signal.SIGINT, -signal.SIGTERM))
            self.assertNotIn(b"interrupted", rest)
            self.assertEqual(case.read("out.txt"), EARLIER)
            self.assertEqual(case.entries(), before)
        finally:
            case.remove()

    def test_signal_while_loading(self):
        """The run is held still by SIGSTOP as soon as it announces the
        loading, and the signal is waiting for it when it goes on: the run
        ends before the rounds, with the earlier result in place. (Inputs are
        regular files, so the loading cannot be held by a pipe instead.)"""
        for sig, code, line in self.ENDINGS[:2]:
            with self.subTest(signal=sig.name):
                nodes = 400000
                case = Case(nodes=nodes, info="0\n0 %d\n%d" % (nodes - 1, 2 * nodes))
                try:
                    proc = case.start()
                    console = read_until(proc.stdout, b"Reading network...")
                    os.kill(proc.pid, signal.SIGSTOP)
                    proc.send_signal(sig)
                    os.kill(proc.pid, signal.SIGCONT)
                    rest, _ = proc.communicate(timeout=30)
                    console += rest
                    self.assertEqual(proc.returncode, code, console[-300:])
                    self.assertTrue(console.endswith(line), console[-300:])
                    self.assertNotIn(b"preprocess time cost", console)
                    self.assertEqual(case.read("out.txt"), EARLIER)
                finally:
                    case.remove()


class Failures(unittest.TestCase):

    def test_failed_simulation_keeps_the_earlier_result_and_exits_255(self):
        """[INTERVAL_NUM] 0 puts the first event of every round outside the
        table; on several threads the first round's failure ends the run in
        its turn, and neither earlier file is touched."""
        cases = [
            # form, configuration, options before the configuration path
            ("one thread", dict(rounds=3), ()),
            ("three threads with a rounds file", dict(rounds=12, rounds_file="rounds.txt"), ("-j", "3")),
        ]
        for form, config_options, options in cases:
            with self.subTest(form=form):
                case = Case(nodes=50, intervals=0, max_time="2", **config_options)
                try:
                    before = case.entries()
                    r = case.run(options=options)
                    self.assertEqual(r.returncode, 255, r.stdout[-300:])
                    self.assertTrue(r.stdout.endswith(b"fatal error, wrong interval point value[0], max[0]\n"
                                                      b"simulation error[-1]\n"), r.stdout[-200:])
                    self.assertEqual(r.stdout.count(b"fatal error"), 1, r.stdout[-300:])
                    self.assertNotIn(b"stop simulation round", r.stdout)
                    self.assertEqual(case.read("out.txt"), EARLIER)
                    if "rounds_file" in config_options:
                        self.assertEqual(case.read("rounds.txt"), EARLIER_ROUNDS)
                    self.assertEqual(case.entries(), before)
                finally:
                    case.remove()

    def test_memory_refusals(self):
        """Runs that cannot fit in the physical memory are refused before the
        memory is touched, with the allocation's message and the sizes; the
        first row is the seen case: [INTERVAL_NUM] 2^31, two rounds, four
        compartments (64 GiB)."""
        cases = [
            # (options, DAZOV_PHYSICAL_MEMORY, the allocation's message, bytes needed)
            (dict(rounds=2, intervals=2147483648, comps=4), str(16 << 30),
             b"2-D Memory allocation failure for interval table compartment[1/4], size[17179869192]\n", b"68,719,476,768"),
            (dict(rounds=2, intervals=50000000, comps=2), str(500 << 20),
             b"2-D Memory allocation failure for interval table compartment[1/2], size[400000008]\n", b"800,000,016"),
        ]
        for options, memory, message, needed in cases:
            with self.subTest(intervals=options["intervals"]):
                case = Case(nodes=50, **options)
                try:
                    env = dict(os.environ, DAZOV_PHYSICAL_MEMORY=memory)
                    r = case.run(env=env, timeout=60)
                    self.assertEqual(r.returncode, 255, r.stdout[-300:])
                    at = r.stdout.find(message)
                    self.assertGreater(at, 0, r.stdout[-300:])
                    tail = r.stdout[at + len(message):]
                    self.assertRegex(tail, rb"^not enough physical memory: \[ " + re.escape(needed) +
                                     rb" \] bytes needed, \[ [\d,]+ \] in use, \[ [\d,]+ \] available\n$")
                    self.assertEqual(case.read("out.txt"), EARLIER)
                finally:
                    case.remove()

    def test_memory_figure_only_lowers(self):
        """The same table fits when the figure allows it."""
        case = Case(nodes=50, rounds=2, intervals=1000, comps=4, max_time="10")
        try:
            r = case.run(env=dict(os.environ, DAZOV_PHYSICAL_MEMORY=str(1 << 30)))
            self.assertEqual(r.returncode, 0, r.stdout[-300:])
            self.assertEqual(len(case.read("out.txt").split(b"\n")), 1001)
        finally:
            case.remove()

    def test_an_input_named_as_a_result_is_refused(self):
        """Before anything runs, whichever of its names the result file or
        the rounds file (which replaces its target the same way) uses."""
        cases = [
            # section, path in the configuration, the input it names
            ("OUT_FILE", "para.txt", "para.txt"),
            ("OUT_FILE", "edges.txt", "edges.txt"),
            ("OUT_FILE", "status.txt", "status.txt"),
            ("OUT_FILE", "./sub/../para.txt", "para.txt"),
            ("OUT_FILE", "link.txt", "edges.txt"),
            ("OUT_FILE", "hard.txt", "status.txt"),
            ("ROUNDS_FILE", "edges.txt", "edges.txt"),
            ("ROUNDS_FILE", "hard.txt", "status.txt"),
        ]
        for section, path, input_name in cases:
            with self.subTest(section=section, path=path):
                case = Case(nodes=50)
                try:
                    os.mkdir(case.path("sub"))
                    os.symlink("edges.txt", case.path("link.txt"))
                    os.link(case.path("status.txt"), case.path("hard.txt"))
                    if section == "OUT_FILE":
                        case.write("para.txt", config(out=path))
                    else:
                        case.write("para.txt", config(out="out.txt", rounds=3, rounds_file=path))
                    inputs = {n: case.read(n) for n in ("para.txt", "edges.txt", "status.txt")}
                    r = case.run()
                    self.assertEqual(r.returncode, 255)
                    self.assertTrue(r.stdout.endswith(
                        ("[%s] [%s] names the input file [%s]; the run would replace its own input, exit.\n"
                         % (section, path, input_name)).encode()), r.stdout[-300:])
                    self.assertNotIn(b"preprocess time cost", r.stdout)
                    self.assertEqual({n: case.read(n) for n in inputs}, inputs)
                finally:
                    case.remove()


class Outputs(unittest.TestCase):

    def test_concurrent_runs_each_leave_a_whole_file(self):
        seeds = [1, 2, 3, 4]
        case = Case(max_events="300000")
        try:
            # What each run writes alone.
            alone = {}
            for s in seeds:
                case.write("para.txt", config(out="alone_%d.txt" % s, max_events="300000", seed=s))
                self.assertEqual(case.run().returncode, 0)
                alone[case.read("alone_%d.txt" % s)] = s
            before = case.entries()
            for attempt in range(3):
                procs = []
                for s in seeds:
                    name = "para_%d.txt" % s
                    case.write(name, config(out="out.txt", max_events="300000", seed=s))
                    procs.append(subprocess.Popen([PROGRAM, name], cwd=case.dir,
                                                  stdout=subprocess.DEVNULL))
                self.assertEqual([p.wait(timeout=120) for p in procs], [0] * len(seeds))
                self.assertIn(case.read("out.txt"), alone, "a mixture of runs")
                self.assertEqual(case.entries(), sorted(before + ["para_%d.txt" % s for s in seeds]))
        finally:
            case.remove()

    def test_dev_stdout_stays_a_stream(self):
        case = Case(nodes=50, max_events="40")
        try:
            case.write("para.txt", config(out="/dev/stdout", max_events="40"))
            reference = Case(nodes=50, max_events="40")
            try:
                self.assertEqual(reference.run().returncode, 0)
                log = reference.read("out.txt")
            finally:
                reference.remove()
            before = case.entries()
            # A pipe, and a regular file that the console shares: in the file
            # the console and the log both stand, nothing was replaced.
            r = case.run()
            self.assertEqual(r.returncode, 0)
            self.assertIn(log, r.stdout)
            self.assertIn(b"simulation success!", r.stdout)
            with open(case.path("console.txt"), "wb") as f:
                p = case.start(stdout=f)
                p.communicate(timeout=60)
            self.assertEqual(p.returncode, 0)
            shared = case.read("console.txt")
            self.assertIn(log, shared)
            self.assertIn(b"[initial population]", shared)
            self.assertIn(b"simulation success!", shared)
            self.assertEqual(case.entries(), sorted(before + ["console.txt"]))
        finally:
            case.remove()

    def test_the_result_replaces_the_file_a_symlink_names(self):
        case = Case(nodes=50, max_events="40")
        try:
            os.mkdir(case.path("results"))
            with open(case.path("results/real.txt"), "wb") as f:
                f.write(EARLIER)
            os.chmod(case.path("results/real.txt"), 0o640)
            os.symlink("results/real.txt", case.path("link.txt"))
            case.write("para.txt", config(out="link.txt", max_events="40"))
            r = case.run()
            self.assertEqual(r.returncode, 0)
            self.assertTrue(os.path.islink(case.path("link.txt")))
            result = case.read("results/real.txt")
            self.assertEqual(len(result.splitlines()), 40)
            self.assertEqual(os.stat(case.path("results/real.txt")).st_mode & 0o777, 0o640)
            self.assertEqual(os.listdir(case.path("results")), ["real.txt"])
        finally:
            case.remove()


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
