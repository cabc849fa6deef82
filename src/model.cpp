#include "model.h"

static uint64_t limit_bytes = std::numeric_limits<uint64_t>::max();

uint64_t allocation_limit() { return limit_bytes; }

void set_allocation_limit(uint64_t bytes) { limit_bytes = bytes; }

void free_graph(Graph& graph) {
  graph.edges.clear();
  graph.edges.shrink_to_fit();
  graph.wedges.clear();
  graph.wedges.shrink_to_fit();
  graph.edge_num.clear();
  graph.edge_num.shrink_to_fit();
}

void free_trans_param(TransParam& trans) {
  trans.nodal.release();
  trans.edged.clear();
  trans.edged.shrink_to_fit();
  trans.inducer.clear();
  trans.inducer.shrink_to_fit();
}
