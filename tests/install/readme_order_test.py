#!/usr/bin/env python3
"""The README's two commands in their order, in a fresh build folder: the
first configure runs while pybind11 and Open MPI are hidden (as on a machine
where they are not installed yet), the second once they are there, as after
tools/install-deps. The second configure must build the Python module and
the MPI program, and register every test a fresh folder registers; a value
the user gives stays, and AUTO brings the detection back.

    readme_order_test.py SOURCE_DIR CMAKE HIDDEN_PATH...

The paths are hidden by mounting an empty folder (or /dev/null for a file)
over them in a mount namespace of their own (unshare -m), which needs root;
without it the test is skipped (status 77). The test only configures: the
build itself is the rest of the suite's business.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
# The hidden paths must be those of the packages, never a shared folder.
PACKAGE_WORDS = ("pybind11", "mpi", "opal")


def skip(reason):
    print("skipped:", reason)
    sys.exit(SKIP)


def fail(message):
    print("FAIL:", message)
    sys.exit(1)


def hiding_prefix(paths):
    """The unshare command line that runs a command with `paths` hidden."""
    mounts = []
    for path in paths:
        kind = "--bind /dev/null" if os.path.isfile(path) else "-t tmpfs none"
        mounts.append("mount %s '%s'" % (kind, path))
    script = " && ".join(mounts + ['exec "$@"'])
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh"]


def configure(cmake, source, build, extra=(), hidden=()):
    command = [cmake, "-S", source, "-B", build, "-DCMAKE_BUILD_TYPE=Release", *extra]
    if hidden:
        command = hiding_prefix(hidden) + command
    run = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if run.returncode != 0:
        fail("configure failed (%s):\n%s" % (" ".join(command), run.stdout[-3000:]))
    return run.stdout


def cached(build, name):
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as f:
        found = re.search(r"^%s:\w+=(.*)$" % re.escape(name), f.read(), re.M)
    return found.group(1) if found else None


def decision(output, name):
    """The ON or OFF that a configure printed for a feature."""
    found = re.findall(r"^-- %s=(ON|OFF): " % re.escape(name), output, re.M)
    if len(found) != 1:
        fail("the configure printed %d decisions for %s:\n%s" % (len(found), name, output[-3000:]))
    return found[0]


def listed_tests(cmake, build):
    ctest = os.path.join(os.path.dirname(cmake), "ctest")
    run = subprocess.run([ctest if os.path.exists(ctest) else "ctest", "-N", "--test-dir", build],
                         stdout=subprocess.PIPE, text=True, check=True)
    return sorted(re.findall(r"Test +#\d+: (\S+)", run.stdout))


def check_decisions(output, expected, when):
    for name, value in expected.items():
        got = decision(output, name)
        if got != value:
            fail("%s: %s=%s, expected %s" % (when, name, got, value))


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    source, cmake, hidden = sys.argv[1], sys.argv[2], sys.argv[3:]
    for path in hidden:
        if not os.path.exists(path):
            skip("%s does not exist: the packages to hide are not installed" % path)
        if not any(word in os.path.basename(path).lower() for word in PACKAGE_WORDS):
            skip("%s does not look like a folder or file of pybind11 or Open MPI; not hidden" % path)
    if os.geteuid() != 0 or not shutil.which("unshare"):
        skip("hiding the packages needs root and unshare")
    if subprocess.run(hiding_prefix([]) + ["true"]).returncode != 0:
        skip("no mount namespace here (unshare -m failed)")

    with tempfile.TemporaryDirectory(prefix="dazov-readme-") as tmp:
        build = os.path.join(tmp, "build")
        reference = os.path.join(tmp, "reference")
        # The first command: nothing of the two packages on the machine.
        first = configure(cmake, source, build, hidden=hidden)
        before = listed_tests(cmake, build)
        if any(t.startswith("python.") for t in before) or "mpi.ranks" in before:
            fail("with the packages hidden, the first configure still registers the module's or the MPI tests")
        # The second command, once the packages are installed.
        second = configure(cmake, source, build)
        after = listed_tests(cmake, build)
        configure(cmake, source, reference)
        fresh = listed_tests(cmake, reference)
        if after != fresh:
            fail("the second configure registers %d tests, a fresh folder %d; missing: %s; extra: %s" %
                 (len(after), len(fresh), sorted(set(fresh) - set(after)), sorted(set(after) - set(fresh))))
        gained = sorted(set(after) - set(before))
        if not any(t.startswith("python.") for t in gained) or "mpi.ranks" not in gained:
            fail("the second configure did not add the module's and the MPI tests: %s" % gained)
        print("first configure: %d tests; second: %d, as a fresh folder (+%d: %s ...)" %
              (len(before), len(after), len(gained), ", ".join(gained[:4])))
        # Each configure says what it decided.
        check_decisions(first, {"DAZOV_MPI": "OFF", "DAZOV_PYTHON": "OFF"}, "first configure, packages hidden")
        check_decisions(second, {"DAZOV_MPI": "ON", "DAZOV_PYTHON": "ON"}, "second configure, packages present")
        for name in ("DAZOV_MPI", "DAZOV_PYTHON"):
            if cached(build, name) != "AUTO":
                fail("%s cached as [%s] after the second configure, expected AUTO" % (name, cached(build, name)))

        # A value the user gives is kept when the packages are there, and
        # AUTO detects them again.
        given = configure(cmake, source, build, extra=["-DDAZOV_MPI=OFF"])
        check_decisions(given, {"DAZOV_MPI": "OFF", "DAZOV_PYTHON": "ON"}, "-DDAZOV_MPI=OFF")
        kept = configure(cmake, source, build)
        check_decisions(kept, {"DAZOV_MPI": "OFF"}, "configure after -DDAZOV_MPI=OFF")
        back = configure(cmake, source, build, extra=["-DDAZOV_MPI=AUTO"])
        check_decisions(back, {"DAZOV_MPI": "ON"}, "-DDAZOV_MPI=AUTO")
        # A user's ON without the package is an error, not a silent OFF (in
        # a folder of its own: FindMPI does not take a removal after it
        # found MPI).
        pybind11 = [path for path in hidden if "pybind11" in os.path.basename(path).lower()]
        command = hiding_prefix(pybind11) + [cmake, "-S", source, "-B", os.path.join(tmp, "given_on"),
                                             "-DDAZOV_PYTHON=ON", "-DDAZOV_MPI=OFF"]
        run = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if run.returncode == 0 or "DAZOV_PYTHON needs pybind11-dev" not in run.stdout:
            fail("-DDAZOV_PYTHON=ON without pybind11 configured (status %d):\n%s" % (run.returncode, run.stdout[-2000:]))
        print("a given OFF is kept, AUTO detects again, a given ON without the package is refused")


if __name__ == "__main__":
    main()
