// The entry point: one command line, one batch run.
#include "dazov_nrm.h"

#include <cstdio>
#include <cstring>

#include "console.h"
#include "nrm.h"
#include "para.h"

static const char kUsage[] =
    "usage: dazov_nrm [CONFIG] [LEVEL]\n"
    "       dazov_nrm --help | --version\n"
    "\n"
    "Simulates a stochastic compartment model on a multilayer network by the\n"
    "next-reaction method, as the configuration file describes it.\n"
    "\n"
    "  CONFIG  the configuration file (default: para.txt in the working directory)\n"
    "  LEVEL   TRACE: stage messages; DEBUG: also one line per event and dumps of\n"
    "          the loaded model; any other word is ignored\n"
    "\n"
    "The configuration sections and the file formats are described in README.md\n"
    "at the root of the source tree.\n";

int dazov_main(int argc, char** argv) {
  log_level = 0;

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
    config = open_input_or_exit(argv[1], " para file [%s] read error\n", argv[1]).release();
    if (argc > 2) {
      if (strcmp(argv[2], "DEBUG") == 0)
        log_level = 2;
      else if (strcmp(argv[2], "TRACE") == 0)
        log_level = 1;
    }
  } else {
    config =
        open_input_or_exit("para.txt", "cann't open default config file[para.txt], please check again\n").release();
  }

  Graph graph;
  TransParam trans;
  NodeStatus status;
  SimParam sim;

  read_model_parameters(config, graph, trans, status, sim);
  read_network_info(config, graph);
  init_graph(graph);
  status.node_begin = graph.node_begin;
  status.node_end = graph.node_end;
  read_status_file(config, graph, status, sim.random_seed);
  load_edges(config, graph);

  int result = run_simulation(graph, trans, status, sim);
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
