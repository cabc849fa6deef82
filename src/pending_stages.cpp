// Placeholders for stages that are not built yet; each is replaced by the
// real definition in its own file (weak symbols give way to it).
#include "console.h"
#include "dazov_nrm.h"
#include "nrm.h"
#include "para.h"

#define PENDING __attribute__((weak))

PENDING void read_model_parameters(FILE*, Graph&, TransParam&, NodeStatus&, SimParam&) {
  fatal("stage read_model_parameters is not built yet\n");
}
PENDING void read_network_info(FILE*, Graph&) { fatal("stage read_network_info is not built yet\n"); }
PENDING void init_graph(Graph&) { fatal("stage init_graph is not built yet\n"); }
PENDING void read_status_file(FILE*, const Graph&, NodeStatus&, uint64_t) {
  fatal("stage read_status_file is not built yet\n");
}
PENDING void load_edges(FILE*, Graph&) { fatal("stage load_edges is not built yet\n"); }
PENDING int run_simulation(Graph&, TransParam&, NodeStatus&, SimParam&) {
  fatal("stage run_simulation is not built yet\n");
}
