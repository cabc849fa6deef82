#!/usr/bin/env python3
"""pip installs the package dazov as docs/python.md says, offline.

    pip_test.py SOURCE_DIR

On a copy of the source tree (pip builds in the tree, under build/pip/):
a fresh venv of Debian's interpreter with its packages
(`python3 -m venv --system-site-packages`), `pip install --no-build-isolation`
of the copy, then from / and from a folder of its own: `import dazov` and its
__version__, `python -m dazov` on the bundled example (the program's result
files and exit statuses), and `pip wheel --no-build-isolation`, whose wheel
holds the extension. --no-index keeps pip off the network: numpy must come
from the system. CMAKE_BUILD_PARALLEL_LEVEL (default 4) sets the compile jobs.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile

PYTHON = "/usr/bin/python3"
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL:", message)
    return condition


def run(command, **kwargs):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kwargs)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def project_version(source):
    with open(os.path.join(source, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(dazov_nrm VERSION ([0-9.]+)", f.read()).group(1)


def copy_source(source, target):
    """The tree without its build folders, results and version control."""
    ignored = shutil.ignore_patterns("build", "build-*", "build_*", ".git", "__pycache__", "*.pyc", ".venv")
    shutil.copytree(source, target, ignore=ignored)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    source = os.path.abspath(sys.argv[1])
    version = project_version(source)
    env = dict(os.environ, PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_INPUT="1", MPLBACKEND="Agg")
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "4")
    env.pop("PYTHONPATH", None)
    with tempfile.TemporaryDirectory(prefix="dazov-pip-") as tmp:
        tree = os.path.join(tmp, "dazov")
        copy_source(source, tree)
        venv = os.path.join(tmp, "venv")
        made = run([PYTHON, "-m", "venv", "--system-site-packages", venv], env=env)
        if not check(made.returncode == 0, "python3 -m venv failed (Debian: python3-venv):\n" + made.stdout):
            return
        python, pip = os.path.join(venv, "bin", "python"), os.path.join(venv, "bin", "pip")
        env["PIP_CACHE_DIR"] = os.path.join(tmp, "pip-cache")
        installed = run([pip, "install", "--no-build-isolation", "--no-index", tree], cwd=tmp, env=env)
        if not check(installed.returncode == 0, "pip install failed:\n" + installed.stdout[-4000:]):
            return
        print(installed.stdout.strip().splitlines()[-1])

        # Imported with no PYTHONPATH from / and from elsewhere.
        work = os.path.join(tmp, "work")
        os.mkdir(work)
        for folder in ("/", work):
            imported = run([python, "-c", "import dazov; print(dazov.__version__); print(dazov.__file__)"],
                           cwd=folder, env=env)
            lines = imported.stdout.split()
            check(imported.returncode == 0 and lines[:1] == [version] and lines[1].startswith(venv),
                  "import dazov from %s: %s" % (folder, imported.stdout))

        # python -m dazov runs the bundled example like the program.
        shutil.copytree(os.path.join(source, "examples", "sir_random_seed"),
                        os.path.join(work, "examples", "sir_random_seed"))
        shutil.copy(os.path.join(source, "para.txt"), work)
        os.mkdir(os.path.join(work, "out"))
        ran = run([python, "-m", "dazov", "-j", "2", "para.txt"], cwd=work, env=env)
        check(ran.returncode == 0 and ran.stdout.rstrip().endswith("simulation success!"),
              "python -m dazov on the bundled example exits %d:\n%s" % (ran.returncode, ran.stdout[-2000:]))
        golden = os.path.join(source, "tests", "e2e", "example_default", "expected", "out")
        for name in ("sir_average.txt", "sir_rounds.txt"):
            result = os.path.join(work, "out", name)
            check(os.path.exists(result) and read(result) == read(os.path.join(golden, name)),
                  "python -m dazov: out/%s differs from the bundled example's golden" % name)
        missing = run([python, "-m", "dazov", "missing.txt"], cwd=work, env=env)
        check(missing.returncode == 255 and "para file [missing.txt] read error" in missing.stdout,
              "python -m dazov missing.txt exits %d: %s" % (missing.returncode, missing.stdout))
        shown = run([python, "-m", "dazov", "--version"], cwd=work, env=env)
        check(shown.returncode == 0 and shown.stdout == "dazov_nrm %s\n" % version,
              "python -m dazov --version: %r" % shown.stdout)

        # The installed extension: the module's own libraries only.
        engine = [name for name in os.listdir(os.path.dirname(lines[1])) if name.startswith("_engine")]
        check(len(engine) == 1, "installed package holds %r" % engine)

        # A wheel.
        wheels = os.path.join(tmp, "wheels")
        wheel = run([pip, "wheel", "--no-build-isolation", "--no-index", "--no-deps", "-w", wheels, tree],
                    cwd=tmp, env=env)
        if check(wheel.returncode == 0, "pip wheel failed:\n" + wheel.stdout[-4000:]):
            made = [name for name in os.listdir(wheels) if name.endswith(".whl")]
            if check(len(made) == 1 and made[0].startswith("dazov-%s-" % version), "pip wheel made %r" % made):
                names = zipfile.ZipFile(os.path.join(wheels, made[0])).namelist()
                for wanted in (r"dazov/_engine\..*\.so", r"dazov/__init__\.py", r"dazov/__main__\.py"):
                    check(any(re.fullmatch(wanted, name) for name in names),
                          "the wheel lacks %s: %s" % (wanted, names))
                print("wheel:", made[0])
    if failures:
        print("%d failure(s)" % len(failures))
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
