// The entry point: one command line, one batch run.
#include "dazov_nrm.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "console.h"
#include "interrupt.h"
#include "memory_figures.h"
#include "nrm.h"
#include "nrm_mpi.h"
#include "nrm_output_file.h"
#include "para.h"

static const char kUsage[] =
    "usage: dazov_nrm [-j N] [CONFIG] [LEVEL]\n"
    "       dazov_nrm --help | --version\n"
    "\n"
    "Simulates a stochastic compartment model on a multilayer network by the\n"
    "next-reaction method, as the configuration file describes it.\n"
    "\n"
    "  -j N, --threads N\n"
    "          run the rounds of a run of several rounds on N threads (default:\n"
    "          one per hardware thread); never more than there are rounds or than\n"
    "          fit in memory, one at the DEBUG level. The results are the same for\n"
    "          any N.\n"
    "  CONFIG  the configuration file (default: para.txt in the working directory)\n"
    "  LEVEL   TRACE: stage messages; DEBUG: also one line per event and dumps of\n"
    "          the loaded model; any other word is ignored\n"
    "\n"
    "The configuration sections and the file formats are described in\n"
    "docs/formats.md in the source tree.\n";

namespace {

// An ending that bypasses exit() (an exception nobody catches) still leaves
// the console's last lines in the log.
[[noreturn]] void flush_and_abort() {
  fflush(stdout);
  abort();
}

// The console of a batch job goes to a file or a pipe, where the standard
// library would hold up to a block of it: a job killed meanwhile (by a
// scheduler, or for memory) would lose the lines that say how far it got.
// Every line is handed over at once instead; only the debug level, with a
// line per event, keeps the block buffer for speed.
void buffer_console_by_line(int argc, char** argv) {
  const bool debug = argc > 2 && strcmp(argv[2], "DEBUG") == 0;
  if (!debug) setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
}

}  // namespace

// Reads "-j N" or "--threads N" at argv[1], if there; returns how many
// arguments it took. A value that is not a positive integer ends the run.
static int read_thread_option(int argc, char** argv, ThreadOptions& options) {
  if (argc < 2 || (strcmp(argv[1], "-j") != 0 && strcmp(argv[1], "--threads") != 0)) return 0;
  if (argc < 3) fatal("option [%s] needs a number of threads\n", argv[1]);
  const char* text = argv[2];
  char* end = nullptr;
  errno = 0;
  const unsigned long long n = text[0] >= '0' && text[0] <= '9' ? strtoull(text, &end, 10) : 0;
  if (!end || *end != '\0' || n == 0)
    fatal("option [%s] value [%s] is not a positive integer\n", argv[1], text);
  if (errno == ERANGE || n > UINT32_MAX)
    fatal("option [%s] value [%s] is above the largest number of threads [%u]\n", argv[1], text, UINT32_MAX);
  options.threads = static_cast<uint32_t>(n);
  return 2;
}

namespace {

int run_job(int argc, char** argv) {
  log_level = 0;
  ThreadOptions threads;
  const int taken = read_thread_option(argc, argv, threads);
  // The configuration path and the level follow the option.
  argc -= taken;
  argv += taken;
  buffer_console_by_line(argc, argv);
  std::set_terminate(flush_and_abort);

  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    console_printf("%s", kUsage);
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    console_printf("dazov_nrm %s\n", DAZOV_VERSION);
    return 0;
  }

  check_memory_environment();

  // "dazov_nrm para.txt -j 2" would take "-j" for the level word, which
  // ignores it, and run on the default threads without a word.
  if (argc > 2 && argv[2][0] == '-')
    console_printf(
        "note: [%s] after the configuration path is taken for the LEVEL word and ignored; options come before "
        "the path: dazov_nrm [-j N] [CONFIG] [LEVEL]\n",
        argv[2]);

  FILE* config = nullptr;
  if (argc > 1) {
    config = open_input_or_exit(argv[1], " para file [%s] read error\n", argv[1]).release();
    if (argc > 2) {
      if (strcmp(argv[2], "DEBUG") == 0)
        log_level = 2;
      else if (strcmp(argv[2], "TRACE") == 0)
        log_level = 1;
    }
  } else {
    config = open_input_or_exit("para.txt", "cann't open default config file[para.txt], please check again\n")
                 .release();
  }

  install_interrupt_handlers();
  Graph graph;
  TransParam trans;
  NodeStatus status;
  SimParam sim;

  read_model_parameters(config, graph, trans, status, sim);
  // A drawn seed is rank 0's on every rank.
  if (!sim.seed_configured) sim.random_seed = ranks_seed(sim.random_seed);
  // The result replaces its target; an input named as the result would be
  // lost. The edge and status files are checked as they are opened.
  guard_output_path(sim.out_file.c_str());
  if (sim.sim_rounds > 1) {
    const std::vector<NamedOutput> outputs = output_names(sim);
    for (size_t i = 1; i < outputs.size(); ++i) guard_output_path_also(outputs[i].section, outputs[i].path);
    // Nor may two of them be one file, by any of its names.
    if (refuse_shared_outputs(outputs)) fatal_exit();
  }
  check_input_is_not_output(fileno(config), argc > 1 ? argv[1] : "para.txt");
  interrupt_poll();
  ranks_stage_done();
  read_network_info(config, graph);
  interrupt_poll();
  ranks_stage_done();
  init_graph(graph);
  status.node_begin = graph.node_begin;
  status.node_end = graph.node_end;
  check_schedule_nodes(sim.schedule, graph);
  ranks_stage_done();
  read_status_file(config, graph, status, sim.random_seed);
  read_node_factors(config, graph, trans);
  interrupt_poll();
  ranks_stage_done();
  load_edges(config, graph);
  interrupt_poll();
  ranks_stage_done();
  // What the ranks of a job compare before any round runs; the engine
  // drops the stored edges once it has grouped them.
  ranks_keep_digest(graph, trans, status, sim);

  int result = run_simulation(graph, trans, status, sim, threads);
  if (result != 0)
    console_printf("simulation error[%d]\n", result);
  else
    console_printf("\nsimulation success!\n");

  fclose(config);
  free_graph(graph);
  free_trans_param(trans);
  status.status.reset();
  status.population.reset();
  sim.out_file.clear();
  fflush(stdout);
  // A failed simulation is a failed run, for the scripts and schedulers
  // that read the status.
  return result == 0 ? 0 : -1;
}

}  // namespace

int dazov_main(int argc, char** argv) {
  if (!ranks_start(argc, argv)) return ranks_end(0);
  return ranks_end(run_job(argc, argv));
}
