#!/usr/bin/env python3
"""Runs the program on one end-to-end case folder and compares the outcome.

A case folder holds:
  args         command-line arguments, one per line (an empty file: none)
  stdout       the expected standard output
  exit_status  the expected exit status (absent: 0)
  expected/    files the run must leave behind, compared byte for byte
  cwd          optional; "project" runs in the project's root instead of a
               scratch copy of the case folder
Durations and the module and line of the log prefix are masked in both the
expected and the actual output, and progress lines are left out (how many
appear depends on the machine's speed; the progress meter has unit tests of
its own); everything else must match byte for byte.
With --update the actual output is written back as the expectation.
"""
import difflib
import os
import re
import shutil
import subprocess
import sys
import tempfile

DURATION = re.compile(rb"-?(\d+ d:)?(\d+ h:)?(\d+ m:)?\d+\.\d\d s")
LOG_PREFIX = re.compile(rb"\[(TRACE|DEBUG)\]\[[^\]\n]*\]\[\d+\]")
PROGRESS = re.compile(rb"^elapse time\[<duration>\], \[[\d,]+\]events generated\n", re.M)


def mask(data):
    data = LOG_PREFIX.sub(rb"[\1][*][*]", data)
    data = DURATION.sub(b"<duration>", data)
    return PROGRESS.sub(b"", data)


def read(path, default=b""):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return default


def show_diff(name, expected, actual):
    lines = difflib.unified_diff(
        expected.decode("latin-1").splitlines(True),
        actual.decode("latin-1").splitlines(True),
        fromfile="expected " + name, tofile="actual " + name)
    sys.stdout.writelines(list(lines)[:200])
    print()


def main():
    update = "--update" in sys.argv
    argv = [a for a in sys.argv[1:] if a != "--update"]
    program, case = os.path.abspath(argv[0]), os.path.abspath(argv[1])
    project = os.path.dirname(os.path.dirname(os.path.dirname(case)))
    args = [a for a in read(os.path.join(case, "args")).decode().split("\n") if a != ""]
    in_project = read(os.path.join(case, "cwd")).strip() == b"project"

    scratch = tempfile.mkdtemp(prefix="e2e_")
    try:
        if in_project:
            cwd = project
        else:
            cwd = os.path.join(scratch, "case")
            shutil.copytree(case, cwd, symlinks=True)
        run = subprocess.run([program] + args, cwd=cwd, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, timeout=600)
        ok = True
        status = str(run.returncode).encode()
        if update:
            with open(os.path.join(case, "stdout"), "wb") as f:
                f.write(run.stdout)
            if status != b"0" or os.path.exists(os.path.join(case, "exit_status")):
                with open(os.path.join(case, "exit_status"), "wb") as f:
                    f.write(status + b"\n")
        expected_status = read(os.path.join(case, "exit_status"), b"0").strip()
        if status != expected_status:
            print("exit status %s, expected %s" % (status.decode(), expected_status.decode()))
            ok = False
        if run.stderr:
            print("unexpected standard error output:")
            print(run.stderr.decode("latin-1"))
            ok = False
        expected_stdout = read(os.path.join(case, "stdout"))
        if mask(run.stdout) != mask(expected_stdout):
            show_diff("stdout", mask(expected_stdout), mask(run.stdout))
            ok = False
        expected_dir = os.path.join(case, "expected")
        if os.path.isdir(expected_dir):
            for root, _, files in os.walk(expected_dir):
                for name in files:
                    rel = os.path.relpath(os.path.join(root, name), expected_dir)
                    produced = os.path.join(cwd, rel)
                    if update and os.path.exists(produced):
                        shutil.copyfile(produced, os.path.join(expected_dir, rel))
                    want = read(os.path.join(expected_dir, rel))
                    if not os.path.exists(produced):
                        print("missing output file %s" % rel)
                        ok = False
                    elif read(produced) != want:
                        show_diff(rel, want, read(produced))
                        ok = False
        print("PASS" if ok else "FAIL", os.path.basename(case))
        return 0 if ok else 1
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
