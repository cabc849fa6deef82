// Preprocessing of the loaded model: edges sorted by source, the adjacency
// index, the inducer weights, the node rates, and the compact adjacency the
// event loop walks.
#include <algorithm>
#include <cstdio>
#include <limits>
#include <type_traits>

#include "console.h"
#include "nrm.h"
#include "nrm_memory.h"

namespace {

template <class T>
std::vector<Array<T>> alloc_matrix(uint64_t rows, uint64_t cols) {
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
      fatal("2-D Memory allocation failure for layer[%zu/%zu], size[%zu]\n", static_cast<size_t>(i + 1),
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

template <class E>
void sort_by_src(E* edges, uint64_t n) {
  std::sort(edges, edges + n, [](const E& a, const E& b) { return compare_src(a, b) < 0; });
}

template <class E>
void add_inducer_weights(const E* edges, uint64_t n, const uint64_t* status, uint64_t inducer, double* weight) {
  for (uint64_t j = 0; j < n; ++j) {
    if (status[edges[j].src] != inducer) continue;
    if constexpr (std::is_same_v<E, WeightedEdge>)
      weight[edges[j].dst] += edges[j].weight;
    else
      weight[edges[j].dst] += 1.0;
  }
}

template <class E>
void index_layer(const E* edges, uint64_t n, uint32_t* index) {
  if (n == 0) return;
  uint32_t cur = edges[0].src;
  uint32_t count = 1;
  for (uint64_t j = 1; j < n; ++j) {
    const uint32_t s = edges[j].src;
    if (s == cur) {
      ++count;
    } else if (s < cur) {
      printf("cur_nod %u next_nod %u\n", cur, s);
      fatal("fatal error:[data matrix sort failed]\n");
    } else {
      for (uint64_t v = uint64_t{cur} + 1; v <= s; ++v) index[v] = count;
      cur = s;
      ++count;
    }
  }
  index[uint64_t{cur} + 1] = count;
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

// Counting pass shared by both directions: offsets of node_end + 1 entries
// from the number of edges keyed by each node.
template <class E, class Key>
Array<uint32_t> count_offsets(const E* edges, uint64_t n, uint32_t node_end, Key key) {
  Array<uint32_t> offset = alloc_or_die<uint32_t>(uint64_t{node_end} + 1);
  std::fill_n(offset.get(), uint64_t{node_end} + 1, 0u);
  for (uint64_t j = 0; j < n; ++j) ++offset[uint64_t{key(edges[j])} + 1];
  for (uint64_t v = 0; v < node_end; ++v) offset[v + 1] += offset[v];
  return offset;
}

template <class E>
LayerAdjacency forward_layer(const E* edges, uint64_t n, uint32_t node_end) {
  LayerAdjacency a;
  // The array is sorted by source, so the edges of each node are already
  // one run in place: only the counts are needed.
  a.offset = count_offsets(edges, n, node_end, [](const E& e) { return e.src; });
  a.dst = alloc_or_die<uint32_t>(n);
  for (uint64_t j = 0; j < n; ++j) a.dst[j] = edges[j].dst;
  if constexpr (std::is_same_v<E, WeightedEdge>) {
    a.weight = alloc_or_die<double>(n);
    for (uint64_t j = 0; j < n; ++j) a.weight[j] = edges[j].weight;
  }
  return a;
}

template <class E>
LayerAdjacency reverse_layer(const E* edges, uint64_t n, uint32_t node_end) {
  LayerAdjacency a;
  a.offset = count_offsets(edges, n, node_end, [](const E& e) { return e.dst; });
  a.dst = alloc_or_die<uint32_t>(n);
  if constexpr (std::is_same_v<E, WeightedEdge>) a.weight = alloc_or_die<double>(n);
  // Stable placement: within one destination the sources keep the order of
  // the sorted edge array.
  Array<uint32_t> next = alloc_or_die<uint32_t>(node_end ? node_end : 1);
  std::copy_n(a.offset.get(), node_end, next.get());
  for (uint64_t j = 0; j < n; ++j) {
    const uint32_t slot = next[edges[j].dst]++;
    a.dst[slot] = edges[j].src;
    if constexpr (std::is_same_v<E, WeightedEdge>) a.weight[slot] = edges[j].weight;
  }
  return a;
}

}  // namespace

MatrixF64 alloc_matrix_f64(uint64_t rows, uint64_t cols) { return alloc_matrix<double>(rows, cols); }
MatrixU32 alloc_matrix_u32(uint64_t rows, uint64_t cols) { return alloc_matrix<uint32_t>(rows, cols); }
MatrixI64 alloc_matrix_i64(uint64_t rows, uint64_t cols) { return alloc_matrix<int64_t>(rows, cols); }

int compare_src(const Edge& a, const Edge& b) { return a.src < b.src ? -1 : (a.src > b.src ? 1 : 0); }
int compare_src(const WeightedEdge& a, const WeightedEdge& b) {
  return a.src < b.src ? -1 : (a.src > b.src ? 1 : 0);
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

void sort_edges(Graph& graph) {
  for (uint64_t k = 0; k < graph.layer_num; ++k) {
    if (graph.weighted)
      sort_by_src(graph.wedges[k].get(), edge_count(graph, k));
    else
      sort_by_src(graph.edges[k].get(), edge_count(graph, k));
  }
}

MatrixF64 init_inducer_weight(const Graph& graph, const NodeStatus& status, const TransParam& trans) {
  TRACE("nrm", " initial inducer\n");
  MatrixF64 weight = alloc_matrix_f64(graph.layer_num, graph.node_end);
  for (uint64_t k = 0; k < graph.layer_num; ++k) {
    if (graph.weighted)
      add_inducer_weights(graph.wedges[k].get(), edge_count(graph, k), status.status.get(), trans.inducer[k],
                          weight[k].get());
    else
      add_inducer_weights(graph.edges[k].get(), edge_count(graph, k), status.status.get(), trans.inducer[k],
                          weight[k].get());
  }
  TRACE("nrm", " initial inducer success\n");
  return weight;
}

MatrixU32& build_index(Graph& graph) {
  TRACE("nrm", " initial index\n");
  graph.index = alloc_matrix_u32(graph.layer_num, uint64_t{graph.node_end} + 1);
  for (uint64_t k = 0; k < graph.layer_num; ++k) {
    const uint64_t n = edge_count(graph, k);
    if (n > std::numeric_limits<uint32_t>::max())
      fatal("layer[%zu] holds %zu edges, more than the index can count[%u]\n", static_cast<size_t>(k),
            static_cast<size_t>(n), std::numeric_limits<uint32_t>::max());
    if (graph.weighted)
      index_layer(graph.wedges[k].get(), n, graph.index[k].get());
    else
      index_layer(graph.edges[k].get(), n, graph.index[k].get());
  }
  TRACE("nrm", " initial index success\n");
  return graph.index;
}

double init_rates(const Graph& graph, const TransParam& trans, const NodeStatus& status,
                  const MatrixF64& inducer_weight, Array<double>& rate) {
  TRACE("nrm", "calculate initial Ri\n");
  rate = alloc_huge_zeroed<double>(graph.node_end);
  if (!rate) fatal("Memory allocation failure, size[%zu]\n", static_cast<size_t>(graph.node_end) * 8);
  const uint64_t total_col = trans.status_begin + trans.comp_num;
  double total = 0;
  for (uint64_t v = graph.node_begin; v < graph.node_end; ++v) {
    const uint64_t s = status.status[v];
    double r = trans.nodal[s][total_col];
    for (uint64_t k = 0; k < graph.layer_num; ++k) {
      const double w = inducer_weight[k][v];
      // A weight of zero or less adds nothing here (the event step, by
      // contrast, takes every layer as it is).
      if (w > 0) r += w * trans.edged[k][s][total_col];
    }
    rate[v] = r;
    total += r;
  }
  TRACE("nrm", "calculate initial Ri success\n");
  return total;
}

std::vector<LayerAdjacency> build_adjacency(const Graph& graph) {
  std::vector<LayerAdjacency> layers(graph.layer_num);
  for (uint64_t k = 0; k < graph.layer_num; ++k) {
    if (graph.weighted)
      layers[k] = forward_layer(graph.wedges[k].get(), edge_count(graph, k), graph.node_end);
    else
      layers[k] = forward_layer(graph.edges[k].get(), edge_count(graph, k), graph.node_end);
  }
  return layers;
}

std::vector<LayerAdjacency> build_reverse_adjacency(const Graph& graph) {
  std::vector<LayerAdjacency> layers(graph.layer_num);
  for (uint64_t k = 0; k < graph.layer_num; ++k) {
    if (graph.weighted)
      layers[k] = reverse_layer(graph.wedges[k].get(), edge_count(graph, k), graph.node_end);
    else
      layers[k] = reverse_layer(graph.edges[k].get(), edge_count(graph, k), graph.node_end);
  }
  return layers;
}
