// The model-parameter stage over an arbitrary configuration text.
#include <cmath>
#include <cstdlib>

#include "dazov_nrm.h"
#include "harness.h"

namespace {

// A stage that returned must have filled its records consistently: every rate
// row of every used compartment exists and holds finite, non-negative rates
// with the row total in its last column.
void check_rows(const RateMatrix& matrix, uint64_t begin, uint64_t end) {
  if (matrix.row_begin() != begin || matrix.row_end() != end) abort();
  for (uint64_t r = begin; r < end; ++r) {
    if (!matrix[r]) abort();
    for (uint64_t c = begin; c <= end; ++c)
      if (!(matrix[r][c] >= 0) || std::isinf(matrix[r][c])) abort();
  }
}

// The time limit is a number of zero or more, finite when rounds are
// averaged over its intervals.
void check_limits(const SimParam& sim) {
  if (!(sim.max_time >= 0)) abort();
  if (std::isinf(sim.max_time) && sim.sim_rounds > 1) abort();
}

void check_parameters(const Graph& graph, const TransParam& trans, const NodeStatus& status) {
  const uint64_t begin = trans.status_begin, end = begin + trans.comp_num;
  if (graph.layer_num == 0 || trans.layer_num != graph.layer_num) abort();
  if (status.comp_num != trans.comp_num || status.status_begin != begin || trans.comp_num == 0) abort();
  check_rows(trans.nodal, begin, end);
  if (trans.edged.size() != trans.layer_num || trans.inducer.size() != trans.layer_num) abort();
  for (const RateMatrix& m : trans.edged) check_rows(m, begin, end);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  harness_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemFile config_file;
  config_file.set(std::string_view(reinterpret_cast<const char*>(data), size));
  FILE* config = config_file.open();
  if (!config) abort();
  Graph graph;
  TransParam trans;
  NodeStatus status;
  SimParam sim;
  if (run_stage([&] { read_model_parameters(config, graph, trans, status, sim); })) {
    check_parameters(graph, trans, status);
    check_limits(sim);
  }
  fclose(config);
  return 0;
}
