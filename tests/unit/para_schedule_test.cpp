// [SCHEDULE]: the actions read, their echo, and every refused line with its
// reason.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "console.h"
#include "nrm_test_model.h"
#include "para.h"
#include "test_support.h"

namespace {

// Thrown in place of ending the process and caught by type. It carries no data because the reason
// has already been printed by then.
struct Refused {};
// Installed with set_fatal_ending, so a fatal error in the code under test unwinds to the nearest
// catch of Refused. Leaving by a throw keeps the noreturn promise, as control never goes back to
// the caller.
[[noreturn]] void throw_refused() { throw Refused{}; }

// Three compartments with ids 1 .. 3 and two layers; layer 1 has rates
// from compartment 1.
TransParam three_compartments() {
  ModelShape s;
  // With ids starting at 1, both 0 and 4 lie just outside the range, so the refusal tests can
  // probe each end of [1, 3].
  s.status_begin = 1;
  s.comp_num = 3;
  s.layer_num = 2;
  ModelBuilder b(s);
  // The two rates out of compartment 1 sum to 2.5, which the "scale 1 1e308" case relies on.
  // Scaled one by one they stay finite (1.5e308 and 1e308, below the double limit of about
  // 1.8e308), but their sum of 2.5e308 overflows. Smaller rates here could make that refusal
  // vanish.
  b.edged_rate(1, 1, 2, 1.5).edged_rate(1, 1, 3, 1);
  TestModel m;
  finish_model(b, m);
  return std::move(m.trans);
}

// The outcome of one run of the reader. When read_schedule itself refuses, the assignment to
// actions is never reached and the list stays empty.
struct Read {
  bool refused = false;
  std::string out;
  std::vector<ScheduleAction> actions;
};

// Runs the reader and then the echo on a config text, against the three-compartment model with two
// layers. A refusal comes back as a flag together with the printed message, so a test can check
// both.
Read read(const std::string& config) {
  const TransParam trans = three_compartments();
  TempFile f(config);
  Read r;
  // Must be set before the reader runs, since a refused line would otherwise take the normal fatal
  // ending instead of throwing Refused.
  set_fatal_ending(throw_refused);
  r.out = capture_stdout([&] {
    // The catch sits inside the captured function so that capture_stdout returns normally and the
    // error message printed before the throw ends up in r.out.
    try {
      r.actions = read_schedule(f.file(), trans, 2);
      // The end time of the echo is this 100, not the [MAX_TIME] of the config text. That is why
      // actions at 30 and 40 are echoed without a remark although the text says 10, and the one at
      // 200 is marked as not applied.
      print_schedule(r.actions, 100);
    } catch (const Refused&) {
      r.refused = true;
    }
  });
  // Takes the throwing handler out again, so that a later fatal error outside this function does
  // not throw a Refused that nobody catches.
  set_fatal_ending(nullptr);
  return r;
}

// The empty output covers both steps: the reader says nothing about a missing section, and the
// echo of an empty list prints no heading either.
TEST(ScheduleSection, AbsentIsQuietAndEmpty) {
  const Read r = read("[MAX_TIME]\n10\n");
  EXPECT_FALSE(r.refused);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.actions.empty());
}

// One line of each of six kinds, with scale used twice. The comment and the blank line inside the
// section are skipped, and the next section header ends it.
TEST(ScheduleSection, EveryKindReadAndEchoed) {
  const Read r = read(
      "[SCHEDULE]\n"
      "# time action arguments\n"
      "0 nodal 2 3 0.5\n"
      "1.5 edged 1 1 2 0\n"
      "1.5 scale 0 0.25\n"
      "\n"
      "30 move 12 1 3\n"
      "40 infectiousness 1 2 0.35\n"
      "40 node 17 0.5 12\n"
      "200 scale 1 1\n"
      "[MAX_TIME]\n10\n");
  ASSERT_FALSE(r.refused) << r.out;
  EXPECT_EQ(r.out,
            "[SCHEDULE]\t\t[7 actions]\n"
            "  [0] nodal rate[2 -> 3] becomes [0.5]\n"
            "  [1.5] edged rate[1 -> 2] of layer[1] becomes [0]\n"
            "  [1.5] scale layer[0] to [0.25] times its configured rates\n"
            "  [30] move [12] nodes [1 -> 3]\n"
            "  [40] infectiousness of compartment[2] on layer[1] becomes [0.35]\n"
            "  [40] node[17] susceptibility becomes [0.5], infectivity [12]\n"
            "  [200] scale layer[1] to [1] times its configured rates (after [MAX_TIME]: not applied)\n");
  // Asserted rather than expected, because the checks below index into the list.
  ASSERT_EQ(r.actions.size(), 7u);
  const ScheduleAction& e = r.actions[1];
  EXPECT_EQ(e.kind, ActionKind::edged);
  EXPECT_EQ(e.layer, 1u);
  EXPECT_EQ(e.from, 1u);
  EXPECT_EQ(e.to, 2u);
  EXPECT_EQ(e.value, 0.0);
  const ScheduleAction& m = r.actions[3];
  EXPECT_EQ(m.kind, ActionKind::move);
  EXPECT_EQ(m.count, 12u);
  EXPECT_EQ(m.time, 30.0);
  // Only data lines are numbered, from 1: nodal is 1, edged 2, the first scale 3 and this move 4,
  // though it stands on the seventh line of the text.
  EXPECT_EQ(m.line, 4u);
  const ScheduleAction& i = r.actions[4];
  EXPECT_EQ(i.kind, ActionKind::infectiousness);
  // An infectiousness action has a single compartment, which is kept in the from field.
  EXPECT_EQ(i.layer, 1u);
  EXPECT_EQ(i.from, 2u);
  EXPECT_EQ(i.value, 0.35);
  const ScheduleAction& n = r.actions[5];
  EXPECT_EQ(n.kind, ActionKind::node);
  EXPECT_EQ(n.node, 17u);
  // A node action keeps its susceptibility in value, the field other kinds use for a rate, factor
  // or weight. Only the infectivity has a field of its own.
  EXPECT_EQ(n.value, 0.5);
  EXPECT_EQ(n.infectivity, 12.0);
}

TEST(ScheduleSection, RefusedLines) {
  // The reasons quote ids, counts and malformed numbers as written, such as [1.0] or [0.5/day]. A
  // number that does parse is shown by its value, so 1e400 appears as [inf] and 1e308 as [1e+308].
  const struct {
    const char* line;
    const char* reason;
  } cases[] = {
      {"5", "expects TIME ACTION ARGUMENTS"},
      {"soon nodal 1 2 0.5", "time[soon] is not a number"},
      {"5x nodal 1 2 0.5", "time[5x] is not a number"},
      {"-1 nodal 1 2 0.5", "time[-1] is negative"},
      {"nan nodal 1 2 0.5", "time[nan] is not finite"},
      {"inf nodal 1 2 0.5", "time[inf] is not finite"},
      {"5 close 1",
       "unknown action[close], expected nodal, edged, scale, move, infectiousness, node or duration"},
      {"5 Nodal 1 2 0.5",
       "unknown action[Nodal], expected nodal, edged, scale, move, infectiousness, node or duration"},
      {"5 nodal 1 2", "4 fields, expected 5: TIME nodal FROM TO RATE"},
      {"5 edged 0 1 2 0.5 7", "7 fields, expected 6: TIME edged LAYER FROM TO RATE"},
      {"5 scale 0", "3 fields, expected 4: TIME scale LAYER FACTOR"},
      {"5 move 3 1", "4 fields, expected 5: TIME move COUNT FROM TO"},
      {"5 nodal 0 2 0.5", "FROM compartment[0] is not a compartment id in [1, 3]"},
      {"5 nodal 1 4 0.5", "TO compartment[4] is not a compartment id in [1, 3]"},
      {"5 nodal 1.0 2 0.5", "FROM compartment[1.0] is not a compartment id in [1, 3]"},
      {"5 nodal +1 2 0.5", "FROM compartment[+1] is not a compartment id in [1, 3]"},
      {"5 nodal 1 2 -0.5", "rate[-0.5] is negative"},
      {"5 nodal 1 2 nan", "rate[nan] is not finite"},
      {"5 nodal 1 2 1e400", "rate[inf] is not finite"},
      {"5 nodal 1 2 0.5/day", "rate[0.5/day] is not a number"},
      {"5 edged 2 1 2 0.5", "layer[2] is not a layer in [0, 1] ([DATA_FILE] order)"},
      {"5 edged -1 1 2 0.5", "layer[-1] is not a layer in [0, 1] ([DATA_FILE] order)"},
      {"5 edged 0 1 9 0.5", "TO compartment[9] is not a compartment id in [1, 3]"},
      {"5 edged 0 1 2 inf", "rate[inf] is not finite"},
      {"5 scale 3 0.5", "layer[3] is not a layer in [0, 1] ([DATA_FILE] order)"},
      {"5 scale 0 -2", "factor[-2] is negative"},
      {"5 scale 0 -nan", "factor[-nan] is not finite"},
      {"5 scale 1 1e308", "factor[1e+308] makes the rates of layer[1] from compartment[1] infinite"},
      {"5 move -3 1 3", "count[-3] is not an unsigned integer"},
      {"5 move 2.5 1 3", "count[2.5] is not an unsigned integer"},
      {"5 move 99999999999999999999 1 3", "count[99999999999999999999] is not an unsigned integer"},
      {"5 move 3 1 1", "a move needs two different compartments"},
      {"5 move 3 0 1", "FROM compartment[0] is not a compartment id in [1, 3]"},
      {"5 infectiousness 0 2", "4 fields, expected 5: TIME infectiousness LAYER COMPARTMENT WEIGHT"},
      {"5 infectiousness 2 2 0.5", "layer[2] is not a layer in [0, 1] ([DATA_FILE] order)"},
      {"5 infectiousness 0 4 0.5", "compartment[4] is not a compartment id in [1, 3]"},
      {"5 infectiousness 0 I 0.5", "compartment[I] is not a compartment id in [1, 3]"},
      {"5 infectiousness 0 2 -0.5", "weight[-0.5] is negative"},
      {"5 infectiousness 0 2 inf", "weight[inf] is not finite"},
      {"5 infectiousness 0 2 half", "weight[half] is not a number"},
      {"5 node 3 1", "4 fields, expected 5: TIME node NODE SUSCEPTIBILITY INFECTIVITY"},
      {"5 node 3 1 1 1", "6 fields, expected 5: TIME node NODE SUSCEPTIBILITY INFECTIVITY"},
      {"5 node -3 1 1", "node[-3] is not a node id"},
      {"5 node 3.0 1 1", "node[3.0] is not a node id"},
      {"5 node 3 -1 1", "susceptibility[-1] is negative"},
      {"5 node 3 nan 1", "susceptibility[nan] is not finite"},
      {"5 node 3 1 -0.5", "infectivity[-0.5] is negative"},
      {"5 node 3 1 1e999", "infectivity[inf] is not finite"},
      {"5 node 3 1 x", "infectivity[x] is not a number"},
  };
  for (const auto& c : cases) {
    // A valid line before the refused one: the message numbers data lines.
    const Read r = read(std::string("[SCHEDULE]\n1 scale 0 1\n# comment\n") + c.line + "\n");
    EXPECT_TRUE(r.refused) << c.line;
    // Comparing the whole output also shows that a refusal prints this one message and nothing
    // else: the valid first line is not echoed, since the reader ends before print_schedule is
    // reached.
    EXPECT_EQ(r.out, std::string("error: section[SCHEDULE] line[2] [") + c.line + "]: " + c.reason + "\n");
  }
}

TEST(ScheduleSection, TimesOutOfOrderAreRefused) {
  // Equal times are allowed; only a step back is refused.
  const Read equal = read("[SCHEDULE]\n3 scale 0 0\n3 scale 0 1\n");
  EXPECT_FALSE(equal.refused) << equal.out;
  // Each time is compared with that of the line directly before: 6.5 is later than the first
  // line's 3 but earlier than the second's 7.
  const Read back = read("[SCHEDULE]\n3 scale 0 0\n7 scale 0 1\n6.5 nodal 1 2 0\n");
  EXPECT_TRUE(back.refused);
  EXPECT_EQ(
      back.out,
      "error: section[SCHEDULE] line[3] [6.5 nodal 1 2 0]: time[6.5] is earlier than the time of the line "
      "before[7]\n");
}

// The checks of the values serve schedules made without text, with the
// reasons of the reader.
TEST(ScheduleSection, ProblemsOfActionsMadeInMemory) {
  const TransParam trans = three_compartments();
  const ScheduleAction good{.time = 1, .kind = ActionKind::edged, .layer = 1, .from = 1, .to = 2, .value = 0.5};
  // Each kind is checked only on the fields it uses. The nodal action with layer 7 is refused for
  // its compartment, not its layer, and the node action with node 99 passes because no node range
  // is known here.
  const struct {
    ScheduleAction action;
    const char* problem;
  } cases[] = {
      {good, ""},
      {{.time = 1, .kind = ActionKind::scale, .from = 99, .to = 99}, ""},  // a scale names no compartment
      {{.time = -0.5, .kind = ActionKind::nodal, .from = 1, .to = 2, .value = 1}, "time[-0.5] is negative"},
      {{.time = 1, .kind = ActionKind::edged, .layer = 2, .from = 1, .to = 2, .value = 1},
       "layer[2] is not a layer in [0, 1] ([DATA_FILE] order)"},
      {{.time = 1, .kind = ActionKind::nodal, .layer = 7, .from = 1, .to = 4, .value = 1},
       "TO compartment[4] is not a compartment id in [1, 3]"},
      {{.time = 1, .kind = ActionKind::move, .from = 2, .to = 2, .count = 5},
       "a move needs two different compartments"},
      {{.time = 1, .kind = ActionKind::scale, .layer = 1, .value = std::numeric_limits<double>::infinity()},
       "factor[inf] is not finite"},
      {{.time = 1, .kind = ActionKind::infectiousness, .layer = 1, .from = 3, .value = 2}, ""},
      {{.time = 1, .kind = ActionKind::infectiousness, .layer = 1, .from = 0, .value = 2},
       "compartment[0] is not a compartment id in [1, 3]"},
      {{.time = 1, .kind = ActionKind::infectiousness, .layer = 5, .from = 1, .value = 2},
       "layer[5] is not a layer in [0, 1] ([DATA_FILE] order)"},
      {{.time = 1, .kind = ActionKind::infectiousness, .layer = 0, .from = 1, .value = -2},
       "weight[-2] is negative"},
      {{.time = 1, .kind = ActionKind::node, .from = 99, .to = 99, .value = 0, .node = 99, .infectivity = 3},
       ""},
      {{.time = 1, .kind = ActionKind::node, .value = -1, .infectivity = 3}, "susceptibility[-1] is negative"},
      {{.time = 1,
        .kind = ActionKind::node,
        .value = 1,
        .infectivity = std::numeric_limits<double>::quiet_NaN()},
       "infectivity[nan] is not finite"},
  };
  for (const auto& c : cases) EXPECT_EQ(schedule_action_problem(c.action, trans, 2), c.problem) << c.problem;

  // A value that is no index of these lists, to show that a schedule without a problem leaves the
  // position untouched.
  size_t at = 99;
  EXPECT_EQ(schedule_problem({good, good}, trans, 2, &at), "");
  EXPECT_EQ(at, 99u);
  EXPECT_EQ(
      schedule_problem({ScheduleAction{.time = 2, .kind = ActionKind::scale, .value = 1}, good}, trans, 2, &at),
      "time[1] is earlier than the time of the line before[2]");
  // The position is an index from 0, so 1 is the second action, the one whose time went back from
  // 2 to 1.
  EXPECT_EQ(at, 1u);
  // The times 1 and 3 are in order here, so what is reported is the second action's own problem.
  EXPECT_EQ(schedule_problem(
                {good, ScheduleAction{.time = 3, .kind = ActionKind::nodal, .from = 0, .to = 1, .value = 1}},
                trans, 2, &at),
            "FROM compartment[0] is not a compartment id in [1, 3]");
  EXPECT_EQ(at, 1u);
}

// The node of a node action is known to be the network's only once it is
// scanned: refused then, with the line.
TEST(ScheduleSection, NodeOutsideTheNetworkIsRefusedWithItsLine) {
  const ScheduleAction first{.time = 1, .kind = ActionKind::node, .line = 1, .node = 10, .infectivity = 1};
  const ScheduleAction rate{.time = 1, .kind = ActionKind::nodal, .from = 1, .to = 2, .line = 2, .node = 99};
  // The range is passed as 10 and 20 with the end excluded, while the message shows the last valid
  // id, 19. The id 2^32 must be printed in full: cut to 32 bits it would read as node 0.
  const struct {
    uint64_t node;
    const char* problem;
  } cases[] = {
      {10, ""},
      {19, ""},
      {9, "node[9] is not a node id of the network in [10, 19]"},
      {20, "node[20] is not a node id of the network in [10, 19]"},
      {uint64_t{1} << 32, "node[4294967296] is not a node id of the network in [10, 19]"},
  };
  for (const auto& c : cases) {
    ScheduleAction a = first;
    a.node = c.node;
    EXPECT_EQ(schedule_node_problem(a, 10, 20), c.problem);
  }
  EXPECT_EQ(schedule_node_problem(rate, 10, 20), "");  // the field of another kind means nothing

  Graph graph;
  graph.node_begin = 10;
  graph.node_end = 20;
  ScheduleAction bad = first;
  bad.node = 20;
  bad.line = 3;
  set_fatal_ending(throw_refused);
  bool refused = false;
  const std::string out = capture_stdout([&] {
    try {
      // The first two actions pass, the nodal one although its node field holds 99, so the run
      // ends at the third.
      check_schedule_nodes({first, rate, bad}, graph);
    } catch (const Refused&) {
      refused = true;
    }
  });
  set_fatal_ending(nullptr);
  EXPECT_TRUE(refused);
  // Unlike the reader's messages, this one gives the line number without the text of the line, as
  // only the parsed action is at hand.
  EXPECT_EQ(out, "error: section[SCHEDULE] line[3]: node[20] is not a node id of the network in [10, 19]\n");
}

}  // namespace
