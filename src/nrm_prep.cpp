// Preprocessing of the loaded model: the adjacency the event loop walks (the
// stored edges grouped by source), the inducer weights and the node rates.
#include <algorithm>
#include <cstdio>
#include <limits>
#include <type_traits>

#include "console.h"
#include "nrm.h"
#include "nrm_memory.h"

namespace {

// `row` names the table and what its rows stand for, for the message of a
// row that cannot be allocated.
template <class T>
std::vector<Array<T>> alloc_matrix(uint64_t rows, uint64_t cols, const char* row) {
  std::vector<Array<T>> matrix;
  if (rows > std::numeric_limits<uint64_t>::max() / 8 || !try_resize(matrix, rows))
    fatal("2-D Memory allocation failure, size[%zu]\n", static_cast<size_t>(rows * 8));
  uint64_t row_bytes = 0;
  const uint64_t saturated = std::numeric_limits<int64_t>::max();
  const bool sized = array_bytes<T>(cols, &row_bytes) && (rows == 0 || row_bytes <= saturated / rows);
  MemoryPlan plan(sized ? rows * row_bytes : saturated);
  for (uint64_t i = 0; i < rows; ++i) {
    matrix[i] = alloc_huge_zeroed<T>(cols);
    if (!matrix[i]) {
      uint64_t bytes = 0;
      if (!array_bytes<T>(cols, &bytes)) bytes = std::numeric_limits<uint64_t>::max();
      fatal("2-D Memory allocation failure for %s[%zu/%zu], size[%zu]\n", row, static_cast<size_t>(i + 1),
            static_cast<size_t>(rows), static_cast<size_t>(bytes));
    }
  }
  return matrix;
}

template <class E>
void check_edge_ranges(const E* edges, uint64_t n, uint64_t layer, uint32_t node_begin, uint32_t node_end) {
  for (uint64_t j = 0; j < n; ++j) {
    const E& e = edges[j];
    if (e.src < node_begin || e.src >= node_end || e.dst < node_begin || e.dst >= node_end)
      fatal("edge out of node range, layer[%zu] edge[%zu] src[%u] dst[%u] range[%u - %u]\n",
            static_cast<size_t>(layer), static_cast<size_t>(j), e.src, e.dst, node_begin, node_end - 1);
  }
}

uint64_t edge_count(const Graph& graph, uint64_t k) { return graph.edge_num[k]; }

template <class T>
Array<T> alloc_or_die(uint64_t n) {
  Array<T> a = alloc_huge<T>(n);
  if (!a) {
    uint64_t bytes = 0;
    if (!array_bytes<T>(n, &bytes)) bytes = std::numeric_limits<uint64_t>::max();
    fatal("Memory allocation failure, size[%zu]\n", static_cast<size_t>(bytes));
  }
  return a;
}

// Stable counting sort into node_end groups, in time linear in the items:
// walk(visit) calls visit(key, item) for every item, in the same order each
// time; put(slot, item) stores an item at its place. Returns the node_end + 1
// offsets: the items of key v take the slots offset[v] .. offset[v + 1] - 1,
// in walk order.
template <class Walk, class Put>
Array<uint32_t> group_by_key(uint32_t node_end, Walk walk, Put put) {
  const uint64_t size = uint64_t{node_end} + 1;
  Array<uint32_t> offset = alloc_or_die<uint32_t>(size);
  uint32_t* off = offset.get();
  std::fill_n(off, size, 0u);
  walk([off](uint32_t key, const auto&) { ++off[uint64_t{key} + 1]; });
  for (uint64_t v = 1; v < size; ++v) off[v] += off[v - 1];
  // off[v] is now the first slot of key v and serves as its cursor: once
  // every item is placed it has moved to the first slot of key v + 1, so one
  // shift by a place restores the offsets without a second array.
  walk([off, &put](uint32_t key, const auto& item) { put(off[key]++, item); });
  std::copy_backward(off, off + node_end, off + size);
  off[0] = 0;
  return offset;
}

template <class E>
LayerAdjacency forward_layer(const E* edges, uint64_t n, uint32_t node_end) {
  constexpr bool kWeighted = std::is_same_v<E, WeightedEdge>;
  LayerAdjacency a;
  a.dst = alloc_or_die<uint32_t>(n);
  if constexpr (kWeighted) a.weight = alloc_or_die<double>(n);
  a.offset = group_by_key(
      node_end,
      [edges, n](auto&& visit) {
        for (uint64_t j = 0; j < n; ++j) visit(edges[j].src, edges[j]);
      },
      [&a](uint32_t slot, const E& e) {
        a.dst[slot] = e.dst;
        if constexpr (kWeighted) a.weight[slot] = e.weight;
      });
  return a;
}

// An edge of the forward adjacency seen from its destination.
struct IncomingEdge {
  uint32_t src;
  uint32_t at;  // its position in the forward adjacency
};

LayerAdjacency reverse_layer(const LayerAdjacency& forward, uint32_t node_end) {
  const uint64_t n = forward.offset[node_end];
  LayerAdjacency a;
  a.dst = alloc_or_die<uint32_t>(n);
  if (forward.weight) a.weight = alloc_or_die<double>(n);
  a.offset = group_by_key(
      node_end,
      [&forward, node_end](auto&& visit) {
        for (uint32_t v = 0; v < node_end; ++v)
          for (uint32_t i = forward.offset[v]; i < forward.offset[uint64_t{v} + 1]; ++i)
            visit(forward.dst[i], IncomingEdge{v, i});
      },
      [&a, &forward](uint32_t slot, const IncomingEdge& e) {
        a.dst[slot] = e.src;
        if (a.weight) a.weight[slot] = forward.weight[e.at];
      });
  return a;
}

// Adds, along the edges of every node in the inducer compartment, the edge's
// weight (or 1) to its destination. Walking the sources in ascending order,
// each source's edges in adjacency order, every destination receives its
// terms in the order of the edges grouped by source.
void add_inducer_weights(const LayerAdjacency& a, uint32_t node_begin, uint32_t node_end,
                         const uint64_t* status, uint64_t inducer, double* weight) {
  const uint32_t* off = a.offset.get();
  const uint32_t* dst = a.dst.get();
  const double* w = a.weight.get();
  for (uint32_t v = node_begin; v < node_end; ++v) {
    if (status[v] != inducer) continue;
    if (w)
      for (uint32_t i = off[v]; i < off[uint64_t{v} + 1]; ++i) weight[dst[i]] += w[i];
    else
      for (uint32_t i = off[v]; i < off[uint64_t{v} + 1]; ++i) weight[dst[i]] += 1.0;
  }
}

// The same with [INFECTIOUSNESS] or [NODE_FILE]: every source adds the
// edge's weight (or 1) times its infectivity times the infectiousness of its
// compartment on the layer (`row`, by compartment - status_begin), in the
// same order.
void add_graded_weights(const LayerAdjacency& a, uint32_t node_begin, uint32_t node_end, const uint64_t* status,
                        uint64_t status_begin, const double* row, const double* infectivity, double* weight) {
  const uint32_t* off = a.offset.get();
  const uint32_t* dst = a.dst.get();
  const double* w = a.weight.get();
  for (uint32_t v = node_begin; v < node_end; ++v) {
    const double f = row[status[v] - status_begin] * (infectivity ? infectivity[v] : 1.0);
    if (f == 0) continue;
    if (w)
      for (uint32_t i = off[v]; i < off[uint64_t{v} + 1]; ++i) weight[dst[i]] += w[i] * f;
    else
      for (uint32_t i = off[v]; i < off[uint64_t{v} + 1]; ++i) weight[dst[i]] += f;
  }
}

double add_initial_rates(const Graph& graph, const TransParam& trans, const NodeStatus& status,
                         const MatrixF64& inducer_weight, double* rate) {
  const uint64_t total_col = trans.status_begin + trans.comp_num;
  // Only the entries below node_begin are not written by the loop.
  std::fill_n(rate, graph.node_begin, 0.0);
  // A node's susceptibility multiplies its weights wherever a rate is made
  // of them, as in the event step.
  const double* susceptibility = trans.susceptibility.empty() ? nullptr : trans.susceptibility.data();
  double total = 0;
  for (uint64_t v = graph.node_begin; v < graph.node_end; ++v) {
    const uint64_t s = status.status[v];
    double r = trans.nodal[s][total_col];
    for (uint64_t k = 0; k < graph.layer_num; ++k) {
      const double w = inducer_weight[k][v];
      // A weight of zero or less adds nothing here (the event step, by
      // contrast, takes every layer as it is).
      if (w > 0) r += (susceptibility ? susceptibility[v] * w : w) * trans.edged[k][s][total_col];
    }
    rate[v] = r;
    total += r;
  }
  return total;
}

}  // namespace

MatrixF64 alloc_matrix_f64(uint64_t rows, uint64_t cols) {
  return alloc_matrix<double>(rows, cols, "inducer weight table layer");
}
MatrixI64 alloc_matrix_i64(uint64_t rows, uint64_t cols) {
  return alloc_matrix<int64_t>(rows, cols, "interval table compartment");
}

void check_model_ranges(const Graph& graph, const TransParam& trans, const NodeStatus& status) {
  for (uint64_t k = 0; k < graph.layer_num; ++k) {
    if (graph.weighted)
      check_edge_ranges(graph.wedges[k].get(), edge_count(graph, k), k, graph.node_begin, graph.node_end);
    else
      check_edge_ranges(graph.edges[k].get(), edge_count(graph, k), k, graph.node_begin, graph.node_end);
  }
  const uint64_t first = trans.status_begin, last = trans.status_begin + trans.comp_num;
  for (uint64_t v = graph.node_begin; v < graph.node_end; ++v) {
    const uint64_t s = status.status[v];
    if (s < first || s >= last)
      fatal("node[%u] status[%zu] out of compartment range[%zu - %zu]\n", static_cast<uint32_t>(v),
            static_cast<size_t>(s), static_cast<size_t>(first), static_cast<size_t>(last - 1));
  }
}

std::vector<LayerAdjacency> build_adjacency(const Graph& graph) {
  std::vector<LayerAdjacency> layers(graph.layer_num);
  for (uint64_t k = 0; k < graph.layer_num; ++k) {
    const uint64_t n = edge_count(graph, k);
    if (graph.weighted)
      layers[k] = forward_layer(graph.wedges[k].get(), n, graph.node_end);
    else
      layers[k] = forward_layer(graph.edges[k].get(), n, graph.node_end);
  }
  return layers;
}

std::vector<LayerAdjacency> build_reverse_adjacency(const std::vector<LayerAdjacency>& forward,
                                                    uint32_t node_end) {
  std::vector<LayerAdjacency> layers(forward.size());
  for (size_t k = 0; k < forward.size(); ++k) layers[k] = reverse_layer(forward[k], node_end);
  return layers;
}

void release_edge_arrays(Graph& graph) {
  graph.edges.clear();
  graph.wedges.clear();
}

double init_weights_and_rates(const Graph& graph, const TransParam& trans, const NodeStatus& status,
                              const std::vector<LayerAdjacency>& adjacency, MatrixF64& inducer_weight,
                              Array<double>& rate) {
  TRACE("nrm", " initial inducer\n");
  inducer_weight = alloc_matrix_f64(graph.layer_num, graph.node_end);
  const uint64_t M = trans.comp_num;
  const double* infectivity = trans.infectivity.empty() ? nullptr : trans.infectivity.data();
  for (uint64_t k = 0; k < graph.layer_num; ++k) {
    if (trans.infectiousness.empty())
      add_inducer_weights(adjacency[k], graph.node_begin, graph.node_end, status.status.get(), trans.inducer[k],
                          inducer_weight[k].get());
    else
      add_graded_weights(adjacency[k], graph.node_begin, graph.node_end, status.status.get(),
                         trans.status_begin, trans.infectiousness.data() + k * M, infectivity,
                         inducer_weight[k].get());
  }
  TRACE("nrm", " initial inducer success\n");
  // The adjacency, built before the weights, is the index of every node's
  // edges; these two lines keep their place among the stages of the trace.
  TRACE("nrm", " initial index\n");
  TRACE("nrm", " initial index success\n");
  TRACE("nrm", "calculate initial Ri\n");
  rate = alloc_huge<double>(graph.node_end);
  if (!rate) fatal("Memory allocation failure, size[%zu]\n", static_cast<size_t>(graph.node_end) * 8);
  const double total = add_initial_rates(graph, trans, status, inducer_weight, rate.get());
  TRACE("nrm", "calculate initial Ri success\n");
  return total;
}
