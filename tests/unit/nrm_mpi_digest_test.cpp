// The digests the ranks of a job compare: a change of one thing that decides
// the numbers changes the digest of its own item and of no other, so that
// the message names the right one; what decides nothing (paths, the lines
// that name actions in messages, the sign of a zero) changes none.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "nrm_mpi_digest.h"
#include "nrm_test_model.h"

namespace {

// Two layers, three compartments from id 1, a schedule of two actions.
void build(TestModel& m, bool weighted) {
  // The range is half open, so the nodes are 2 to 7. Ids 0 and 1 lie below it, which lets a later
  // case write status[0] and expect no change.
  ModelShape shape;
  shape.node_begin = 2;
  shape.node_end = 8;
  shape.status_begin = 1;
  shape.comp_num = 3;
  shape.layer_num = 2;
  // This decides which edge list holds the model: the edge weight case writes to wedges and needs
  // true, while the cases that write to edges need false.
  shape.weighted = weighted;
  ModelBuilder b(shape);
  // Layer 1 is given two edges, yet a case edits edges[1][3]: the finished model also stores the
  // reverse copy of each edge, and those copies enter the digest.
  b.edge(0, 2, 3, 0.5).edge(0, 3, 4, 1.5).edge(0, 5, 7, 2).edge(1, 2, 7, 1).edge(1, 6, 4, 3);
  b.nodal_rate(2, 3, 0.5).nodal_rate(3, 1, 0.25);
  // The two layers must differ in rate. With equal rates, the case that swaps the layers would
  // change nothing.
  b.edged_rate(0, 1, 2, 0.3).edged_rate(1, 1, 2, 0.7);
  b.set_inducer(0, 2).set_inducer(1, 3);
  b.set_status(2, 2).set_status(5, 3);
  finish_model(b, m);
  // Each setting must differ from the value its case writes. The max time case uses
  // 6.000000000000001, the next double above 6, so a digest of a rounded or printed time would
  // miss it.
  m.sim.max_time = 6;
  m.sim.max_events = 1000;
  m.sim.sim_rounds = 12;
  m.sim.interval_num = 30;
  m.sim.random_seed = 11;
  m.sim.out_file = "table.txt";
  // Only whether this path is given counts: clearing it changes an item, another path does not.
  // The flow and summary files stay unset here, so that naming one is a change.
  m.sim.rounds_file = "rounds.txt";
  // The actions are of two kinds because the table spreads its edits over them: layer and value on
  // the edged one, from, to and count on the move.
  m.sim.schedule = {{1.5, ActionKind::edged, 1, 1, 2, 0.1, 0, 1}, {2.5, ActionKind::move, 0, 2, 3, 0, 2, 2}};
}

// Every call builds its own model, so no change leaks into the next case. The debug level is no
// part of the model and goes to run_digest as an argument.
RunDigest digest_of(const std::function<void(TestModel&)>& change, bool weighted = false, bool debug = false) {
  TestModel m;
  build(m, weighted);
  // The change comes after build, which would otherwise overwrite it, and edits the finished
  // fields directly, so nothing derived from them is recomputed.
  change(m);
  return run_digest(m.graph, m.trans, m.status, m.sim, debug);
}

// The index in the digest is the item's enum value. The set is ordered by that value, so its first
// element is the lowest item that differs.
std::set<RunItem> changed_items(const RunDigest& a, const RunDigest& b) {
  std::set<RunItem> items;
  for (size_t i = 0; i < RUN_ITEM_COUNT; ++i)
    if (a[i] != b[i]) items.insert(static_cast<RunItem>(i));
  return items;
}

struct Change {
  const char* what;
  std::function<void(TestModel&)> apply;
  std::set<RunItem> items;  // the digests that must change, and only they
  // Applies to both digests of the case; set for one alone, it would make the weighted item differ
  // too.
  bool weighted = false;
  // Applies to the second digest only, so the DEBUG case can differ with a change that does
  // nothing.
  bool debug = false;
};

const std::vector<Change>& changes() {
  using I = RunItem;
  // Static, so that the returned reference stays valid after the call and the table is built once.
  static const std::vector<Change> table = {
      {"layer number", [](TestModel& m) { m.graph.layer_num = 3; }, {I::layer_number}},
      {"compartment number", [](TestModel& m) { m.trans.comp_num = 4; }, {I::compartment_number}},
      {"status begin", [](TestModel& m) { m.trans.status_begin = 0; }, {I::status_begin}},
      {"nodal rate", [](TestModel& m) { m.trans.nodal[2][3] = 0.6; }, {I::nodal_rates}},
      {"nodal zero made a rate", [](TestModel& m) { m.trans.nodal[1][1] = 1e-300; }, {I::nodal_rates}},
      {"edge-based rate of layer 1", [](TestModel& m) { m.trans.edged[1][1][2] = 0.8; }, {I::edged_rates}},
      {"edge-based rates of the layers swapped",
       [](TestModel& m) { std::swap(m.trans.edged[0], m.trans.edged[1]); },
       {I::edged_rates}},
      {"inducer", [](TestModel& m) { m.trans.inducer[1] = 1; }, {I::inducers}},
      {"directed", [](TestModel& m) { m.graph.directed = 1; }, {I::directed}},
      {"max time", [](TestModel& m) { m.sim.max_time = 6.000000000000001; }, {I::max_time}},
      {"max events", [](TestModel& m) { m.sim.max_events = 1001; }, {I::max_events}},
      {"rounds", [](TestModel& m) { m.sim.sim_rounds = 1; }, {I::sim_rounds}},
      {"intervals", [](TestModel& m) { m.sim.interval_num = 31; }, {I::interval_num}},
      {"seed", [](TestModel& m) { m.sim.random_seed = 12; }, {I::random_seed}},
      {"no rounds file", [](TestModel& m) { m.sim.rounds_file.clear(); }, {I::rounds_file}},
      {"a flow file", [](TestModel& m) { m.sim.flow_file = "flows.txt"; }, {I::measure_files}},
      {"a round flows file", [](TestModel& m) { m.sim.round_flows_file = "f.txt"; }, {I::measure_files}},
      {"a summary file", [](TestModel& m) { m.sim.summary_file = "summary.txt"; }, {I::measure_files}},
      {"action time", [](TestModel& m) { m.sim.schedule[0].time = 1.25; }, {I::schedule}},
      {"action kind", [](TestModel& m) { m.sim.schedule[0].kind = ActionKind::scale; }, {I::schedule}},
      {"action layer", [](TestModel& m) { m.sim.schedule[0].layer = 0; }, {I::schedule}},
      {"action from", [](TestModel& m) { m.sim.schedule[1].from = 1; }, {I::schedule}},
      {"action to", [](TestModel& m) { m.sim.schedule[1].to = 1; }, {I::schedule}},
      {"action value", [](TestModel& m) { m.sim.schedule[0].value = 0.2; }, {I::schedule}},
      {"action count", [](TestModel& m) { m.sim.schedule[1].count = 3; }, {I::schedule}},
      {"action node", [](TestModel& m) { m.sim.schedule[1].node = 4; }, {I::schedule}},
      {"action infectivity", [](TestModel& m) { m.sim.schedule[1].infectivity = 0.5; }, {I::schedule}},
      {"one action fewer", [](TestModel& m) { m.sim.schedule.pop_back(); }, {I::schedule}},
      {"node begin", [](TestModel& m) { m.graph.node_begin = 1; }, {I::node_range}},
      {"node end", [](TestModel& m) { m.graph.node_end = 9; }, {I::node_range}},
      {"weighted flag", [](TestModel& m) { m.graph.weighted = 1; }, {I::weighted}},
      // The counts bound the edges read, so the edges change with them.
      {"edge count", [](TestModel& m) { m.graph.edge_num[1] = 3; }, {I::edge_counts, I::edges}},
      {"edge end", [](TestModel& m) { m.graph.edges[0][1].dst = 5; }, {I::edges}},
      {"reverse copy of an edge", [](TestModel& m) { m.graph.edges[1][3].src = 5; }, {I::edges}},
      {"edges of a layer in another order",
       [](TestModel& m) { std::swap(m.graph.edges[0][0], m.graph.edges[0][1]); },
       {I::edges}},
      {"edge weight", [](TestModel& m) { m.graph.wedges[1][0].weight = 1.0000000000000002; }, {I::edges}, true},
      {"initial status of a node", [](TestModel& m) { m.status.status[7] = 3; }, {I::initial_status}},
      {"infectiousness given",
       [](TestModel& m) { m.trans.infectiousness = {0, 1, 0, 0, 0, 1}; },
       {I::infectiousness}},
      {"susceptibility of a node",
       [](TestModel& m) {
         // Factors are indexed by node id from 0, so each vector needs node_end entries, here 8
         // for ids 0 to 7, before node 3 can be written.
         m.trans.susceptibility.assign(m.graph.node_end, 1.0);
         m.trans.infectivity.assign(m.graph.node_end, 1.0);
         m.trans.susceptibility[3] = 0.5;
       },
       {I::node_factors}},
      {"duration given",
       [](TestModel& m) {
         // One entry per compartment, counted from 0 and not by id: with ids 1 to 3, entry 1
         // belongs to compartment 2.
         m.trans.duration.assign(m.trans.comp_num, Duration{});
         m.trans.duration[1] = {DurationForm::gamma, 2, 0.5};
       },
       {I::durations}},
      {"duration action's law",
       [](TestModel& m) {
         m.sim.schedule[0].kind = ActionKind::duration;
         m.sim.schedule[0].sojourn = {DurationForm::fixed, 2, 0};
       },
       {I::schedule}},
      {"DEBUG level", [](TestModel&) {}, {I::debug_level}, false, true},
  };
  return table;
}

// Compares an unchanged model with a changed one for each case. The sets must be equal, so both a
// missed item and an extra one fail.
TEST(RunDigest, EachChangeChangesItsOwnItemOnly) {
  std::set<RunItem> covered;
  for (const Change& c : changes()) {
    SCOPED_TRACE(c.what);
    const RunDigest before = digest_of([](TestModel&) {}, c.weighted);
    const RunDigest after = digest_of(c.apply, c.weighted, c.debug);
    EXPECT_EQ(changed_items(before, after), c.items);
    // When a case changes two items, as the edge count does, first_difference must report the one
    // with the lower enum value.
    const RunItem first = *c.items.begin();
    EXPECT_EQ(first_difference(before, after), first);
    // The answer may not depend on which side holds the change.
    EXPECT_EQ(first_difference(after, before), first);
    covered.insert(c.items.begin(), c.items.end());
  }
  // An item without a case here would be one a rank could differ in unseen.
  for (size_t i = 0; i < RUN_ITEM_COUNT; ++i) {
    const RunItem item = static_cast<RunItem>(i);
    EXPECT_TRUE(covered.count(item)) << run_item_name(item);
  }
}

// Some of these differ in memory all the same: -0.0 equals 0.0 but has other bits, and nodal[1][4]
// is the column after the last compartment, 3, where the row total sits.
TEST(RunDigest, WhatDecidesNoNumberChangesNoItem) {
  const std::vector<std::pair<const char*, std::function<void(TestModel&)>>> same = {
      {"result path", [](TestModel& m) { m.sim.out_file = "elsewhere/table.txt"; }},
      {"rounds file path", [](TestModel& m) { m.sim.rounds_file = "./other.txt"; }},
      {"inducers shown", [](TestModel& m) { m.sim.show_inducer = 1; }},
      {"infectors shown", [](TestModel& m) { m.sim.show_inducer = SHOW_INFECTOR; }},
      {"seed drawn, not configured", [](TestModel& m) { m.sim.seed_configured = !m.sim.seed_configured; }},
      {"line of an action", [](TestModel& m) { m.sim.schedule[1].line = 9; }},
      {"a zero rate written -0", [](TestModel& m) { m.trans.nodal[1][2] = -0.0; }},
      {"row total", [](TestModel& m) { m.trans.nodal[1][4] = 99; }},
      {"status below the node range", [](TestModel& m) { m.status.status[0] = 3; }},
  };
  const RunDigest base = digest_of([](TestModel&) {});
  for (const auto& [what, change] : same) {
    SCOPED_TRACE(what);
    // RunItem::count is one past the last item and stands for no difference.
    EXPECT_EQ(first_difference(base, digest_of(change)), RunItem::count);
  }
}

TEST(RunDigest, NamesEveryItemApart) {
  std::set<std::string> names;
  for (size_t i = 0; i < RUN_ITEM_COUNT; ++i) names.insert(run_item_name(static_cast<RunItem>(i)));
  // A set drops duplicates, so two items sharing a name would leave it smaller than the item
  // count.
  EXPECT_EQ(names.size(), RUN_ITEM_COUNT);
  // The name for count must match no real item, or a result of no difference would read as one.
  EXPECT_FALSE(names.count(run_item_name(RunItem::count)));
}

}  // namespace
