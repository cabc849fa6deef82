#!/usr/bin/env python3
"""Runs two builds of dazov_nrm on every end-to-end case and reports, case by
case, whether they print and write the same bytes.

usage: bench/same_outputs.py PROGRAM_A PROGRAM_B [CASES_DIR]

A change meant to leave the output alone (a faster set-up, another heap) is
checked with it against the program before the change. Standard output is
compared as the end-to-end runner compares it (durations, the log prefix's
module and line, and progress lines masked); the exit status and every file a
case's expected/ folder names are compared byte for byte. Prints one line per
case, SAME or DIFF with what differs, then the counts; exits 1 when any case
differs.
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import run_case  # noqa: E402  (the masks of the end-to-end runner)


def outcome(program, case, project):
    """(exit status, masked stdout, {file: bytes}) of one run of a case."""
    args = [a for a in run_case.read(os.path.join(case, "args")).decode().split("\n") if a != ""]
    in_project = run_case.read(os.path.join(case, "cwd")).strip() == b"project"
    scratch = tempfile.mkdtemp(prefix="same_outputs_")
    try:
        cwd = project if in_project else os.path.join(scratch, "case")
        if not in_project:
            shutil.copytree(case, cwd, symlinks=True)
        run = subprocess.run([program] + args, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             timeout=600)
        files = {}
        expected = os.path.join(case, "expected")
        for root, _, names in os.walk(expected):
            for name in names:
                rel = os.path.relpath(os.path.join(root, name), expected)
                files[rel] = run_case.read(os.path.join(cwd, rel), None)
        return run.returncode, run_case.mask(run.stdout), files
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    a, b = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    here = os.path.dirname(os.path.abspath(__file__))
    cases_dir = os.path.abspath(sys.argv[3] if len(sys.argv) > 3 else os.path.join(here, "..", "tests", "e2e"))
    project = os.path.dirname(os.path.dirname(cases_dir))
    same = differ = 0
    for name in sorted(os.listdir(cases_dir)):
        case = os.path.join(cases_dir, name)
        if not os.path.isfile(os.path.join(case, "args")):
            continue
        sa, oa, fa = outcome(a, case, project)
        sb, ob, fb = outcome(b, case, project)
        what = []
        if sa != sb:
            what.append("exit status %d/%d" % (sa, sb))
        if oa != ob:
            what.append("stdout")
        what += [rel for rel in sorted(fa) if fa[rel] != fb.get(rel)]
        if what:
            differ += 1
            print("DIFF", name, ", ".join(what))
        else:
            same += 1
            print("SAME", name)
    print("%d cases the same, %d different" % (same, differ))
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
