// The initial status stage: the status file named by [STATUS_FILE] gives
// every node its first compartment; the initial population is echoed.
#include "console.h"
#include "dazov_nrm.h"
#include "para.h"

int64_t read_status_file(FILE* config, const Graph& graph, NodeStatus& status, uint64_t seed) {
  DEBUG("dazov_nrm", "Read in status file\n");
  const std::string path = read_string_item(config, "[STATUS_FILE]");
  InputFile file = open_input_or_exit(path.c_str(), "Read file[%s] error\n", path.c_str());
  // The placement has a stream of its own, so that it never replays the
  // simulation's numbers.
  Rng rng;
  rng_seed(rng, seed, RNG_STREAM_PLACEMENT);
  const int64_t lines = parse_status(file.get(), graph, status, rng);
  if (lines < 0) fatal("initial status failed\n");
  console_printf("[initial population]\t[");
  for (uint64_t c = status.status_begin; c < status.status_begin + status.comp_num; ++c)
    print_grouped(" ", status.population[c], " ");
  console_printf("]\n");
  file.reset();
  DEBUG("dazov_nrm", "Read in status file success\n");
  return lines;
}
