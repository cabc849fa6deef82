#!/usr/bin/python3
"""Many tiny rounds on threads, checked against the built program.

Rounds of a few microseconds are handed to the workers in blocks of many,
and their stop lines are written many at once; whatever the number of
threads, the result file, the rounds file and the console (durations and
progress lines aside) are those of one thread, at the default level and at
TRACE, also when a round deep inside a block fails.

usage: /usr/bin/python3 threads_test.py PROGRAM [unittest options]
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

PROGRAM = None

# SIR on a ring of five nodes, node 0 infected: a round is a few events.
EDGES = "0 1\n1 2\n2 3\n3 4\n4 0\n"
STATUS = "1\n0\n0\n0\n0\n"


def config(rounds, intervals, max_time, rounds_file=True):
    text = ("[DATA_FILE]\nedges.txt\n[NODAL_TRAN_MATRIX]\n0 0 0\n0 0 1\n0 0 0\n"
            "[EDGED_TRAN_MATRIX]\n0 1 0\n0 0 0\n0 0 0\n[INDUCER_LIST]\n1\n[STATUS_BEGIN]\n0\n"
            "[DIRECTED]\n0\n[STATUS_FILE]\nstatus.txt\n[OUT_FILE]\nout.txt\n[MAX_TIME]\n%s\n"
            "[MAX_EVENTS]\n1000\n[SIM_ROUNDS]\n%d\n[INTERVAL_NUM]\n%d\n[RANDOM_SEED]\n11\n"
            % (max_time, rounds, intervals))
    if rounds_file:
        text += "[ROUNDS_FILE]\nrounds.txt\n"
    return text


def masked(console):
    """The console without durations and progress lines, which depend on
    the machine's speed and, on threads, on their timing."""
    lines = [line for line in console.split(b"\n") if not line.startswith(b"elapse time[")]
    return re.sub(rb"[0-9]+\.[0-9][0-9] s", b"<d>", b"\n".join(lines))


class ManyTinyRounds(unittest.TestCase):

    CASES = [
        # name, rounds, intervals, max_time, exit status
        # Blocks of hundreds of rounds.
        ("10^4 rounds with a rounds file", 10000, 10, "100", 0),
        # Each round's lines are larger than a block may hold: one round a block.
        ("rounds of large lines", 200, 1400, "100", 0),
        # [INTERVAL_NUM] 0: a round fails at its first event, and the first
        # round with an event before the short max_time comes hundreds of
        # rounds in.
        ("a round failing deep into the run", 20000, 0, "0.00005", 255),
    ]
    THREADS = [("-j", "1"), ("-j", "3"), ("-j", "8"), ()]
    # Below TRACE the printing thread writes the stop lines of many rounds
    # at once; at TRACE every round has lines of its own between them.
    LEVELS = [(), ("TRACE",)]

    def test_any_number_of_threads_gives_the_files_and_console_of_one(self):
        for name, rounds, intervals, max_time, status in self.CASES:
            with self.subTest(case=name):
                folder = tempfile.mkdtemp(prefix="dazov_threads_")
                try:
                    for file, text in (("edges.txt", EDGES), ("status.txt", STATUS),
                                       ("para.txt", config(rounds, intervals, max_time))):
                        with open(os.path.join(folder, file), "w") as f:
                            f.write(text)
                    first = {}
                    for options, level in ((t, level) for level in self.LEVELS for t in self.THREADS):
                        r = subprocess.run([PROGRAM, *options, "para.txt", *level], cwd=folder,
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
                        self.assertEqual(r.returncode, status, r.stdout[-500:])
                        self.assertEqual(r.stderr, b"")
                        outputs = [masked(r.stdout)]
                        if status == 0:
                            self.assertIn(b"simulation success!", r.stdout)
                            for file in ("out.txt", "rounds.txt"):
                                with open(os.path.join(folder, file), "rb") as f:
                                    outputs.append(f.read())
                        else:
                            self.assertEqual(r.stdout.count(b"fatal error, wrong interval point"), 1)
                            self.assertTrue(re.search(rb"stop simulation round \[[0-9]{3,}/20000\]", r.stdout),
                                            "the failing round should come hundreds of rounds in")
                        if level not in first:
                            first[level] = outputs
                            continue
                        for what, got, want in zip(("console", "result file", "rounds file"), outputs,
                                                   first[level]):
                            self.assertTrue(got == want, "%s of %s %s differs from -j 1" % (what, options, level))
                finally:
                    shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
