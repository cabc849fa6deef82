#!/usr/bin/env python3
"""What `cmake --install` and `cpack -G DEB` make of a build folder.

    install_test.py prefix SOURCE_DIR BUILD_DIR CMAKE
        installs into a temporary prefix; runs the installed program on the
        bundled example, copied from the installed documents into a folder of
        its own, and compares its results and console with the example's
        golden (tests/e2e/example_default); runs dazov-netgen and dazov-plot
        from there; checks the man page against --help and docs/formats.md.
    install_test.py deb SOURCE_DIR BUILD_DIR CPACK
        makes the Debian package into a temporary folder and reads it with
        dpkg-deb: its files, its version, and dependencies that hold the
        package of every library the programs link. Skipped (status 77)
        without dpkg-deb and dpkg-shlibdeps (Debian: dpkg-dev).
    install_test.py module SOURCE_DIR BUILD_DIR EXTENSION
        the Python extension, which never joins an MPI job, neither links
        libmpi nor calls MPI, whether the program is built with MPI or not.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
PROGRAMS = ("dazov_nrm", "dazov-netgen", "dazov-plot")
# Installed files, relative to the prefix, that the README and the man page
# send a user to.
INSTALLED = ["share/man/man1/dazov_nrm.1", "share/doc/dazov/README.md", "share/doc/dazov/CHANGELOG.md",
             "share/doc/dazov/para.txt", "share/doc/dazov/docs/formats.md", "share/doc/dazov/docs/sir_band.png",
             "share/doc/dazov/docs/python.md", "share/doc/dazov/tools/README.md",
             "share/doc/dazov/examples/README.md", "share/doc/dazov/examples/sir_random_seed/network.txt",
             "share/doc/dazov/examples/sir_lockdown/para.txt"]
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL:", message)
    return condition


def run(command, **kwargs):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def masked_console(source, data):
    """The console with durations and progress lines masked, as the
    end-to-end cases compare it."""
    sys.path.insert(0, os.path.join(source, "tests", "e2e"))
    import run_case  # noqa: E402 (the e2e runner's own masking)
    return run_case.mask(data)


def project_version(source):
    with open(os.path.join(source, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(dazov_nrm VERSION ([0-9.]+)", f.read()).group(1)


def check_man_page(source, page, program):
    """The page renders without warnings, states the program's version, and
    names every option of --help and every section of docs/formats.md."""
    if shutil.which("groff"):
        rendered = run(["groff", "-man", "-Tutf8", "-ww", "-z", page])
        check(rendered.returncode == 0 and not rendered.stderr,
              "groff warns on the man page: %s" % rendered.stderr.decode(errors="replace"))
    else:
        print("groff not found: the man page is not rendered (Debian: groff-base)")
    text = read(page).decode()
    words = text.replace("\\-", "-")
    version = run([program, "--version"]).stdout.decode().strip()
    header = re.search(r'^\.TH DAZOV_NRM 1 "[^"]*" "([^"]*)"', text, re.M)
    check(header and header.group(1) == version,
          "the man page's header names [%s], the program says [%s]" % (header and header.group(1), version))
    usage = run([program, "--help"]).stdout.decode()
    options = set(re.findall(r"(?<![\w-])(--?[a-z][a-z-]*)", usage)) | set(re.findall(r"\b[A-Z]{4,}\b", usage))
    for option in sorted(options):
        check(option in words, "the man page does not name [%s] of --help" % option)
    formats = read(os.path.join(source, "docs", "formats.md")).decode()
    table = formats[formats.index("### Sections"):formats.index("### Echo")]
    sections = re.findall(r"^\| `(\[[A-Z_]+\])`", table, re.M)
    check(len(sections) >= 15, "docs/formats.md's table of sections not found (%d rows)" % len(sections))
    for section in sections:
        check(".B " + section in text, "the man page does not describe %s of docs/formats.md" % section)


def test_prefix(source, build, cmake):
    with tempfile.TemporaryDirectory(prefix="dazov-install-") as tmp:
        prefix = os.path.join(tmp, "prefix")
        done = run([cmake, "--install", build, "--prefix", prefix])
        if not check(done.returncode == 0, "cmake --install failed: %s" % done.stderr.decode(errors="replace")):
            return
        for name in PROGRAMS:
            path = os.path.join(prefix, "bin", name)
            check(os.path.isfile(path) and os.access(path, os.X_OK), "bin/%s not installed as a program" % name)
        for name in INSTALLED:
            check(os.path.isfile(os.path.join(prefix, name)), "%s not installed" % name)
        bin_dir = os.path.join(prefix, "bin")
        program = os.path.join(bin_dir, "dazov_nrm")

        # The bundled example, as the man page tells to run it: the
        # examples and para.txt copied into a folder of one's own.
        work = os.path.join(tmp, "work")
        docs = os.path.join(prefix, "share", "doc", "dazov")
        shutil.copytree(os.path.join(docs, "examples"), os.path.join(work, "examples"))
        shutil.copy(os.path.join(docs, "para.txt"), work)
        os.mkdir(os.path.join(work, "out"))
        env = dict(os.environ, PATH=bin_dir + os.pathsep + "/usr/bin:/bin", MPLBACKEND="Agg")
        ran = run(["dazov_nrm", "-j", "3"], cwd=work, env=env)
        check(ran.returncode == 0, "the installed program exits %d on the bundled example:\n%s" %
              (ran.returncode, ran.stdout.decode(errors="replace")[-2000:]))
        golden = os.path.join(source, "tests", "e2e", "example_default")
        for name in ("sir_average.txt", "sir_rounds.txt"):
            made = os.path.join(work, "out", name)
            check(os.path.exists(made) and read(made) == read(os.path.join(golden, "expected", "out", name)),
                  "out/%s of the installed program differs from the bundled example's golden" % name)
        check(masked_console(source, ran.stdout) == masked_console(source, read(os.path.join(golden, "stdout"))),
              "the installed program's console differs from the bundled example's golden")

        netgen = run(["dazov-netgen", "--model", "er", "--nodes", "200", "--mean-degree", "4", "--seed", "3",
                      "--out", "er.txt"], cwd=work, env=env)
        check(netgen.returncode == 0 and b"[NETWORK_INFO]" in netgen.stdout,
              "dazov-netgen exits %d: %s" % (netgen.returncode, netgen.stderr.decode(errors="replace")))
        check(os.path.exists(os.path.join(work, "er.txt")) and read(os.path.join(work, "er.txt")).count(b"\n") == 400,
              "dazov-netgen did not write the 400 edges of ER(200, mean degree 4)")
        plot = run(["dazov-plot", "out/sir_rounds.txt", "band.png", "--band", "90", "--mean", "--names", "S,I,R"],
                   cwd=work, env=env)
        picture = os.path.join(work, "band.png")
        check(plot.returncode == 0 and os.path.exists(picture) and read(picture)[:8] == b"\x89PNG\r\n\x1a\n",
              "dazov-plot exits %d: %s" % (plot.returncode, plot.stderr.decode(errors="replace")))

        check_man_page(source, os.path.join(prefix, "share", "man", "man1", "dazov_nrm.1"), program)


def owning_package(library):
    """The Debian package that holds a library file, by its path or the
    path of the merged /usr."""
    candidates = {library, os.path.realpath(library)}
    for path in list(candidates):
        if path.startswith("/usr/lib/"):
            candidates.add(path[len("/usr"):])
        elif path.startswith("/lib/"):
            candidates.add("/usr" + path)
    for path in sorted(candidates):
        found = run(["dpkg-query", "-S", path])
        if found.returncode == 0:
            return found.stdout.decode().split(":")[0].strip()
    return None


def test_deb(source, build, cpack):
    for tool in ("dpkg-deb", "dpkg-shlibdeps", "dpkg-query"):
        if not shutil.which(tool):
            print("skipped: %s not found (Debian: dpkg-dev)" % tool)
            sys.exit(SKIP)
    with tempfile.TemporaryDirectory(prefix="dazov-deb-") as tmp:
        made = run([cpack, "-G", "DEB", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", tmp])
        debs = [name for name in os.listdir(tmp) if name.endswith(".deb")]
        if not check(made.returncode == 0 and len(debs) == 1,
                     "cpack -G DEB failed or made %r:\n%s" % (debs, made.stdout.decode(errors="replace")[-2000:])):
            return
        deb = os.path.join(tmp, debs[0])
        info = run(["dpkg-deb", "--field", deb, "Package", "Version", "Depends"]).stdout.decode()
        fields = dict(re.findall(r"^(\w+): (.*)$", info, re.M))
        version = project_version(source)
        check(fields.get("Package") == "dazov" and fields.get("Version") == version,
              "package [%s] version [%s], expected dazov %s" % (fields.get("Package"), fields.get("Version"), version))
        depends = {entry.split()[0] for entry in fields.get("Depends", "").split(",") if entry.strip()}
        print("Depends:", fields.get("Depends"))
        contents = run(["dpkg-deb", "--contents", deb]).stdout.decode()
        files = set(re.findall(r" \./(\S+)$", contents, re.M))
        for name in ["usr/bin/" + p for p in PROGRAMS] + ["usr/" + name for name in INSTALLED]:
            check(name in files, "the package does not hold /%s" % name)
        # Every library the programs link comes with a dependency on its
        # package; the plotter's interpreter and libraries too.
        for program in ("dazov_nrm", "netgen"):
            path = os.path.join(build, program) if program == "dazov_nrm" else os.path.join(build, "tools", program)
            needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[(\S+)\]",
                                    run(["readelf", "-d", path]).stdout.decode()))
            resolved = dict(re.findall(r"^\s*(\S+) => (/\S+)", run(["ldd", path]).stdout.decode(), re.M))
            check(needed and needed <= set(resolved), "%s: libraries %s not resolved by ldd" % (program, needed))
            for library in sorted(resolved[name] for name in needed if name in resolved):
                package = owning_package(library)
                if package is None:
                    continue
                check(package.split(":")[0] in depends,
                      "%s loads %s of package %s, which Depends does not name" % (program, library, package))
        for package in ("python3", "python3-matplotlib", "python3-numpy"):
            check(package in depends, "Depends lacks %s, which dazov-plot needs" % package)


def test_module(source, build, extension):
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(\S+)\]", run(["readelf", "-d", extension]).stdout.decode())
    check(needed, "readelf found no libraries in %s" % extension)
    check(not [name for name in needed if name.startswith("libmpi")], "the extension links %s" % needed)
    undefined = run(["nm", "-D", "--undefined-only", extension]).stdout.decode()
    calls = sorted(set(re.findall(r"\b(P?MPI_\w+)", undefined)))
    check(not calls, "the extension calls %d MPI functions: %s ..." % (len(calls), ", ".join(calls[:5])))
    print("the extension links", ", ".join(needed))


TESTS = {"prefix": test_prefix, "deb": test_deb, "module": test_module}


def main():
    if len(sys.argv) != 5 or sys.argv[1] not in TESTS:
        sys.exit(__doc__)
    what, source, build, tool = sys.argv[1:]
    TESTS[what](os.path.abspath(source), os.path.abspath(build), tool)
    if failures:
        print("%d failure(s)" % len(failures))
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
