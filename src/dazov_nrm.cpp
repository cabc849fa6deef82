// The entry point: one command line, one batch run.
#include "dazov_nrm.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console.h"
#include "nrm.h"
#include "nrm_mpi.h"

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
    "The configuration sections and the file formats are described in README.md\n"
    "at the root of the source tree.\n";

// Reads "-j N" or "--threads N" at argv[1], if there; returns how many
// arguments it took. A value that is not a positive integer ends the run.
static int read_thread_option(int argc, char** argv, ThreadOptions& options) {
  if (argc < 2 || (strcmp(argv[1], "-j") != 0 && strcmp(argv[1], "--threads") != 0)) return 0;
  if (argc < 3) fatal("option [%s] needs a number of threads\n", argv[1]);
  const char* text = argv[2];
  char* end = nullptr;
  errno = 0;
  const unsigned long long n = text[0] >= '0' && text[0] <= '9' ? strtoull(text, &end, 10) : 0;
  if (!end || *end != '\0' || n == 0) fatal("option [%s] value [%s] is not a positive integer\n", argv[1], text);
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

  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    printf("%s", kUsage);
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("dazov_nrm %s\n", DAZOV_VERSION);
    return 0;
  }

  FILE* config = nullptr;
  if (argc > 1) {
    config = fopen(argv[1], "r");
    if (!config) {
      printf(" para file [%s] read error\n", argv[1]);
      fatal_exit();
    }
    if (argc > 2) {
      if (strcmp(argv[2], "DEBUG") == 0)
        log_level = 2;
      else if (strcmp(argv[2], "TRACE") == 0)
        log_level = 1;
    }
  } else {
    config = fopen("para.txt", "r");
    if (!config) {
      printf("cann't open default config file[para.txt], please check again\n");
      fatal_exit();
    }
  }

  Graph graph;
  TransParam trans;
  NodeStatus status;
  SimParam sim;

  read_model_parameters(config, graph, trans, status, sim);
  // A drawn seed is rank 0's on every rank.
  if (!sim.seed_configured) sim.random_seed = ranks_seed(sim.random_seed);
  ranks_stage_done();
  read_network_info(config, graph);
  ranks_stage_done();
  init_graph(graph);
  status.node_begin = graph.node_begin;
  status.node_end = graph.node_end;
  ranks_stage_done();
  read_status_file(config, graph, status, sim.random_seed);
  ranks_stage_done();
  load_edges(config, graph);
  ranks_stage_done();

  int result = run_simulation(graph, trans, status, sim, threads);
  if (result != 0)
    printf("simulation error[%d]\n", result);
  else
    printf("\nsimulation success!\n");

  fclose(config);
  free_graph(graph);
  free_trans_param(trans);
  status.status.reset();
  status.population.reset();
  sim.out_file.clear();
  fflush(stdout);
  return 0;
}

}  // namespace

int dazov_main(int argc, char** argv) {
  if (!ranks_start(argc, argv)) return ranks_end(0);
  return ranks_end(run_job(argc, argv));
}
