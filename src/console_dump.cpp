// The graph summary and the debug dumps. Ids and counts are printed with
// unsigned conversions, which print every value below 2^31 as the signed
// ones would and never wrap above it.
#include "console_dump.h"

#include <cstdio>

// Runs from init_graph, before load_edges, so the edge counts are the declared or scanned ones:
// out-of-range edges are not yet dropped and undirected layers not yet doubled.
void print_graph_summary(const Graph& graph) {
  console_printf("%u nodes start from %u\n", graph.node_num, graph.node_begin);
  console_printf("%zu layers\n", static_cast<size_t>(graph.layer_num));
  for (uint64_t k = 0; k < graph.layer_num; ++k)
    console_printf("%zu edges in layer %zu\n", static_cast<size_t>(graph.edge_num[k]), static_cast<size_t>(k));
  console_printf("[node range]\t\t[ %u", graph.node_begin);
  // node_end is exclusive, so the last id is one less: an end of 1001 prints 1,000.
  print_grouped(" - ", static_cast<int64_t>(static_cast<uint32_t>(graph.node_end - 1)), " ]\n");
}

// Row and column indices are compartment ids, not offsets: with begin 1 and three compartments it
// reads 1 to 3, so the matrix must reach end - 1. Rates are rounded to two significant digits.
static void dump_matrix(const RateMatrix& rows, uint64_t begin, uint64_t end) {
  for (uint64_t r = begin; r < end; ++r) {
    for (uint64_t c = begin; c < end; ++c) console_printf("%.2g\t", rows[r][c]);
    console_printf("\n");
  }
}

void dump_trans_param(const TransParam& trans) {
  const uint64_t begin = trans.status_begin, end = trans.status_begin + trans.comp_num;
  console_printf("L: %zu\nM: %zu\nStart: %zu\n", static_cast<size_t>(trans.layer_num),
                 static_cast<size_t>(trans.comp_num), static_cast<size_t>(trans.status_begin));
  console_printf("dump transition parameters begin\ninducer list");
  for (uint64_t k = 0; k < trans.layer_num; ++k) console_printf(" %zu", static_cast<size_t>(trans.inducer[k]));
  console_printf("\n%s\n", "nodal transition rate matrix");
  dump_matrix(trans.nodal, begin, end);
  console_printf("%s\n", "edge based transition rate matrix");
  for (uint64_t k = 0; k < trans.layer_num; ++k) {
    dump_matrix(trans.edged[k], begin, end);
    console_printf("\n");
  }
  console_printf("dump transition parameters end\n");
}

// After load_edges, edge_num counts stored entries. Three kept edges of an undirected layer list
// as six, entries 3 to 5 being 0 to 2 with the ends swapped. It must run while the edge arrays are
// still held.
void dump_edges(const Graph& graph) {
  console_printf("print edge list\n");
  for (uint64_t k = 0; k < graph.layer_num; ++k) {
    console_printf("layer[%zu]\n", static_cast<size_t>(k));
    for (uint64_t j = 0; j < graph.edge_num[k]; ++j) {
      // init_graph allocates only one of the two arrays, so the flag must pick the same one here.
      if (graph.weighted) {
        const WeightedEdge& e = graph.wedges[k][j];
        console_printf("L[%zu]E[%zu]i[%u]j[%u]w[%lf]\n", static_cast<size_t>(k), static_cast<size_t>(j), e.src,
                       e.dst, e.weight);
      } else {
        const Edge& e = graph.edges[k][j];
        console_printf("L[%zu]E[%zu]i[%u]j[%u]\n", static_cast<size_t>(k), static_cast<size_t>(j), e.src,
                       e.dst);
      }
    }
  }
}

// Both arrays are indexed by absolute id, nodes from node_begin and compartments from
// status_begin, with exclusive ends.
void dump_status(const NodeStatus& status) {
  console_printf("initial status list\n");
  for (uint64_t v = status.node_begin; v < status.node_end; ++v)
    console_printf("[%zu][%zu]\n", static_cast<size_t>(v), static_cast<size_t>(status.status[v]));
  console_printf("initial status count\n");
  for (uint64_t c = status.status_begin; c < status.status_begin + status.comp_num; ++c)
    console_printf("[%zu][%u]\n", static_cast<size_t>(c), status.population[c]);
}
