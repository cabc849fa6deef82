#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "nrm.h"
#include "nrm_test_model.h"
#include "test_support.h"

namespace {

// Writes through a ResultWriter into a scratch file and returns the bytes.
template <class Body>
std::string written(Body body) {
  ScratchPath path;
  ResultWriter w;
  EXPECT_TRUE(writer_open(w, path.path().c_str()));
  body(w);
  EXPECT_TRUE(writer_close(w));
  return read_file(path.path());
}

NodeStatus counts(uint64_t status_begin, std::vector<uint32_t> population) {
  NodeStatus s;
  s.status_begin = status_begin;
  s.comp_num = population.size();
  s.population = alloc_zeroed<uint32_t>(status_begin + population.size());
  for (size_t i = 0; i < population.size(); ++i) s.population[status_begin + i] = population[i];
  return s;
}

TEST(EventLine, MatchesThePrintfLayout) {
  const struct {
    double t, total;
    uint32_t node;
    uint64_t from, to;
    std::vector<uint32_t> population;
  } cases[] = {
      {0.0123456789, 7.5, 3, 1, 2, {4, 0}},
      {1234.5, 0, 0, 0, 0, {1}},
      {1e-9, 123456789.123456789, 17, 5, 7, {1, 2, 3}},
      // ids and counts at and above 2^31 print without a sign
      {2.0, 1.0, 4000000000u, 6000000000ull, 5, {3000000000u, 2}},
  };
  for (const auto& c : cases) {
    NodeStatus s = counts(0, c.population);
    Event ev;
    ev.node = c.node;
    ev.from = c.from;
    ev.to = c.to;
    char expected[512];
    int n = snprintf(expected, sizeof expected, "%lf %lf %u %llu %llu", c.t, c.total, c.node,
                     static_cast<unsigned long long>(c.from), static_cast<unsigned long long>(c.to));
    for (uint32_t p : c.population) n += snprintf(expected + n, sizeof expected - n, " %u", p);
    EXPECT_EQ(written([&](ResultWriter& w) { write_event_line(w, c.t, c.total, ev, s); }), expected);
  }
}

// An undirected network: 1 - 2, 1 - 3, 1 - 4 on layer 0, 1 - 2 on layer 1.
struct AnnotationFixture {
  TestModel m;
  std::vector<LayerAdjacency> adj;
  AnnotationFixture(double nodal_01, double edged0_01, double edged1_01) {
    ModelShape s;
    s.node_begin = 1;
    s.node_end = 5;
    s.comp_num = 2;
    s.layer_num = 2;
    ModelBuilder b(s);
    b.set_inducer(0, 1).set_inducer(1, 1);
    b.set_status(1, 1).set_status(2, 1).set_status(3, 0).set_status(4, 1);
    b.nodal_rate(0, 1, nodal_01).edged_rate(0, 0, 1, edged0_01).edged_rate(1, 0, 1, edged1_01);
    b.edge(0, 1, 4).edge(0, 1, 2).edge(0, 1, 3).edge(1, 2, 1);
    finish_model(b, m);
    adj = build_adjacency(m.graph);
  }
  std::string annotate() {
    Event ev;
    ev.node = 1;
    ev.from = 0;
    ev.to = 1;  // status[1] is already the new compartment
    return written([&](ResultWriter& w) { write_inducer_sources(m.graph, m.trans, m.status, ev, adj, w); });
  }
};

TEST(InducerAnnotation, ListsTheNodeAndItsInducerNeighboursPerLayer) {
  const struct {
    double nodal, edged0, edged1;
    const char* expected;
  } cases[] = {
      // Layer 0 neighbours of node 1 in the inducer compartment: 4 and 2
      // (3 is not), in the order of the edge file; layer 1: 2.
      {1, 1, 1, " [1],[4,2],[2]"}, {0, 1, 1, " [],[4,2],[2]"}, {1, 0, 1, " [1],[],[2]"},
      {1, 1, 0, " [1],[4,2],[]"},  {0, 0, 0, " [],[],[]"},
  };
  for (const auto& c : cases) {
    AnnotationFixture f(c.nodal, c.edged0, c.edged1);
    EXPECT_EQ(f.annotate(), c.expected);
  }
}

TEST(InducerAnnotation, DirectedNetworkListsTheSourcesThatReachTheNode) {
  // 2 -> 1 and 3 -> 1 can induce node 1; 1 -> 4 cannot.
  ModelShape s;
  s.node_begin = 1;
  s.node_end = 5;
  s.comp_num = 2;
  s.layer_num = 1;
  s.directed = true;
  ModelBuilder b(s);
  b.set_inducer(0, 1);
  b.set_status(1, 1).set_status(2, 1).set_status(3, 1).set_status(4, 1);
  b.edged_rate(0, 0, 1, 1);
  b.edge(0, 1, 4).edge(0, 3, 1).edge(0, 2, 1);
  TestModel m;
  finish_model(b, m);
  std::vector<LayerAdjacency> rev = build_reverse_adjacency(build_adjacency(m.graph), m.graph.node_end);
  Event ev;
  ev.node = 1;
  ev.from = 0;
  ev.to = 1;
  // Sources in ascending order, whatever the order of the edge file.
  EXPECT_EQ(written([&](ResultWriter& w) { write_inducer_sources(m.graph, m.trans, m.status, ev, rev, w); }),
            " [],[2,3]");
}

TEST(IntervalTable, CountsEventsInTheirIntervals) {
  IntervalTable t;
  t.cells = alloc_matrix_i64(2, 5);
  t.interval_num = 4;
  t.max_time = 2.0;
  t.status_begin = 3;
  Event ev;
  ev.from = 3;
  ev.to = 4;
  for (double time : {0.0, 0.49, 0.5, 1.2, 1.999, 2.0}) EXPECT_TRUE(interval_table_add(t, time, ev)) << time;
  // intervals: [0, .5) [.5, 1) [1, 1.5) [1.5, 2]; an event at max_time
  // itself counts in the last one.
  EXPECT_EQ(std::vector<int64_t>(t.cells[0].get(), t.cells[0].get() + 5),
            std::vector<int64_t>({-2, -1, -1, -2, 0}));
  EXPECT_EQ(std::vector<int64_t>(t.cells[1].get(), t.cells[1].get() + 5),
            std::vector<int64_t>({2, 1, 1, 2, 0}));
}

TEST(IntervalTable, EventsWithoutAnIntervalAreFatalToTheRun) {
  Event ev;
  ev.from = 0;
  ev.to = 1;
  // The table refuses the event quietly; the message comes in the round's
  // turn on the console.
  const struct {
    uint64_t interval_num;
    double max_time, time;
    const char* message;
  } cases[] = {
      {0, 5, 1.0, "fatal error, wrong interval point value[0], max[0]\n"},
      {3, 1, 2.0, "fatal error, wrong interval point value[6], max[3]\n"},
  };
  for (const auto& c : cases) {
    IntervalTable t;
    t.cells = alloc_matrix_i64(2, c.interval_num + 1);
    t.interval_num = c.interval_num;
    t.max_time = c.max_time;
    bool ok = true;
    EXPECT_EQ(capture_stdout([&] { ok = interval_table_add(t, c.time, ev); }), "");
    EXPECT_FALSE(ok);
    EXPECT_EQ(capture_stdout([&] { print_interval_error(t, c.time); }), c.message);
  }
  {
    // max_time 0 and an event at 0: the time equals max_time, last interval.
    IntervalTable t;
    t.cells = alloc_matrix_i64(2, 3);
    t.interval_num = 2;
    t.max_time = 0;
    EXPECT_TRUE(interval_table_add(t, 0.0, ev));
    EXPECT_EQ(t.cells[1][1], 1);
  }
}

// The averaged table sums counts of up to N nodes over the rounds in 64-bit
// cells: rounds * N must stay within INT64_MAX, which also keeps every
// round number and the one after the last within 64 bits. One round keeps
// no such sums.
TEST(IntervalTable, RoundsThatCouldOverflowTheSumsAreRefused) {
  constexpr uint64_t kMax = INT64_MAX;
  const struct {
    uint64_t rounds, nodes;
    bool refused;
  } cases[] = {
      {UINT64_MAX, 1, true},
      {kMax + 1, 1, true},
      {kMax, 1, false},
      {kMax, 2, true},
      {kMax / 2, 2, false},
      {kMax / 2 + 1, 2, true},
      {kMax / 4294967295, 4294967295, false},
      {kMax / 4294967295 + 1, 4294967295, true},
      {UINT64_MAX, 0, true},
      {1, 4294967295, false},
      {0, 4294967295, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rounds) + " rounds of " + std::to_string(c.nodes) + " nodes");
    SimParam sim;
    sim.sim_rounds = c.rounds;
    StageRun o = run_stage([&] { check_rounds_fit_table(sim, c.nodes); });
    EXPECT_EQ(o.fatal, c.refused);
    const std::string message = "error: section[SIM_ROUNDS] value[" + std::to_string(c.rounds) +
                                "] is too large for the averaged table of [" + std::to_string(c.nodes) +
                                "] nodes, whose sums over the rounds must fit 64 bits: at most [" +
                                std::to_string(kMax / std::max<uint64_t>(c.nodes, 1)) + "] rounds\n";
    EXPECT_EQ(o.out, c.refused ? message : "");
  }
}

// [INTERVAL_NUM] + 1 cells a row: a row that cannot be sized in 64 bits is
// refused by name, without the + 1 wrapping; a row that can is left to the
// allocation and its memory check.
TEST(IntervalTable, IntervalsBeyondAnySizeAreRefusedByName) {
  const uint64_t largest_row = UINT64_MAX / 8;  // cells of a row whose bytes fit 64 bits
  const struct {
    uint64_t intervals;
    std::string message;
  } cases[] = {
      {UINT64_MAX, "error: section[INTERVAL_NUM] value[18446744073709551615] is too large"},
      {UINT64_MAX - 1, "error: section[INTERVAL_NUM] value[18446744073709551614] is too large"},
      {largest_row, "error: section[INTERVAL_NUM] value[" + std::to_string(largest_row) + "] is too large"},
      {largest_row - 1, "2-D Memory allocation failure for interval table compartment[1/2], size[" +
                            std::to_string(largest_row * 8) + "]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intervals);
    SimParam sim;
    sim.sim_rounds = 2;
    sim.interval_num = c.intervals;
    sim.max_time = 1;
    TransParam trans;
    trans.comp_num = 2;
    StageRun o = run_stage([&] {
      IntervalTable t;
      interval_table_init(t, sim, trans);
    });
    EXPECT_TRUE(o.fatal);
    EXPECT_EQ(o.out.substr(0, c.message.size()), c.message) << o.out;
  }
}

TEST(IntervalTable, WritesRunningMeansRowZeroFirstNoFinalNewline) {
  IntervalTable t;
  t.cells = alloc_matrix_i64(2, 4);
  t.interval_num = 3;
  t.max_time = 1.5;
  t.status_begin = 1;
  NodeStatus s = counts(1, {3, 1});
  // Over 2 rounds: interval 0 moves 2 nodes 1 -> 2, interval 2 moves 1 back.
  t.cells[0][0] = -2, t.cells[1][0] = 2;
  t.cells[0][2] = 1, t.cells[1][2] = -1;
  EXPECT_EQ(written([&](ResultWriter& w) { write_interval_table(t, s, 2, w); }),
            "0.0 3.000000 1.000000"
            "\n0.500000 2.000000 2.000000 "
            "\n1.000000 2.000000 2.000000 "
            "\n1.500000 2.500000 1.500000 ");
}

TEST(IntervalTable, CellsHoldPopulationTimesRoundsBeyond32Bits) {
  IntervalTable t;
  t.cells = alloc_matrix_i64(1, 2);
  t.interval_num = 1;
  t.max_time = 1;
  t.status_begin = 0;
  NodeStatus s = counts(0, {4000000000u});
  EXPECT_EQ(written([&](ResultWriter& w) { write_interval_table(t, s, 3, w); }),
            "0.0 4000000000.000000\n1.000000 4000000000.000000 ");
}

TEST(IntervalTable, NoIntervalsLeavesRowZeroOnly) {
  IntervalTable t;
  t.cells = alloc_matrix_i64(2, 1);
  t.interval_num = 0;
  t.max_time = 1;
  NodeStatus s = counts(0, {2, 5});
  EXPECT_EQ(written([&](ResultWriter& w) { write_interval_table(t, s, 4, w); }), "0.0 2.000000 5.000000");
}

TEST(LastPopulation, GroupsEveryCount) {
  NodeStatus s = counts(2, {1234567, 0, 12});
  EXPECT_EQ(capture_stdout([&] { print_last_population(s); }), "last moment population[  1,234,567 0 12 ]\n");
}

}  // namespace
