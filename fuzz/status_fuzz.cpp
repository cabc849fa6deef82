// The initial-status stage over an arbitrary status file, for one of a few
// small fixed networks and models chosen by the input's first byte. The
// rest of the input is the status file; its line count picks the form (one
// compartment per node, counts per compartment, or a default with
// exceptions), so all three are reached from the content alone.
#include <cstdlib>
#include <iterator>
#include <string>

#include "dazov_nrm.h"
#include "harness.h"

namespace {

struct Shape {
  uint32_t node_begin, node_end;
  uint64_t status_begin, comp_num;
};

// A network of one node (where a one-line file is one status per node), one
// whose ids start above 0, a one-compartment model and a plain SIR.
constexpr Shape kShapes[] = {
    {0, 10, 0, 3},
    {1, 2, 1, 2},
    {5, 13, 2, 4},
    {0, 3, 0, 1},
};

// A stage that returned has given every node a compartment of the model and
// counted each node once.
void check_status(const Shape& s, const NodeStatus& status) {
  uint64_t counted = 0;
  for (uint64_t c = s.status_begin; c < s.status_begin + s.comp_num; ++c) counted += status.population[c];
  if (counted != s.node_end - s.node_begin) abort();
  for (uint64_t c = s.status_begin; c < s.status_begin + s.comp_num; ++c) {
    uint64_t nodes = 0;
    for (uint32_t n = s.node_begin; n < s.node_end; ++n) nodes += status.status[n] == c;
    if (nodes != status.population[c]) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  harness_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemFile config_file, status_file;
  const Shape& shape = kShapes[(size > 0 ? data[0] : 0) % std::size(kShapes)];
  status_file.set(split_parts(data, size, 1)[0]);
  config_file.set("[STATUS_FILE]\n" + status_file.path() + "\n");

  Graph graph;
  graph.layer_num = 1;
  graph.node_begin = shape.node_begin;
  graph.node_end = shape.node_end;
  graph.node_num = shape.node_end - shape.node_begin;
  NodeStatus status;
  status.comp_num = shape.comp_num;
  status.status_begin = shape.status_begin;
  status.node_begin = shape.node_begin;
  status.node_end = shape.node_end;

  FILE* config = config_file.open();
  if (!config) abort();
  if (run_stage([&] { read_status_file(config, graph, status, 12345); })) check_status(shape, status);
  fclose(config);
  return 0;
}
