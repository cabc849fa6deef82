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
TestModel index_model() {
  ModelShape s;
  s.node_begin = 2;
  s.node_end = 10;
  s.status_begin = 1;
  s.comp_num = 2;
  s.layer_num = 3;
  s.directed = true;
  ModelBuilder b(s);
  b.edge(0, 6, 2).edge(0, 3, 4).edge(0, 3, 5).edge(0, 6, 9).edge(0, 4, 3).edge(0, 6, 6);
  b.edge(2, 2, 9);
  TestModel m;
  finish_model(b, m);
  return m;
}

TEST(BuildIndex, CountsEdgesBelowEachSource) {
  TestModel m = index_model();
  sort_edges(m.graph);
  MatrixU32& index = build_index(m.graph);
  ASSERT_EQ(&index, &m.graph.index);
  // Layer 0 sources: 3, 3, 4, 6, 6, 6. Entries up to the smallest source
  // are 0, entry s_max + 1 = 7 holds the count, entries above it hold 0.
  const std::vector<uint32_t> layer0 = {0, 0, 0, 0, 2, 3, 3, 6, 0, 0, 0};
  const std::vector<uint32_t> layer1(11, 0);
  const std::vector<uint32_t> layer2 = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<uint32_t>(index[0].get(), index[0].get() + 11), layer0);
  EXPECT_EQ(std::vector<uint32_t>(index[1].get(), index[1].get() + 11), layer1);
  EXPECT_EQ(std::vector<uint32_t>(index[2].get(), index[2].get() + 11), layer2);
}

// The walks use their own monotone offsets; they must give every node the
// same run of edges as the index contract (start 0 at node_begin, else
// index[v]; end index[v + 1]; nothing when end <= start).
TEST(BuildAdjacency, AgreesWithTheIndexForEveryNode) {
  for (bool weighted : {false, true}) {
    ModelShape s;
    s.node_begin = 3;
    s.node_end = 40;
    s.layer_num = 2;
    s.weighted = weighted;
    ModelBuilder b(s);
    Rng rng;
    rng_seed(rng, 5, 1);
    for (int i = 0; i < 60; ++i)
      b.edge(0, 3 + static_cast<uint32_t>(rng_below(rng, 20)), 3 + static_cast<uint32_t>(rng_below(rng, 37)),
             i + 0.5);
    TestModel m;
    finish_model(b, m);
    sort_edges(m.graph);
    build_index(m.graph);
    const std::vector<LayerAdjacency> adj = build_adjacency(m.graph);
    for (uint64_t k = 0; k < 2; ++k) {
      for (uint32_t v = s.node_begin; v < s.node_end; ++v) {
        const uint32_t start = v == s.node_begin ? 0 : m.graph.index[k][v];
        const uint32_t end = m.graph.index[k][v + 1];
        std::vector<std::pair<uint32_t, double>> want, got;
        for (uint32_t e = start; e < end; ++e) {
          if (weighted)
            want.push_back({m.graph.wedges[k][e].dst, m.graph.wedges[k][e].weight});
          else
            want.push_back({m.graph.edges[k][e].dst, 1.0});
        }
        for (uint32_t e = adj[k].offset[v]; e < adj[k].offset[v + 1]; ++e)
          got.push_back({adj[k].dst[e], weighted ? adj[k].weight[e] : 1.0});
        EXPECT_EQ(got, want) << "layer " << k << " node " << v;
        for (const auto& [dst, w] : got) {
          (void)w;
          // every walked edge really leaves v
          bool found = false;
          for (uint64_t e = 0; e < m.graph.edge_num[k]; ++e) {
            const uint32_t src = weighted ? m.graph.wedges[k][e].src : m.graph.edges[k][e].src;
            const uint32_t d = weighted ? m.graph.wedges[k][e].dst : m.graph.edges[k][e].dst;
            found |= src == v && d == dst;
          }
          EXPECT_TRUE(found);
        }
      }
    }
  }
}

TEST(BuildReverseAdjacency, ListsSourcesOfTheEdgesReachingEachNode) {
  TestModel m = index_model();
  sort_edges(m.graph);
  build_index(m.graph);
  const std::vector<LayerAdjacency> rev = build_reverse_adjacency(m.graph);
  auto sources = [&](uint64_t k, uint32_t v) {
    std::vector<uint32_t> out;
    for (uint32_t e = rev[k].offset[v]; e < rev[k].offset[v + 1]; ++e) out.push_back(rev[k].dst[e]);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(sources(0, 2), std::vector<uint32_t>({6}));
  EXPECT_EQ(sources(0, 3), std::vector<uint32_t>({4}));
  EXPECT_EQ(sources(0, 6), std::vector<uint32_t>({6}));
  EXPECT_EQ(sources(0, 9), std::vector<uint32_t>({6}));
  EXPECT_TRUE(sources(0, 7).empty());
  EXPECT_TRUE(sources(1, 9).empty());
  EXPECT_EQ(sources(2, 9), std::vector<uint32_t>({2}));
}

// The stage must end in a fatal error whose output matches `pattern`.
#define EXPECT_FATAL(statement, pattern)                                              \
  do {                                                                                \
    const StageRun fatal_run = run_stage([&] { statement; });                         \
    EXPECT_TRUE(fatal_run.fatal) << #statement;                                       \
    EXPECT_TRUE(std::regex_search(fatal_run.out, std::regex(pattern))) << fatal_run.out; \
  } while (0)

TEST(BuildIndex, UnsortedArrayIsFatal) {
  TestModel m = index_model();  // edges still in file order: 6 then 3
  EXPECT_FATAL(build_index(m.graph), "cur_nod 6 next_nod 3\nfatal error:\\[data matrix sort failed\\]\n");
}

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
  std::string out = capture_stdout([&] {
    log_level = 1;
    MatrixF64 w = init_inducer_weight(m.graph, m.status, m.trans);
    log_level = 0;
    EXPECT_EQ(std::vector<double>(w[0].get(), w[0].get() + 5), std::vector<double>({0, 0, 1, 2, 1}));
    EXPECT_EQ(std::vector<double>(w[1].get(), w[1].get() + 5), std::vector<double>({0, 2, 0, 0, 0}));
  });
  EXPECT_EQ(std::regex_replace(out, std::regex("\\]\\[[0-9]+\\]"), "][*]"),
            "[TRACE][nrm][*] initial inducer\n[TRACE][nrm][*] initial inducer success\n");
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
  MatrixF64 w = init_inducer_weight(m.graph, m.status, m.trans);
  EXPECT_EQ(w[0][2], -0.5);  // kept as summed
  Array<double> rate;
  const double total = init_rates(m.graph, m.trans, m.status, w, rate);
  EXPECT_EQ(rate[0], 0);
  EXPECT_EQ(rate[1], 0.5);
  EXPECT_EQ(rate[2], 0.25 * 3);
  EXPECT_EQ(rate[3], 0);
  EXPECT_EQ(total, 0.5 + 0.75);
}

TEST(AllocMatrix, RowsAreZeroFilled) {
  MatrixF64 f = alloc_matrix_f64(3, 5);
  MatrixU32 u = alloc_matrix_u32(2, 7);
  ASSERT_EQ(f.size(), 3u);
  ASSERT_EQ(u.size(), 2u);
  for (auto& row : f) EXPECT_TRUE(std::all_of(row.get(), row.get() + 5, [](double x) { return x == 0; }));
  for (auto& row : u) EXPECT_TRUE(std::all_of(row.get(), row.get() + 7, [](uint32_t x) { return x == 0; }));
  EXPECT_FATAL(alloc_matrix_f64(2, uint64_t{1} << 61), "2-D Memory allocation failure for layer\\[1/2\\]");
}

TEST(SortEdges, OrdersEachLayerBySourceKeepingEdgesIntact) {
  TestModel m = index_model();
  std::vector<std::pair<uint32_t, uint32_t>> before;
  for (uint64_t e = 0; e < m.graph.edge_num[0]; ++e) before.push_back({m.graph.edges[0][e].src, m.graph.edges[0][e].dst});
  sort_edges(m.graph);
  std::vector<std::pair<uint32_t, uint32_t>> after;
  for (uint64_t e = 0; e < m.graph.edge_num[0]; ++e) after.push_back({m.graph.edges[0][e].src, m.graph.edges[0][e].dst});
  for (size_t i = 1; i < after.size(); ++i) EXPECT_LE(after[i - 1].first, after[i].first);
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(before, after);
}

}  // namespace
