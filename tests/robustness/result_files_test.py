#!/usr/bin/python3
"""Result files and the endings of a run, checked against the built program.

A run that is killed, interrupted or fails leaves the earlier result as it
was and no temporary beside it, with the unnamed temporaries and with the
named ones of the file systems without O_TMPFILE (DAZOV_NAMED_TEMPORARY);
a failed simulation and an interrupt end with their own exit status, and
the console shows how far the run got; a console that goes away does not
lose the result; an input named as the result, or a rounds file that is the
result file, is refused; the result and rounds files are replaced as a
pair; a FIFO result waits for its reader without ignoring an interrupt; a
result that could not be renamed in place is refused before the rounds;
concurrent runs to one result each leave a whole file; /dev/stdout stays a
stream; a run that cannot fit in physical memory is refused with the
allocation's message.

usage: /usr/bin/python3 result_files_test.py PROGRAM [unittest options]
"""
import os
import pwd
import random
import re
import resource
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
# Both forms of the temporary: unnamed (O_TMPFILE) where the system has it,
# and the named one of NFS and FUSE, which the variable forces.
TEMPORARIES = [("unnamed temporary", {}), ("named temporary", {"DAZOV_NAMED_TEMPORARY": "1"})]


def environment(extra):
    return dict(os.environ, **extra)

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
           status="status.txt", edges="edges.txt", comps=2, info=None, rounds_file=None, beside=None):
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
    # Further files beside the result: {"FLOW_FILE": path, ...}
    for section, path in (beside or {}).items():
        text += "[%s]\n%s\n" % (section, path)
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
        # A closed terminal or a lost session, as SIGTERM.
        (signal.SIGHUP, 129, b"interrupted by SIGHUP, exit.\n"),
        (signal.SIGKILL, -signal.SIGKILL, None),
    ]

    def test_signal_during_the_rounds(self):
        """A SIGKILL leaves nothing only with the unnamed temporary; it is
        checked with that one alone."""
        for form, config_options, options in self.FORMS:
            for sig, code, line in self.ENDINGS:
                for temporary, extra in TEMPORARIES:
                    if sig == signal.SIGKILL and extra:
                        continue
                    with self.subTest(form=form, signal=sig.name, temporary=temporary):
                        self.signal_during_the_rounds(config_options, options, sig, code, line, extra)

    def signal_during_the_rounds(self, config_options, options, sig, code, line, extra):
        case = Case(**config_options)
        try:
            before = case.entries()
            proc = case.start(options=options, env=environment(extra))
            console = read_until(proc.stdout, b"preprocess time cost")
            if extra:
                # The named temporaries are there to be left behind.
                self.assertGreater(len(case.entries()), len(before))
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

    def test_console_that_goes_away_keeps_the_result(self):
        """The reader of the console (a pipe) closes its end during the
        rounds: the console's writes fail from then on, as they do on a full
        disk, and the run still writes both files, as a run whose console
        stayed does, and leaves no temporary. A result FIFO whose reader
        goes away fails as a failed write, and leaves the earlier rounds
        file."""
        options = dict(nodes=2000, rounds=300, intervals=10, max_time="5", rounds_file="rounds.txt")
        reference = Case(**options)
        try:
            self.assertEqual(reference.run(options=("-j", "2")).returncode, 0)
            expected = reference.read("out.txt"), reference.read("rounds.txt")
        finally:
            reference.remove()
        for temporary, extra in TEMPORARIES:
            with self.subTest(temporary=temporary):
                case = Case(**options)
                try:
                    before = case.entries()
                    proc = case.start(options=("-j", "2"), env=environment(extra))
                    read_until(proc.stdout, b"preprocess time cost")
                    self.assertIsNone(proc.poll(), "the run ended before its console went away")
                    proc.stdout.close()
                    proc.wait(timeout=120)
                    self.assertEqual(proc.returncode, 0)
                    self.assertEqual((case.read("out.txt"), case.read("rounds.txt")), expected)
                    self.assertEqual(case.entries(), before)
                finally:
                    case.remove()
        for temporary, extra in TEMPORARIES:
            with self.subTest(temporary=temporary, result="FIFO"):
                case = Case(rounds=1, rounds_file="rounds.txt")
                try:
                    os.mkfifo(case.path("log.fifo"))
                    case.write("para.txt", config(out="log.fifo", rounds=1))
                    before = case.entries()
                    proc = case.start(env=environment(extra))
                    try:
                        with open(case.path("log.fifo"), "rb") as reader:
                            self.assertTrue(reader.read(1 << 16))
                        out, _ = proc.communicate(timeout=60)
                    finally:
                        proc.kill()  # an endless run, should the failed write go unnoticed
                        proc.wait()
                    self.assertEqual(proc.returncode, 255, out[-300:])
                    self.assertIn(b"write output file[log.fifo] failed\nreason: Broken pipe\n", out)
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
            ("ROUNDS_FILE", "link.txt", "edges.txt"),
            ("ROUNDS_FILE", "./para.txt", "para.txt"),
            ("FLOW_FILE", "edges.txt", "edges.txt"),
            ("ROUND_FLOWS_FILE", "hard.txt", "status.txt"),
            ("SUMMARY_FILE", "./para.txt", "para.txt"),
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
                    elif section == "ROUNDS_FILE":
                        case.write("para.txt", config(out="out.txt", rounds=3, rounds_file=path))
                    else:
                        case.write("para.txt", config(out="out.txt", rounds=3, beside={section: path}))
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


class PairedFiles(unittest.TestCase):
    """The result file and the rounds file of a run are replaced together or
    not at all."""

    @staticmethod
    def file_size_limit(limit):
        """The child's files may not grow beyond `limit` bytes; a write past
        it fails with EFBIG instead of raising SIGXFSZ."""
        def apply():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        return apply

    def test_a_rounds_file_that_is_the_result_file_is_refused(self):
        """By any of its names, and also when neither exists yet, before
        the network is read; the earlier result stays."""
        cases = [
            # [OUT_FILE], [ROUNDS_FILE], the earlier file under the result's name
            ("out.txt", "./out.txt", True),
            ("out.txt", "sub/../out.txt", True),
            ("out.txt", "link.txt", True),
            ("out.txt", "hard.txt", True),
            ("link.txt", "out.txt", True),
            ("new.txt", "./new.txt", False),
            ("new.txt", "dangling.txt", False),
            ("sub/new.txt", "subl/new.txt", False),
        ]
        for out, rounds, earlier in cases:
            with self.subTest(out=out, rounds=rounds):
                case = Case(nodes=50)
                try:
                    os.mkdir(case.path("sub"))
                    os.symlink("sub", case.path("subl"))
                    os.symlink("out.txt", case.path("link.txt"))
                    os.symlink("new.txt", case.path("dangling.txt"))
                    os.link(case.path("out.txt"), case.path("hard.txt"))
                    case.write("para.txt", config(out=out, rounds=3, max_time="10", max_events="1000",
                                                  rounds_file=rounds))
                    before = case.entries()
                    r = case.run()
                    self.assertEqual(r.returncode, 255, r.stdout[-300:])
                    self.assertTrue(r.stdout.endswith(
                        ("[ROUNDS_FILE] [%s] names the result file [OUT_FILE] [%s]; its lines would replace "
                         "the averaged table, exit.\n" % (rounds, out)).encode()), r.stdout[-300:])
                    self.assertNotIn(b"[initial population]", r.stdout)
                    self.assertEqual(case.read("out.txt"), EARLIER)
                    self.assertEqual(case.entries(), before)
                finally:
                    case.remove()

    def test_two_outputs_that_are_one_file_are_refused(self):
        """Any two of the result file and the files beside it, by any of
        their names, before the network is read; no earlier file changes."""
        cases = [
            # the files beside out.txt, the refusal's two sections and paths
            ({"FLOW_FILE": "./out.txt"}, ("FLOW_FILE", "./out.txt", "OUT_FILE", "out.txt")),
            ({"SUMMARY_FILE": "hard.txt"}, ("SUMMARY_FILE", "hard.txt", "OUT_FILE", "out.txt")),
            ({"FLOW_FILE": "flows.txt", "ROUND_FLOWS_FILE": "sub/../flows.txt"},
             ("ROUND_FLOWS_FILE", "sub/../flows.txt", "FLOW_FILE", "flows.txt")),
            ({"ROUND_FLOWS_FILE": "new.txt", "SUMMARY_FILE": "./new.txt"},
             ("SUMMARY_FILE", "./new.txt", "ROUND_FLOWS_FILE", "new.txt")),
        ]
        for beside, (section, path, first, first_path) in cases:
            with self.subTest(beside=beside):
                case = Case(nodes=50, rounds_file="rounds.txt")
                try:
                    os.mkdir(case.path("sub"))
                    os.link(case.path("out.txt"), case.path("hard.txt"))
                    case.write("flows.txt", EARLIER)
                    case.write("para.txt", config(out="out.txt", rounds=3, max_time="10", max_events="1000",
                                                  rounds_file="rounds.txt", beside=beside))
                    before = case.entries()
                    r = case.run()
                    self.assertEqual(r.returncode, 255, r.stdout[-300:])
                    self.assertTrue(r.stdout.endswith(
                        ("[%s] [%s] names the file of [%s] [%s]; one would replace the other, exit.\n"
                         % (section, path, first, first_path)).encode()), r.stdout[-300:])
                    self.assertNotIn(b"[initial population]", r.stdout)
                    self.assertEqual(case.read("out.txt"), EARLIER)
                    self.assertEqual(case.read("flows.txt"), EARLIER)
                    self.assertEqual(case.entries(), before)
                finally:
                    case.remove()

    def test_a_failed_file_beside_keeps_every_earlier_file(self):
        """The round flows file of 300 rounds is the largest of four: past
        the file-size limit it fails, and the table, the flow file and the
        summary file, which fit, are left as they were with it."""
        beside = {"FLOW_FILE": "flows.txt", "ROUND_FLOWS_FILE": "round_flows.txt", "SUMMARY_FILE": "summary.txt"}
        names = ("out.txt", "flows.txt", "round_flows.txt", "summary.txt")
        limit = 30000
        for temporary, extra in TEMPORARIES:
            with self.subTest(temporary=temporary):
                case = Case(nodes=2000, rounds=300, intervals=10, max_time="5", beside=beside)
                try:
                    self.assertEqual(case.run(options=("-j", "2")).returncode, 0)
                    sizes = {n: len(case.read(n)) for n in names}
                    self.assertGreater(sizes["round_flows.txt"], limit)
                    self.assertLess(max(sizes[n] for n in names if n != "round_flows.txt"), limit, sizes)
                    for n in names:
                        case.write(n, EARLIER)
                    before = case.entries()
                    r = subprocess.run([PROGRAM, "-j", "2", "para.txt"], cwd=case.dir, env=environment(extra),
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120,
                                       preexec_fn=self.file_size_limit(limit))
                    self.assertEqual(r.returncode, 255, r.stdout[-300:])
                    self.assertIn(b"write output file[round_flows.txt] failed\nreason: File too large\n", r.stdout)
                    for kept in ("flows.txt", "summary.txt", "out.txt"):
                        self.assertIn(("output file[%s] left as it was: the result file and the files beside it "
                                       "are replaced together\n" % kept).encode(), r.stdout)
                    for n in names:
                        self.assertEqual(case.read(n), EARLIER, n)
                    self.assertEqual(case.entries(), before)
                finally:
                    case.remove()

    def test_a_failed_file_keeps_both_earlier_files(self):
        """A file-size limit lets one file be written whole and not the
        other: the rounds file (300 rounds of 11 lines) is larger than the
        table, and the table (ten compartments, 1001 rows) larger than the
        rounds file of two rounds. The failed one is named with its reason,
        the other is left as it was too, and no temporary stays."""
        cases = [
            # the file that fails, configuration, file-size limit in bytes
            ("rounds.txt", dict(rounds=300, intervals=10, max_time="5"), 30000),
            ("out.txt", dict(rounds=2, intervals=1000, max_time="5", comps=10), 95000),
        ]
        for failing, options, limit in cases:
            for temporary, extra in TEMPORARIES:
                with self.subTest(failing=failing, temporary=temporary):
                    case = Case(nodes=2000, rounds_file="rounds.txt", **options)
                    try:
                        # Without the limit the run writes both, and the
                        # limit lies between their sizes.
                        self.assertEqual(case.run(options=("-j", "2")).returncode, 0)
                        sizes = {n: len(case.read(n)) for n in ("out.txt", "rounds.txt")}
                        kept = "out.txt" if failing == "rounds.txt" else "rounds.txt"
                        self.assertLess(sizes[kept], limit)
                        self.assertGreater(sizes[failing], limit)
                        case.write("out.txt", EARLIER)
                        case.write("rounds.txt", EARLIER_ROUNDS)
                        before = case.entries()
                        r = subprocess.run([PROGRAM, "-j", "2", "para.txt"], cwd=case.dir, env=environment(extra),
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120,
                                           preexec_fn=self.file_size_limit(limit))
                        self.assertEqual(r.returncode, 255, r.stdout[-300:])
                        self.assertIn(("write output file[%s] failed\nreason: File too large\n" % failing).encode(),
                                      r.stdout)
                        self.assertIn(("output file[%s] left as it was: the result file and the rounds file are "
                                       "replaced together\n" % kept).encode(), r.stdout)
                        self.assertTrue(r.stdout.endswith(b"simulation error[-1]\n"), r.stdout[-300:])
                        self.assertEqual(case.read("out.txt"), EARLIER)
                        self.assertEqual(case.read("rounds.txt"), EARLIER_ROUNDS)
                        self.assertEqual(case.entries(), before)
                    finally:
                        case.remove()


class AwkwardTargets(unittest.TestCase):
    """Results that cannot be written the usual way: a FIFO, which opens
    only once a reader comes, and a file that can be created beside but
    not renamed over."""

    def test_a_fifo_result_waits_for_its_reader_and_for_an_interrupt(self):
        reference = Case(nodes=50, max_events="40")
        try:
            self.assertEqual(reference.run().returncode, 0)
            log = reference.read("out.txt")
        finally:
            reference.remove()
        signals = [(signal.SIGINT, 130), (signal.SIGTERM, 143), (signal.SIGHUP, 129)]
        for sig, code in signals:
            with self.subTest(signal=sig.name):
                case = Case(nodes=50, max_events="40")
                try:
                    os.mkfifo(case.path("log.fifo"))
                    case.write("para.txt", config(out="log.fifo", max_events="40"))
                    proc = case.start()
                    console = read_until(proc.stdout, b"initial time cost")
                    time.sleep(0.5)  # in the open by now
                    self.assertIsNone(proc.poll())
                    proc.send_signal(sig)
                    try:
                        proc.wait(timeout=20)
                    except subprocess.TimeoutExpired:
                        proc.kill()
                        proc.communicate()
                        self.fail("the run ignored %s while it waited for a reader" % sig.name)
                    # Through the reader that read_until used, which may hold
                    # more than the lines it returned.
                    console += proc.stdout.read()
                    proc.stdout.close()
                    proc.stderr.close()
                    self.assertEqual(proc.returncode, code, console[-300:])
                    self.assertIn(b"output file[log.fifo] is a FIFO: waiting for a reader\n", console)
                    self.assertTrue(console.endswith(("interrupted by %s, exit.\n" % sig.name).encode()),
                                    console[-300:])
                finally:
                    case.remove()
        with self.subTest(reader="comes late"):
            case = Case(nodes=50, max_events="40")
            try:
                os.mkfifo(case.path("log.fifo"))
                case.write("para.txt", config(out="log.fifo", max_events="40"))
                proc = case.start()
                read_until(proc.stdout, b"initial time cost")
                time.sleep(0.3)
                with open(case.path("log.fifo"), "rb") as reader:
                    got = reader.read()
                out, _ = proc.communicate(timeout=60)
                self.assertEqual(proc.returncode, 0, out[-300:])
                self.assertEqual(got, log)
            finally:
                case.remove()

    def test_a_result_that_cannot_be_renamed_in_place_is_refused_before_the_rounds(self):
        """The folder lets the temporary be created, and the run would fail
        only at the rename after the rounds: a sticky folder holding another
        user's file (run as nobody), an immutable file, an append-only
        folder. Each is found when the file is opened, with its cause, and
        the file stays; the same folders with a file of one's own, or a new
        name, run."""
        base = tempfile.mkdtemp(prefix="dazov_rename_")
        try:
            os.chmod(base, 0o755)
            program = os.path.join(base, "dazov_nrm")
            shutil.copy(PROGRAM, program)  # where the other user can run it
            cases = self.rename_cases(base)
            for name, out, rounds, setup, cause, as_nobody in cases:
                with self.subTest(case=name):
                    case = Case(nodes=50)
                    try:
                        os.chmod(case.dir, 0o755)
                        case.write("para.txt", config(out=out, rounds=400, max_time="5", rounds_file=rounds))
                        undo = setup(case)
                        try:
                            r = self.run_as(program, case, as_nobody)
                        finally:
                            undo()
                        if cause is None:
                            self.assertEqual(r.returncode, 0, r.stdout[-400:])
                            continue
                        target = out if rounds is None else rounds
                        self.assertEqual(r.returncode, 255, r.stdout[-400:])
                        self.assertTrue(r.stdout.endswith(
                            ("open output file[%s] faild\nreason: Operation not permitted (%s)\nsimulation "
                             "error[-1]\n" % (target, cause)).encode()), r.stdout[-400:])
                        self.assertNotIn(b"stop simulation round", r.stdout)
                        self.assertEqual(case.read(target), EARLIER)
                    finally:
                        subprocess.run(["chattr", "-R", "-i", "-a", case.dir], stderr=subprocess.DEVNULL)
                        case.remove()
        finally:
            shutil.rmtree(base, ignore_errors=True)

    STICKY = "the folder is sticky and the file belongs to another user: only its owner may replace it"
    IMMUTABLE = "the file is append-only or immutable: it cannot be replaced"
    APPEND_ONLY = "the folder is append-only or immutable: no file in it can be replaced"

    def rename_cases(self, base):
        """(name, [OUT_FILE], [ROUNDS_FILE], setup returning its undo, the
        cause or None for a run that succeeds, run as nobody)."""
        can_switch, why = self.can_run_as_nobody()
        can_chattr, why_not_chattr = self.can_chattr(base)
        nobody = pwd.getpwnam("nobody").pw_uid if can_switch else None

        def sticky(owner, names=("shared/taken.txt",)):
            def setup(case):
                os.mkdir(case.path("shared"))
                os.chmod(case.path("shared"), 0o1777)
                for n in names:
                    case.write(n, EARLIER)
                    os.chown(case.path(n), owner, -1)
                return lambda: None
            return setup

        def flags(flag, name):
            def setup(case):
                os.mkdir(case.path("locked"))
                case.write("locked/taken.txt", EARLIER)
                subprocess.run(["chattr", flag, case.path(name)], check=True)
                return lambda: subprocess.run(["chattr", flag.replace("+", "-"), case.path(name)], check=True)
            return setup

        cases = []
        if can_switch:
            cases += [
                ("sticky folder, result of root's", "shared/taken.txt", None, sticky(0), self.STICKY, True),
                ("sticky folder, rounds file of root's", "shared/new.txt", "shared/taken.txt", sticky(0),
                 self.STICKY, True),
                ("sticky folder, a file of one's own", "shared/taken.txt", None, sticky(nobody), None, True),
            ]
        else:
            print("\nskipped the sticky-folder rows: %s" % why, file=sys.stderr)
        if can_chattr:
            cases += [
                ("immutable file", "locked/taken.txt", None, flags("+i", "locked/taken.txt"), self.IMMUTABLE,
                 False),
                ("append-only folder", "locked/taken.txt", None, flags("+a", "locked"), self.APPEND_ONLY, False),
                ("append-only folder, rounds file", "out.txt", "locked/taken.txt", flags("+a", "locked"),
                 self.APPEND_ONLY, False),
            ]
        else:
            print("\nskipped the immutable and append-only rows: %s" % why_not_chattr, file=sys.stderr)
        if not cases:
            self.skipTest("%s; %s" % (why, why_not_chattr))
        return cases

    @staticmethod
    def can_run_as_nobody():
        if os.geteuid() != 0:
            return False, "not run as root, so the program cannot be run as another user"
        if not shutil.which("setpriv"):
            return False, "no setpriv to run the program as nobody"
        r = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "true"],
                           stderr=subprocess.PIPE)
        if r.returncode != 0:
            return False, "setpriv cannot switch to nobody: %r" % r.stderr
        return True, ""

    @staticmethod
    def can_chattr(base):
        if not shutil.which("chattr"):
            return False, "no chattr"
        probe = os.path.join(base, "probe")
        open(probe, "w").close()
        r = subprocess.run(["chattr", "+i", probe], stderr=subprocess.PIPE)
        subprocess.run(["chattr", "-i", probe], stderr=subprocess.DEVNULL)
        os.remove(probe)
        if r.returncode != 0:
            return False, "chattr +i refused here (%r): not root, or a file system without the flag" % r.stderr
        return True, ""

    @staticmethod
    def run_as(program, case, as_nobody):
        command = [program, "para.txt"]
        if as_nobody:
            command = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"] + command
        return subprocess.run(command, cwd=case.dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=120)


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
