"""Builds the package dazov for pip (pyproject.toml): the Python files of
python/dazov and the extension dazov._engine, which CMake compiles from the
engine's sources (python/CMakeLists.txt) for the interpreter that runs this
build. Everything setuptools makes goes under build/pip/, beside the CMake
build of the program.

CMAKE_BUILD_PARALLEL_LEVEL sets the number of compile jobs (default: one per
hardware thread); CMAKE sets the cmake to run.
"""
import glob
import os
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))
BUILD_BASE = os.path.join("build", "pip")


def project_version():
    """The version of the project() line of CMakeLists.txt, the program's."""
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        found = re.search(r"project\(dazov_nrm VERSION ([0-9]+\.[0-9]+\.[0-9]+)", f.read())
    if not found:
        sys.exit("setup.py: no 'project(dazov_nrm VERSION x.y.z' line in CMakeLists.txt")
    return found.group(1)


class CMakeExtension(Extension):
    """An extension that CMake builds: no sources for setuptools."""

    def __init__(self, name, target):
        super().__init__(name, sources=[])
        self.target = target


class CMakeBuild(build_ext):
    """Configures a CMake build of the extension alone (no tests, no MPI: the
    module never uses it) and copies the module where setuptools wants it."""

    def build_extension(self, ext):
        cmake = os.environ.get("CMAKE") or shutil.which("cmake")
        if not cmake:
            sys.exit("setup.py: cmake not found (Debian: apt-get install cmake)")
        folder = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        configure = [cmake, "-S", ROOT, "-B", folder, "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF",
                     "-DDAZOV_PYTHON=ON", "-DDAZOV_MPI=OFF", "-DDAZOV_BENCH=OFF",
                     "-DPython_EXECUTABLE=" + sys.executable]
        subprocess.check_call(configure)
        subprocess.check_call([cmake, "--build", folder, "--target", ext.target, "--parallel", jobs])
        built = glob.glob(os.path.join(folder, "python", "dazov", "_engine*.so"))
        if len(built) != 1:
            sys.exit("setup.py: expected one built _engine module in %s, found %r" % (folder, built))
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(built[0], target)


os.makedirs(os.path.join(ROOT, BUILD_BASE), exist_ok=True)
setup(
    version=project_version(),
    ext_modules=[CMakeExtension("dazov._engine", "dazov_engine")],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": BUILD_BASE}, "egg_info": {"egg_base": BUILD_BASE}},
)
