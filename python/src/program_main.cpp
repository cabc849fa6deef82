// The program's own command line run inside the interpreter, for
// `python -m dazov`: the console goes to the process's standard output, and
// the result files, the messages, the signals and the exit status are the
// program's. It hands the process over: a refused input or a signal ends the
// interpreter with the program's status, as it ends the program.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "console.h"
#include "dazov_nrm.h"

namespace py = pybind11;

namespace {

int program_main(std::vector<std::string> args) {
  args.insert(args.begin(), "dazov_nrm");
  std::vector<char*> argv;
  for (std::string& word : args) argv.push_back(word.data());
  argv.push_back(nullptr);
  // The module's errors raise exceptions; the program's end the process.
  set_fatal_ending(nullptr);
  int status = 0;
  {
    py::gil_scoped_release unlocked;
    status = dazov_main(static_cast<int>(args.size()), argv.data());
    fflush(stdout);
  }
  return status;
}

}  // namespace

void define_program_main(py::module_& m) {
  m.def("program_main", &program_main, py::arg("args"),
        "Runs dazov_nrm with these arguments in this process; returns its exit status. "
        "Ends the process on a refused input or a signal, as the program does.");
}
