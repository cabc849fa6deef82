#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <vector>

#include "console.h"
#include "nrm.h"
#include "nrm_test_model.h"
#include "rng.h"
#include "test_support.h"

namespace {

// Nodes 2..9 (node_end 10), three layers: layer 0 with gaps between its
// sources and none above 6, layer 1 empty, layer 2 with one source only.
TestModel index_model(bool weighted = false) {
  ModelShape s;
  s.node_begin = 2;
  s.node_end = 10;
  s.status_begin = 1;
  s.comp_num = 2;
  s.layer_num = 3;
  s.directed = true;
  s.weighted = weighted;
  ModelBuilder b(s);
  b.edge(0, 6, 2, 0.5).edge(0, 3, 4, 1.5).edge(0, 3, 5, 2.5).edge(0, 6, 9, 3.5).edge(0, 4, 3, 4.5);
  b.edge(0, 6, 6, 5.5);
  b.edge(2, 2, 9, 6.5);
  TestModel m;
  finish_model(b, m);
  return m;
}

std::vector<uint32_t> offsets(const LayerAdjacency& a, uint32_t node_end) {
  return std::vector<uint32_t>(a.offset.get(), a.offset.get() + node_end + 1);
}

std::vector<std::pair<uint32_t, double>> run_of(const LayerAdjacency& a, uint32_t v) {
  std::vector<std::pair<uint32_t, double>> out;
  for (uint32_t i = a.offset[v]; i < a.offset[v + 1]; ++i)
    out.push_back({a.dst[i], a.weight ? a.weight[i] : 0});
  return out;
}

TEST(BuildAdjacency, GroupsEdgesBySourceInFileOrder) {
  for (bool weighted : {false, true}) {
    TestModel m = index_model(weighted);
    const std::vector<LayerAdjacency> adj = build_adjacency(m.graph);
    ASSERT_EQ(adj.size(), 3u);
    // Layer 0 sources: 3, 3, 4, 6, 6, 6; every node without edges, below,
    // between or above the sources, has an empty run.
    EXPECT_EQ(offsets(adj[0], 10), std::vector<uint32_t>({0, 0, 0, 0, 2, 3, 3, 6, 6, 6, 6}));
    EXPECT_EQ(offsets(adj[1], 10), std::vector<uint32_t>(11, 0));
    EXPECT_EQ(offsets(adj[2], 10), std::vector<uint32_t>({0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1}));
    const double w = weighted ? 1 : 0;
    using Run = std::vector<std::pair<uint32_t, double>>;
    EXPECT_EQ(run_of(adj[0], 3), Run({{4, 1.5 * w}, {5, 2.5 * w}}));
    EXPECT_EQ(run_of(adj[0], 6), Run({{2, 0.5 * w}, {9, 3.5 * w}, {6, 5.5 * w}}));
    EXPECT_EQ(run_of(adj[2], 2), Run({{9, 6.5 * w}}));
    EXPECT_EQ(adj[0].weight != nullptr, weighted);
  }
}

// Against a stable comparison sort of the stored array, on random
// multigraphs with repeated pairs, self-edges and the reverse copies of an
// undirected network.
TEST(BuildAdjacency, MatchesAStableSortOfTheStoredEdges) {
  for (bool weighted : {false, true})
    for (bool directed : {false, true}) {
      ModelShape s;
      s.node_begin = 3;
      s.node_end = 40;
      s.layer_num = 2;
      s.weighted = weighted;
      s.directed = directed;
      ModelBuilder b(s);
      Rng rng;
      rng_seed(rng, 5, 1);
      for (int i = 0; i < 300; ++i)
        b.edge(i % 2, 3 + static_cast<uint32_t>(rng_below(rng, 20)),
               3 + static_cast<uint32_t>(rng_below(rng, 37)), i + 0.5);
      TestModel m;
      finish_model(b, m);
      const std::vector<LayerAdjacency> adj = build_adjacency(m.graph);
      for (uint64_t k = 0; k < 2; ++k) {
        std::vector<TestEdge> want;
        for (uint64_t j = 0; j < m.graph.edge_num[k]; ++j)
          want.push_back(weighted ? TestEdge{m.graph.wedges[k][j].src, m.graph.wedges[k][j].dst,
                                             m.graph.wedges[k][j].weight}
                                  : TestEdge{m.graph.edges[k][j].src, m.graph.edges[k][j].dst, 0});
        std::stable_sort(want.begin(), want.end(),
                         [](const TestEdge& x, const TestEdge& y) { return x.src < y.src; });
        std::vector<TestEdge> got;
        for (uint32_t v = 0; v < s.node_end; ++v)
          for (const auto& [dst, w] : run_of(adj[k], v)) got.push_back({v, dst, w});
        ASSERT_EQ(got.size(), want.size());
        EXPECT_EQ(adj[k].offset[s.node_end], want.size());
        for (size_t i = 0; i < got.size(); ++i) {
          EXPECT_EQ(got[i].src, want[i].src) << "layer " << k << " position " << i;
          EXPECT_EQ(got[i].dst, want[i].dst) << "layer " << k << " position " << i;
          EXPECT_EQ(got[i].weight, want[i].weight) << "layer " << k << " position " << i;
        }
      }
    }
}

TEST(BuildReverseAdjacency, ListsSourcesOfTheEdgesReachingEachNodeInAscendingOrder) {
  TestModel m = index_model(true);
  const std::vector<LayerAdjacency> rev = build_reverse_adjacency(build_adjacency(m.graph), m.graph.node_end);
  using Run = std::vector<std::pair<uint32_t, double>>;
  EXPECT_EQ(run_of(rev[0], 2), Run({{6, 0.5}}));
  EXPECT_EQ(run_of(rev[0], 3), Run({{4, 4.5}}));
  EXPECT_EQ(run_of(rev[0], 6), Run({{6, 5.5}}));
  EXPECT_EQ(run_of(rev[0], 9), Run({{6, 3.5}}));
  EXPECT_TRUE(run_of(rev[0], 7).empty());
  EXPECT_EQ(offsets(rev[1], 10), std::vector<uint32_t>(11, 0));
  EXPECT_EQ(run_of(rev[2], 9), Run({{2, 6.5}}));

  // Sources listed in the edge file in descending order come out ascending.
  ModelShape s;
  s.node_end = 5;
  s.directed = true;
  ModelBuilder b(s);
  b.edge(0, 4, 0).edge(0, 3, 0).edge(0, 1, 0).edge(0, 2, 0);
  TestModel d;
  finish_model(b, d);
  const std::vector<LayerAdjacency> r = build_reverse_adjacency(build_adjacency(d.graph), 5);
  EXPECT_EQ(std::vector<uint32_t>(r[0].dst.get(), r[0].dst.get() + 4), std::vector<uint32_t>({1, 2, 3, 4}));
}

// The stage must end in a fatal error whose output matches `pattern`.
#define EXPECT_FATAL(statement, pattern)                                                 \
  do {                                                                                   \
    const StageRun fatal_run = run_stage([&] { statement; });                            \
    EXPECT_TRUE(fatal_run.fatal) << #statement;                                          \
    EXPECT_TRUE(std::regex_search(fatal_run.out, std::regex(pattern))) << fatal_run.out; \
  } while (0)

TEST(CheckModelRanges, RefusesEdgesAndStatusesOutsideTheRanges) {
  {
    TestModel m = index_model();
    m.graph.edges[0][3].dst = 10;  // node_end itself
    EXPECT_FATAL(check_model_ranges(m.graph, m.trans, m.status),
                 "edge out of node range, layer\\[0\\] edge\\[3\\] src\\[6\\] dst\\[10\\] range\\[2 - 9\\]");
  }
  {
    TestModel m = index_model();
    m.graph.edges[2][0].src = 1;  // below node_begin
    EXPECT_FATAL(check_model_ranges(m.graph, m.trans, m.status), "layer\\[2\\] edge\\[0\\] src\\[1\\]");
  }
  {
    TestModel m = index_model();
    m.status.status[5] = 3;  // compartments are 1 and 2
    EXPECT_FATAL(check_model_ranges(m.graph, m.trans, m.status),
                 "node\\[5\\] status\\[3\\] out of compartment range\\[1 - 2\\]");
  }
  TestModel ok = index_model();
  check_model_ranges(ok.graph, ok.trans, ok.status);  // returns
}

struct Prepared {
  MatrixF64 weight;
  Array<double> rate;
  double total = 0;
};

Prepared prepare(const TestModel& m) {
  Prepared p;
  const std::vector<LayerAdjacency> adj = build_adjacency(m.graph);
  p.total = init_weights_and_rates(m.graph, m.trans, m.status, adj, p.weight, p.rate);
  return p;
}

TEST(InducerWeight, CountsEdgesFromInducerStateSources) {
  ModelShape s;
  s.node_begin = 1;
  s.node_end = 5;
  s.status_begin = 0;
  s.comp_num = 2;
  s.layer_num = 2;
  s.directed = true;
  ModelBuilder b(s);
  b.set_inducer(0, 1).set_inducer(1, 0);
  b.set_status(1, 1).set_status(2, 1).set_status(3, 0).set_status(4, 0);
  // Layer 0: a duplicate edge 1 -> 3 counts twice, a self-edge of an
  // inducer-state node counts for itself, edges from node 3 (not inducer)
  // count nothing.
  b.edge(0, 1, 3).edge(0, 1, 3).edge(0, 2, 2).edge(0, 3, 4).edge(0, 2, 4);
  b.edge(1, 3, 1).edge(1, 4, 1).edge(1, 1, 2);
  TestModel m;
  finish_model(b, m);
  Prepared p;
  std::string out = capture_stdout([&] {
    log_level = 1;
    p = prepare(m);
    log_level = 0;
  });
  EXPECT_EQ(std::vector<double>(p.weight[0].get(), p.weight[0].get() + 5),
            std::vector<double>({0, 0, 1, 2, 1}));
  EXPECT_EQ(std::vector<double>(p.weight[1].get(), p.weight[1].get() + 5),
            std::vector<double>({0, 2, 0, 0, 0}));
  EXPECT_EQ(std::regex_replace(out, std::regex("\\]\\[[0-9]+\\]"), "][*]"),
            "[TRACE][nrm][*] initial inducer\n[TRACE][nrm][*] initial inducer success\n"
            "[TRACE][nrm][*] initial index\n[TRACE][nrm][*] initial index success\n"
            "[TRACE][nrm][*]calculate initial Ri\n[TRACE][nrm][*]calculate initial Ri success\n");
}

// The seeded runs depend on the last bit of every weight: the terms of a
// node are added in ascending order of their sources, whatever the order of
// the edge file. Here that order gives (1e16 + 1) - 1e16 = 0 (the 1 is lost
// to rounding), where the file's order would give 1.
TEST(InducerWeight, AddsTheTermsOfANodeInAscendingOrderOfTheirSources) {
  ModelShape s;
  s.node_end = 5;
  s.comp_num = 2;
  s.weighted = true;
  s.directed = true;
  ModelBuilder b(s);
  b.set_inducer(0, 1).set_status(1, 1).set_status(2, 1).set_status(3, 1);
  b.edge(0, 3, 4, -1e16).edge(0, 1, 4, 1e16).edge(0, 2, 4, 1);
  TestModel m;
  finish_model(b, m);
  EXPECT_EQ(prepare(m).weight[0][4], 0.0);
}

TEST(InitRates, SkipsLayersWhoseWeightIsNotPositive) {
  ModelShape s;
  s.node_begin = 1;
  s.node_end = 4;
  s.comp_num = 2;
  s.layer_num = 2;
  s.weighted = true;
  s.directed = true;
  ModelBuilder b(s);
  b.set_inducer(0, 1).set_inducer(1, 1);
  b.set_status(1, 1).set_status(2, 0).set_status(3, 0);
  b.nodal_rate(1, 0, 0.5);
  b.edged_rate(0, 0, 1, 2).edged_rate(1, 0, 1, 3);
  // Node 2: layer 0 weight 1.5 - 2 = -0.5 (adds nothing), layer 1 weight 0.25.
  b.edge(0, 1, 2, 1.5).edge(0, 1, 2, -2).edge(1, 1, 2, 0.25);
  // Node 3: no inducer weight, zero nodal row: rate 0.
  TestModel m;
  finish_model(b, m);
  Prepared p = prepare(m);
  EXPECT_EQ(p.weight[0][2], -0.5);  // kept as summed
  EXPECT_EQ(p.rate[0], 0);          // below node_begin
  EXPECT_EQ(p.rate[1], 0.5);
  EXPECT_EQ(p.rate[2], 0.25 * 3);
  EXPECT_EQ(p.rate[3], 0);
  EXPECT_EQ(p.total, 0.5 + 0.75);
}

TEST(AllocMatrix, RowsAreZeroFilled) {
  MatrixF64 f = alloc_matrix_f64(3, 5);
  ASSERT_EQ(f.size(), 3u);
  for (auto& row : f) EXPECT_TRUE(std::all_of(row.get(), row.get() + 5, [](double x) { return x == 0; }));
  EXPECT_FATAL(alloc_matrix_f64(2, uint64_t{1} << 61),
               "2-D Memory allocation failure for inducer weight table layer\\[1/2\\]");
}

}  // namespace
