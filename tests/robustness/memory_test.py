#!/usr/bin/python3
"""The memory figures of a run, checked against the built program: the
workers fitted into DAZOV_MEMORY_LIMIT count their copies of the rates under
a schedule, and a bad value of either memory variable ends the run before
anything is read or written.

usage: /usr/bin/python3 memory_test.py PROGRAM [unittest options]
"""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import result_files_test as files  # noqa: E402  (its scratch cases)
from result_files_test import Case, EARLIER  # noqa: E402


def environment(**values):
    env = {k: v for k, v in os.environ.items() if k not in ("DAZOV_MEMORY_LIMIT", "DAZOV_PHYSICAL_MEMORY")}
    env.update(values)
    return env


class WorkersUnderASchedule(unittest.TestCase):
    def test_each_workers_copy_of_the_rates_counts(self):
        """2000 compartments and one action: every worker copies the nodal
        and edge-based rates (2 x 2000 x 2001 doubles, 64 MB), so eight do
        not fit in 200 MB and the note says how many run; the result is that
        of one thread."""
        comps = 2000
        case = Case(nodes=50, rounds=8, intervals=10, max_time="5", comps=comps)
        try:
            with open(case.path("para.txt"), "a") as f:
                f.write("[SCHEDULE]\n1 nodal 1 0 2\n")
            r = case.run(env=environment(DAZOV_MEMORY_LIMIT="200000000"), options=("-j", "8"), timeout=300)
            self.assertEqual(r.returncode, 0, r.stdout[-300:])
            note = re.search(rb"running \[(\d+)\] threads instead of \[8\]: \[([\d,]+)\] bytes per thread, "
                             rb"\[200,000,000\] bytes of memory available\n", r.stdout)
            self.assertIsNotNone(note, r.stdout[-600:])
            each = int(note.group(2).replace(b",", b""))
            self.assertGreaterEqual(each, 2 * comps * (comps + 1) * 8)
            self.assertEqual(int(note.group(1)), 200000000 // each)
            scheduled = case.read("out.txt")
            r = case.run(env=environment(), options=("-j", "1"), timeout=300)
            self.assertEqual(r.returncode, 0, r.stdout[-300:])
            self.assertEqual(case.read("out.txt"), scheduled)
        finally:
            case.remove()


class MemoryVariables(unittest.TestCase):
    def test_bad_values_end_the_run_before_it_reads_anything(self):
        """Digits only, 1 to 2^64 - 1, for both variables, also on one thread
        where the workers' figure is never asked for."""
        not_bytes = b"is not a positive whole number of bytes (digits only)\n"
        too_large = b"is above the largest number of bytes [18446744073709551615]\n"
        cases = [
            ("0", not_bytes),
            ("99999999999999999999999", too_large),
            ("18446744073709551616", too_large),
            (" 5", not_bytes),
            ("+5", not_bytes),
            ("5 ", not_bytes),
            ("-5", not_bytes),
            ("", not_bytes),
            ("4e9", not_bytes),
            ("2G", not_bytes),
            ("lots", not_bytes),
        ]
        case = Case(nodes=50, rounds=4, intervals=10, max_time="5")
        try:
            before = case.entries()
            for name in ("DAZOV_MEMORY_LIMIT", "DAZOV_PHYSICAL_MEMORY"):
                for value, reason in cases:
                    for threads in ("1", "4"):
                        with self.subTest(variable=name, value=value, threads=threads):
                            r = case.run(env=environment(**{name: value}), options=("-j", threads))
                            self.assertEqual(r.returncode, 255, r.stdout[-300:])
                            message = b"environment variable %s[%s] %s" % (name.encode(), value.encode(), reason)
                            self.assertTrue(r.stdout.endswith(message), r.stdout[-300:])
                            self.assertNotIn(b"[DATA_FILE]", r.stdout)
                            self.assertEqual(case.read("out.txt"), EARLIER)
                            self.assertEqual(case.entries(), before)
        finally:
            case.remove()

    def test_good_values_run(self):
        """Leading zeros are digits too; the largest value lifts nothing."""
        case = Case(nodes=50, rounds=4, intervals=10, max_time="5")
        try:
            for env in (dict(DAZOV_MEMORY_LIMIT="0200000000"), dict(DAZOV_MEMORY_LIMIT="18446744073709551615"),
                        dict(DAZOV_PHYSICAL_MEMORY=str(1 << 40)),
                        dict(DAZOV_PHYSICAL_MEMORY="18446744073709551615")):
                with self.subTest(**env):
                    r = case.run(env=environment(**env), options=("-j", "2"))
                    self.assertEqual(r.returncode, 0, r.stdout[-300:])
                    self.assertNotIn(b"threads instead of", r.stdout)
                    self.assertNotEqual(case.read("out.txt"), EARLIER)
        finally:
            case.remove()


if __name__ == "__main__":
    files.PROGRAM = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:])
