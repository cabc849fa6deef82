// The network stages (description, edge arrays, loading) over arbitrary edge
// files. The input's first byte chooses the setting:
//   bit 0  directed network
//   bit 1  two layers instead of one
//   bit 2  a [NETWORK_INFO] section instead of the scan of the edge files
// The rest is cut at "\n%%\n" into the [NETWORK_INFO] body (when bit 2 is
// set) and then one edge file per layer. Weighted and unweighted files are
// both reached: the description's flag or the scan's column count decides.
#include <cmath>
#include <cstdlib>
#include <string>
#include <type_traits>

#include "dazov_nrm.h"
#include "harness.h"

namespace {

// A stage that returned has stored only edges inside the node range, with
// finite weights, and, in an undirected network, every edge once each way,
// the reverse copies after the edges as read.
template <class E>
void check_layer(const Graph& graph, const E* edges, uint64_t stored) {
  for (uint64_t j = 0; j < stored; ++j) {
    if (edges[j].src < graph.node_begin || edges[j].src >= graph.node_end || edges[j].dst < graph.node_begin ||
        edges[j].dst >= graph.node_end)
      abort();
    if constexpr (std::is_same_v<E, WeightedEdge>)
      if (!std::isfinite(edges[j].weight)) abort();
  }
  if (graph.directed) return;
  if (stored % 2 != 0) abort();
  const uint64_t half = stored / 2;
  for (uint64_t j = 0; j < half; ++j)
    if (edges[half + j].src != edges[j].dst || edges[half + j].dst != edges[j].src) abort();
}

void check_graph(const Graph& graph) {
  if (!(graph.node_begin < graph.node_end) || graph.node_num != graph.node_end - graph.node_begin) abort();
  if (graph.edge_num.size() != graph.layer_num) abort();
  for (uint64_t i = 0; i < graph.layer_num; ++i) {
    if (graph.weighted)
      check_layer(graph, graph.wedges.at(i).get(), graph.edge_num[i]);
    else
      check_layer(graph, graph.edges.at(i).get(), graph.edge_num[i]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  harness_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemFile config_file, layer_files[2];
  const uint8_t flags = size > 0 ? data[0] : 0;
  const bool directed = flags & 1;
  const uint64_t layers = flags & 2 ? 2 : 1;
  const bool described = flags & 4;

  const auto parts = split_parts(data, size, layers + (described ? 1 : 0));
  std::string config = "[DATA_FILE]\n";
  for (uint64_t i = 0; i < layers; ++i) {
    layer_files[i].set(parts[i + (described ? 1 : 0)]);
    config += layer_files[i].path() + "\n";
  }
  if (described) config += "[NETWORK_INFO]\n" + std::string(parts[0]) + "\n";
  config_file.set(config);

  Graph graph;
  graph.layer_num = layers;
  graph.directed = directed ? 1 : 0;
  FILE* file = config_file.open();
  if (!file) abort();
  const bool loaded = run_stage([&] {
    read_network_info(file, graph);
    init_graph(graph);
    load_edges(file, graph);
  });
  if (loaded) check_graph(graph);
  fclose(file);
  return 0;
}
