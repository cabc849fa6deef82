// The graph summary and the debug dumps of the model records.
#include <gtest/gtest.h>

#include "console_dump.h"
#include "test_support.h"

namespace {

// Layer 1 is empty on purpose, yet it still gets its own zero-length array, so a dump has an entry
// to walk for both layers. One of the two edge lists is filled and the other stays empty, as the
// flag selects.
Graph small_graph(bool weighted) {
  Graph g;
  g.layer_num = 2;
  g.node_begin = 1;
  g.node_end = 4;
  g.node_num = 3;
  g.weighted = weighted ? 2 : 0;  // any non-zero flag means weighted
  g.edge_num = {2, 0};
  if (weighted) {
    g.wedges.resize(2);
    g.wedges[0] = alloc_array<WeightedEdge>(2);
    g.wedges[0][0] = {1, 2, 0.5};
    g.wedges[0][1] = {3, 1, 2.0};
    g.wedges[1] = alloc_array<WeightedEdge>(0);
  } else {
    g.edges.resize(2);
    g.edges[0] = alloc_array<Edge>(2);
    g.edges[0][0] = {1, 2};
    g.edges[0][1] = {3, 1};
    g.edges[1] = alloc_array<Edge>(0);
  }
  return g;
}

TEST(GraphSummary, ShowsCountsAndRange) {
  Graph g = small_graph(false);
  g.node_begin = 1000;
  g.node_end = 1234568;
  // node_end is one past the last id: 1234568 - 1000 gives the 1233568 nodes, and the range line
  // ends at 1,234,567. The edges are left alone, since the summary needs no more than their
  // counts.
  g.node_num = g.node_end - g.node_begin;
  EXPECT_EQ(capture_stdout([&] { print_graph_summary(g); }),
            "1233568 nodes start from 1000\n2 layers\n2 edges in layer 0\n0 edges in layer 1\n"
            "[node range]\t\t[ 1000 - 1,234,567 ]\n");
}

TEST(DumpEdges, ListsEveryLayerInStoredOrder) {
  Graph g = small_graph(false);
  EXPECT_EQ(capture_stdout([&] { dump_edges(g); }),
            "print edge list\nlayer[0]\nL[0]E[0]i[1]j[2]\nL[0]E[1]i[3]j[1]\nlayer[1]\n");
  Graph w = small_graph(true);
  EXPECT_EQ(capture_stdout([&] { dump_edges(w); }),
            "print edge list\nlayer[0]\nL[0]E[0]i[1]j[2]w[0.500000]\nL[0]E[1]i[3]j[1]w[2.000000]\n"
            "layer[1]\n");
}

TEST(DumpTransParam, PrintsMatricesWithoutTotals) {
  TransParam t;
  t.comp_num = 2;
  t.layer_num = 1;
  t.status_begin = 1;
  t.inducer = {2};
  auto matrix = [](double a, double b, double c, double d) {
    RateMatrix m;
    m.init(1, 3);
    m.alloc_row(1);
    m.alloc_row(2);
    // Column 3 holds the row total, which the dump must leave out: nodal row 1 prints 0 and 0.25,
    // without a second 0.25 behind them.
    m[1][1] = a, m[1][2] = b, m[1][3] = a + b;
    m[2][1] = c, m[2][2] = d, m[2][3] = c + d;
    return m;
  };
  t.nodal = matrix(0, 0.25, 1, 0);
  // 0.125 is an exact tie at two digits and rounds to the even one, hence the 0.12 below.
  t.edged.push_back(matrix(0, 0.125, 0, 0));
  EXPECT_EQ(capture_stdout([&] { dump_trans_param(t); }),
            "L: 1\nM: 2\nStart: 1\ndump transition parameters begin\ninducer list 2\n"
            "nodal transition rate matrix\n0\t0.25\t\n1\t0\t\n"
            "edge based transition rate matrix\n0\t0.12\t\n0\t0\t\n\n"
            "dump transition parameters end\n");
}

TEST(DumpStatus, ListsNodesAndCounts) {
  NodeStatus s;
  s.comp_num = 1;
  s.status_begin = 3;
  s.node_begin = 2;
  s.node_end = 4;
  // The array is indexed by node id itself, so ids 2 and 3 need four slots. population is indexed
  // by status in the same way, and its slot 3 counts these two nodes.
  s.status = alloc_zeroed<uint64_t>(4);
  s.status[2] = 3;
  s.status[3] = 3;
  s.population = alloc_zeroed<uint32_t>(4);
  s.population[3] = 2;
  EXPECT_EQ(capture_stdout([&] { dump_status(s); }),
            "initial status list\n[2][3]\n[3][3]\ninitial status count\n[3][2]\n");
}

}  // namespace
