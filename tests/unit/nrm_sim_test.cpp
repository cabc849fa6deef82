// run_simulation on models built in memory: the round messages and limits,
// the result file forms, and the engine against exact solutions.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "console.h"
#include "network_test_helpers.h"
#include "nrm.h"
#include "nrm_engine.h"
#include "nrm_test_model.h"
#include "rng.h"
#include "test_support.h"

namespace {

struct Outcome {
  int result = 0;
  std::string console;  // line numbers of the log prefix and durations masked
  std::string file;
  std::string rounds;  // the rounds file of a run that succeeded, when the model names one
};

std::string mask(const std::string& text) {
  std::string t = std::regex_replace(text, std::regex("\\]\\[[0-9]+\\]"), "][*]");
  return std::regex_replace(t, std::regex("[0-9]+\\.[0-9][0-9] s"), "<d>");
}

Outcome run(TestModel& m, int level = 0, const ThreadOptions& threads = ThreadOptions{}) {
  ScratchPath path;
  if (m.sim.out_file.empty()) m.sim.out_file = path.path();
  Outcome o;
  log_level = level;
  o.console =
      mask(capture_stdout([&] { o.result = run_simulation(m.graph, m.trans, m.status, m.sim, threads); }));
  log_level = 0;
  if (m.sim.out_file == path.path()) o.file = read_file(m.sim.out_file);
  if (o.result == 0 && !m.sim.rounds_file.empty()) o.rounds = read_file(m.sim.rounds_file);
  return o;
}

Outcome run_on(uint32_t threads, TestModel& m, int level = 0) {
  ThreadOptions options;
  options.threads = threads;
  return run(m, level, options);
}

// The console without its progress lines, whose number depends on the speed
// of the machine and, with several threads, on their timing.
std::string without_progress(const std::string& console) {
  return std::regex_replace(console, std::regex("elapse time\\[<d>\\], \\[[0-9,]+\\]events generated\n"), "");
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Two compartments 0 (S) and 1 (I), nodes 1 .. n, one layer with inducer 1.
ModelBuilder sis_builder(uint32_t n, double beta, double gamma) {
  ModelShape s;
  s.node_begin = 1;
  s.node_end = n + 1;
  s.comp_num = 2;
  ModelBuilder b(s);
  b.set_inducer(0, 1).nodal_rate(1, 0, gamma).edged_rate(0, 0, 1, beta);
  return b;
}

// ---------------------------------------------------------------------------
// Round messages and limits

TEST(RunSimulation, TraceMessagesAndReportOfASingleRound) {
  // A chain 0 -> 1 -> 2 on three nodes: exactly six events.
  ModelShape s;
  s.node_begin = 0;
  s.node_end = 3;
  s.comp_num = 3;
  ModelBuilder b(s);
  b.nodal_rate(0, 1, 1).nodal_rate(1, 2, 2).set_inducer(0, 2);
  TestModel m;
  finish_model(b, m);
  m.sim.max_time = 1e9;
  m.sim.max_events = 100;
  m.sim.sim_rounds = 1;
  m.sim.random_seed = 3;
  Outcome o = run(m, 1);
  EXPECT_EQ(o.result, 0);
  const std::regex stop("T \\[[0-9.e+]+\\] \treach limit \\[ 1e\\+09\\], stop at \\[6\\] events\\.\t");
  std::string console = std::regex_replace(o.console, stop, "<stop>");
  EXPECT_EQ(console,
            "[TRACE][nrm][*] initial inducer\n"
            "[TRACE][nrm][*] initial inducer success\n"
            "[TRACE][nrm][*] initial index\n"
            "[TRACE][nrm][*] initial index success\n"
            "[TRACE][nrm][*]calculate initial Ri\n"
            "[TRACE][nrm][*]calculate initial Ri success\n"
            "preprocess time cost[ <d>]\n"
            "[TRACE][nrm][*]Start simulation round [1/1]\n"
            "elapse time[<d>], [2]events generated\n"  // the second event reports
            "<stop>stop simulation round [1/1]\n"
            "last moment population[  0 0 3 ]\n"
            "events number[ 6 ]\n"
            "preprocess time cost[ <d>]\n"
            "simulation time cost[ <d>]\n"
            "[TRACE][nrm][*]Begin clean up\n"
            "[TRACE][nrm][*]End clean up\n");
  // Every node moves 0 -> 1, then 1 -> 2; the population follows each line.
  std::vector<std::string> lines = split_lines(o.file);
  ASSERT_EQ(lines.size(), 6u);
  std::vector<int> state(3, 0);
  int pop[3] = {3, 0, 0};
  double last_t = 0;
  for (const std::string& line : lines) {
    double t, total;
    unsigned node, from, to, p0, p1, p2;
    ASSERT_EQ(sscanf(line.c_str(), "%lf %lf %u %u %u %u %u %u", &t, &total, &node, &from, &to, &p0, &p1, &p2),
              8)
        << line;
    EXPECT_GE(t, last_t);
    last_t = t;
    EXPECT_EQ(from, static_cast<unsigned>(state[node]));
    EXPECT_EQ(to, from + 1);
    state[node] = static_cast<int>(to);
    --pop[from];
    ++pop[to];
    EXPECT_EQ(p0, static_cast<unsigned>(pop[0]));
    EXPECT_EQ(p1, static_cast<unsigned>(pop[1]));
    EXPECT_EQ(p2, static_cast<unsigned>(pop[2]));
    // Total rate before the event: 1 per node in 0, 2 per node in 1.
    char want[32];
    snprintf(want, sizeof want, "%lf", 1.0 * (pop[0] + (from == 0)) + 2.0 * (pop[1] + (from == 1) - (to == 1)));
    EXPECT_EQ(line.substr(line.find(' ') + 1, strlen(want)), want) << line;
  }
  EXPECT_EQ(m.status.population[2], 3u);
  for (uint32_t v = 0; v < 3; ++v) EXPECT_EQ(m.status.status[v], 2u);
}

TEST(RunSimulation, SeveralRoundsTraceTheSaveAndTheNextRound) {
  TestModel m;
  finish_model(sis_builder(2, 0, 0), m);
  m.sim.max_time = 5;
  m.sim.max_events = 10;
  m.sim.sim_rounds = 3;
  m.sim.interval_num = 2;
  Outcome o = run(m, 1);
  EXPECT_EQ(o.result, 0);
  std::string c = o.console;
  const std::string stop = "T [1.79769e+308] \treach limit [     5], stop at [0] events.\t";
  EXPECT_NE(c.find("[TRACE][nrm][*]save initial status success\npreprocess time cost[ <d>]\n"
                   "[TRACE][nrm][*]Start simulation round [1/3]\n" +
                   stop +
                   "stop simulation round [1/3]\n[TRACE][nrm][*]End simulation round [2/3]\n"
                   "[TRACE][nrm][*]Start simulation round [2/3]\n" +
                   stop +
                   "stop simulation round [2/3]\n[TRACE][nrm][*]End simulation round [3/3]\n"
                   "[TRACE][nrm][*]Start simulation round [3/3]\n" +
                   stop + "stop simulation round [3/3]\nevents number[ 0 ]\n"),
            std::string::npos)
      << c;
  EXPECT_EQ(c.find("last moment population"), std::string::npos);
  // No event: every row shows the initial counts.
  EXPECT_EQ(o.file, "0.0 2.000000 0.000000\n2.500000 2.000000 0.000000 \n5.000000 2.000000 0.000000 ");
}

TEST(RunSimulation, StopMessagesAtTheLimits) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    double beta, gamma, max_time;
    uint64_t max_events, rounds;
    const char* stop;
  } cases[] = {
      // All rates zero: TIME_NEVER at once, whatever max_time says.
      {"zero rates", 0, 0, 10, 100, 1,
       "T [1.79769e+308] \treach limit [    10], stop at [0] events.\tstop simulation round [1/1]\n"},
      {"zero rates, infinite max_time", 0, 0, inf, 100, 1,
       "T [1.79769e+308] \treach limit [   inf], stop at [0] events.\tstop simulation round [1/1]\n"},
      {"zero rates, max_time TIME_NEVER", 0, 0, TIME_NEVER, 100, 1,
       "T [1.79769e+308] \treach limit [1.79769e+308], stop at [0] events.\tstop simulation round [1/1]\n"},
      {"no events allowed", 1, 1, 10, 0, 1, "N [0] \treach limit [0], stop.\tstop simulation round [1/1]\n"},
      {"zero rounds run one", 1, 1, 10, 0, 0, "N [0] \treach limit [0], stop.\tstop simulation round [1/0]\n"},
      {"event limit", 5, 1, 1e9, 7, 1, "N [7] \treach limit [7], stop.\tstop simulation round [1/1]\n"},
  };
  for (const auto& c : cases) {
    ModelBuilder b = sis_builder(5, c.beta, c.gamma);
    b.edge(0, 1, 2).edge(0, 2, 3).edge(0, 3, 4).edge(0, 4, 5);
    b.set_status(1, 1).set_status(3, 1);
    TestModel m;
    finish_model(b, m);
    m.sim.max_time = c.max_time;
    m.sim.max_events = c.max_events;
    m.sim.sim_rounds = c.rounds;
    Outcome o = run(m);
    EXPECT_EQ(o.result, 0) << c.name;
    EXPECT_NE(o.console.find(c.stop), std::string::npos) << c.name << "\n" << o.console;
  }
}

TEST(RunSimulation, ResultFileThatCannotBeOpenedOrWritten) {
  TestModel m;
  finish_model(sis_builder(2, 1, 1).set_status(1, 1).edge(0, 1, 2), m);
  m.sim.max_time = 1;
  m.sim.max_events = 5;
  m.sim.out_file = "/nonexistent-dir/result.txt";
  Outcome o = run(m);
  EXPECT_EQ(o.result, -1);
  EXPECT_EQ(o.console,
            "open output file[/nonexistent-dir/result.txt] faild\nreason: No such file or directory\n");

  TestModel full;
  finish_model(sis_builder(2, 1, 1).set_status(1, 1).edge(0, 1, 2), full);
  full.sim.max_time = 100;
  full.sim.max_events = 5;
  full.sim.out_file = "/dev/full";
  o = run(full);
  EXPECT_EQ(o.result, -1);
  EXPECT_NE(o.console.find("write output file[/dev/full] failed\nreason: No space left on device\n"),
            std::string::npos)
      << o.console;

  // A log longer than the writer's buffer fails while the round runs; the
  // run stops there instead of simulating to the end.
  TestModel big;
  ModelBuilder b = sis_builder(200, 2, 1);
  for (uint32_t v = 1; v < 200; ++v) b.edge(0, v, v + 1);
  for (uint32_t v = 1; v <= 200; v += 2) b.set_status(v, 1);
  finish_model(b, big);
  big.sim.max_time = 1e9;
  big.sim.max_events = 200000;
  big.sim.out_file = "/dev/full";
  o = run(big);
  EXPECT_EQ(o.result, -1);
  EXPECT_NE(o.console.find("write output file[/dev/full] failed\nreason: No space left on device\n"),
            std::string::npos);
  EXPECT_EQ(o.console.find("events number"), std::string::npos) << o.console;
}

// Every allocation of the rounds comes before the result file is opened: a
// failed one ends the run with its own message, and the earlier result stays.
TEST(RunSimulation, AllocationFailureLeavesTheEarlierResult) {
  const struct {
    const char* what;
    uint64_t rounds, intervals;
    std::string message;
  } cases[] = {
      {"the writer's buffer", 1, 10, "Memory allocation failure, size[1048576]\n"},
      {"the interval table", 2, 200000,
       "2-D Memory allocation failure for interval table compartment[1/2], size[1600008]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchPath path;
    FILE* f = fopen(path.path().c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("an earlier result\n", f);
    fclose(f);
    TestModel m;
    finish_model(sis_builder(3, 1, 1).edge(0, 1, 2).edge(0, 2, 3).set_status(2, 1), m);
    m.sim.max_time = 10;
    m.sim.max_events = 5;
    m.sim.sim_rounds = c.rounds;
    m.sim.interval_num = c.intervals;
    m.sim.out_file = path.path();
    StageRun child = run_stage([&] {
      const AllocationLimit cap(WRITER_BUFFER_BYTES - 1);  // lifted again as the fatal end unwinds
      run_simulation(m.graph, m.trans, m.status, m.sim);
    });
    EXPECT_TRUE(child.fatal);
    EXPECT_EQ(child.out, c.message);
    EXPECT_EQ(read_file(path.path()), "an earlier result\n");
  }
}

// A round's stop line is formatted without printf, which takes the road of
// multi-precision digits for times as large as TIME_NEVER; its bytes are
// those printf gives, for times and limits of every magnitude.
TEST(RunSimulation, StopLineHasTheBytesOfPrintf) {
  const double times[] = {0,
                          5e-324,
                          1e-5,
                          0.000123456789,
                          0.5,
                          1,
                          99999.95,
                          999999.5,
                          1234567,
                          1e15,
                          1e300,
                          1.79769e308,
                          std::numeric_limits<double>::max(),
                          -0.0,
                          std::numeric_limits<double>::infinity(),
                          std::nan("")};
  const double limits[] = {1, 0.0005, 2.5, 100, 1e9, 123456789, 1e-7};
  for (double t : times)
    for (double limit : limits)
      for (bool by_time : {true, false}) {
        RoundEnd end;
        end.by_time = by_time;
        end.time = t;
        end.events = by_time ? 17 : 18446744073709551615ULL;
        SimParam sim;
        sim.max_time = limit;
        sim.max_events = 4000000000ULL;
        sim.sim_rounds = 100000;
        char want[512];
        if (by_time)
          snprintf(want, sizeof want,
                   "T [%.6g] \treach limit [%6g], stop at [%zu] events.\tstop simulation round [%zu/%zu]\n", t,
                   limit, static_cast<size_t>(end.events), size_t{99999}, size_t{100000});
        else
          snprintf(want, sizeof want, "N [%zu] \treach limit [%zu], stop.\tstop simulation round [%zu/%zu]\n",
                   static_cast<size_t>(end.events), size_t{4000000000ULL}, size_t{99999}, size_t{100000});
        char line[ROUND_END_LINE_BYTES];
        const size_t n = format_round_end(line, end, sim, 99999);
        EXPECT_EQ(std::string(line, n), want) << t << " " << limit;
        EXPECT_EQ(capture_stdout([&] { print_round_end(end, sim, 99999); }), want);
      }
}

TEST(RunSimulation, EventOutsideTheTableEndsTheRun) {
  // With several threads every round fails; the message is the first
  // round's, once.
  for (uint32_t threads : {1u, 4u}) {
    ModelBuilder b = sis_builder(3, 1, 1);
    b.edge(0, 1, 2).edge(0, 2, 3).set_status(2, 1);
    TestModel m;
    finish_model(b, m);
    m.sim.max_time = 10;
    m.sim.max_events = 5;
    m.sim.sim_rounds = 6;
    m.sim.interval_num = 0;
    Outcome o = run_on(threads, m, 1);
    EXPECT_EQ(o.result, -1);
    const std::string message = "fatal error, wrong interval point value[0], max[0]\n";
    EXPECT_NE(o.console.find("Start simulation round [1/6]\n" + message), std::string::npos) << o.console;
    EXPECT_EQ(o.console.find(message), o.console.rfind(message));
    EXPECT_EQ(o.console.find("simulation round [2/6]"), std::string::npos);
    EXPECT_EQ(o.console.find("stop simulation round"), std::string::npos);
    EXPECT_EQ(o.console.find("clean up"), std::string::npos);
    EXPECT_EQ(o.file, "");
  }
}

// SIS on n nodes, a path with a chord from every node, every `every`-th
// node infected, `intervals` intervals up to max_time.
void chorded_path_sis(TestModel& m, uint32_t n, double beta, uint32_t every, double max_time,
                      uint64_t intervals, uint64_t rounds, uint64_t seed) {
  ModelBuilder b = sis_builder(n, beta, 1);
  for (uint32_t v = 1; v < n; ++v) b.edge(0, v, v + 1).edge(0, v, (v * 7) % n + 1);
  for (uint32_t v = 1; v <= n; v += every) b.set_status(v, 1);
  finish_model(b, m);
  m.sim.max_time = max_time;
  m.sim.max_events = 100000;
  m.sim.sim_rounds = rounds;
  m.sim.interval_num = intervals;
  m.sim.random_seed = seed;
}

TEST(RunSimulation, SameSeedSameResult) {
  auto result_for = [](uint64_t seed, uint64_t rounds) {
    TestModel m;
    chorded_path_sis(m, 30, 0.7, 3, 5, 5, rounds, seed);
    m.sim.show_inducer = 1;
    return run(m).file;
  };
  for (uint64_t rounds : {1, 4}) {
    const std::string a = result_for(11, rounds);
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, result_for(11, rounds));
    EXPECT_NE(a, result_for(12, rounds));
  }
}

// A node whose compartment draws itself changes nothing around it: node 1
// stays in I by its only transition, node 2's infection rate stays at one
// inducing neighbour.
TEST(RunSimulation, SelfEventChangesNoInducerWeight) {
  ModelBuilder b = sis_builder(2, 1e-3, 0);
  b.nodal_rate(1, 1, 1).edge(0, 1, 2).set_status(1, 1);
  TestModel m;
  finish_model(b, m);
  m.sim.max_time = 1e9;
  m.sim.max_events = 40;
  Outcome o = run(m);
  std::vector<std::string> lines = split_lines(o.file);
  ASSERT_EQ(lines.size(), 40u);
  bool infected = false;
  for (const std::string& line : lines) {
    double t, total;
    unsigned node, from, to;
    ASSERT_EQ(sscanf(line.c_str(), "%lf %lf %u %u %u", &t, &total, &node, &from, &to), 5);
    // Before node 2 is infected the total is node 1's 1 plus node 2's 1e-3;
    // afterwards node 1's 1 and node 2's self rate 1.
    EXPECT_NEAR(total, infected ? 2.0 : 1.001, 1e-12) << line;
    if (node == 2) infected = true;
  }
}

// A rate of exactly RATE_EPSILON counts as zero when drawn, so the node gets
// TIME_NEVER; when a neighbour raises its rate it must get a real clock
// (a rescaled TIME_NEVER would never come due).
TEST(RunSimulation, RateRaisedFromTheThresholdGetsAFreshDraw) {
  // Compartments 0 S, 1 I, 2 X. Node 1: X -> I at rate 10. Node 2: S -> X
  // at exactly RATE_EPSILON, and S -> I at 1 per inducing neighbour.
  ModelShape s;
  s.node_begin = 1;
  s.node_end = 3;
  s.comp_num = 3;
  ModelBuilder b(s);
  b.set_inducer(0, 1).nodal_rate(2, 1, 10).nodal_rate(0, 2, RATE_EPSILON).edged_rate(0, 0, 1, 1);
  b.set_status(1, 2).set_status(2, 0).edge(0, 1, 2);
  TestModel m;
  finish_model(b, m);
  m.sim.max_time = 1000;
  m.sim.max_events = 10;
  Outcome o = run(m);
  std::vector<std::string> lines = split_lines(o.file);
  ASSERT_EQ(lines.size(), 2u) << o.file;
  EXPECT_EQ(lines[1].substr(lines[1].find(' ', lines[1].find(' ') + 1) + 1, 5), "2 0 1");
}

// ---------------------------------------------------------------------------
// Rounds on several threads

// Three layers of weighted directed edges on 120 nodes, S 0, I 1, R 2:
// infection along layers 0 and 2 (inducer I), immunisation along layer 1
// (inducer R), recovery and loss of immunity.
TestModel several_layer_model(uint64_t rounds, const std::string& rounds_file) {
  ModelBuilder b(ModelShape{
      .node_begin = 1, .node_end = 121, .comp_num = 3, .layer_num = 3, .weighted = true, .directed = true});
  b.set_inducer(0, 1).set_inducer(1, 2).set_inducer(2, 1);
  b.nodal_rate(1, 2, 0.6).nodal_rate(2, 0, 0.2);
  b.edged_rate(0, 0, 1, 0.5).edged_rate(1, 0, 2, 0.1).edged_rate(2, 0, 1, 0.2);
  Rng rng;
  rng_seed(rng, 17, 3);
  for (uint64_t k = 0; k < 3; ++k)
    for (int i = 0; i < 400; ++i) {
      const uint32_t a = 1 + static_cast<uint32_t>(rng_below(rng, 120));
      const uint32_t c = 1 + static_cast<uint32_t>(rng_below(rng, 120));
      b.edge(k, a, c, 0.25 + 2 * rng_uniform(rng));
    }
  for (uint32_t v = 1; v <= 120; v += 9) b.set_status(v, 1);
  TestModel m;
  finish_model(b, m);
  m.sim.max_time = 6;
  m.sim.max_events = 100000;
  m.sim.sim_rounds = rounds;
  m.sim.interval_num = 12;
  m.sim.random_seed = 99;
  m.sim.rounds_file = rounds_file;
  return m;
}

ScheduleAction schedule_action(double time, ActionKind kind, uint64_t layer, uint64_t from, uint64_t to,
                               double value, uint64_t count = 0) {
  return {.time = time, .kind = kind, .layer = layer, .from = from, .to = to, .value = value, .count = count};
}

// With a schedule too: each round draws its actions' choices from its own
// stream.
TEST(RoundsOnThreads, ResultRoundsFileAndConsoleDoNotDependOnTheThreadCount) {
  const std::vector<ScheduleAction> schedules[] = {{},
                                                   {schedule_action(0.5, ActionKind::move, 0, 0, 1, 0, 6),
                                                    schedule_action(1.2, ActionKind::scale, 0, 0, 0, 0),
                                                    schedule_action(1.9, ActionKind::nodal, 0, 1, 2, 1.5),
                                                    schedule_action(2.4, ActionKind::edged, 2, 0, 1, 0.6),
                                                    schedule_action(3.1, ActionKind::move, 0, 2, 0, 0, 1000),
                                                    schedule_action(3.8, ActionKind::scale, 0, 0, 0, 1),
                                                    schedule_action(4.4, ActionKind::move, 0, 0, 2, 0, 15)}};
  for (uint64_t rounds : {1u, 3u, 13u}) {
    std::string unscheduled;
    for (const std::vector<ScheduleAction>& schedule : schedules) {
      ScratchPath rounds_path;
      TestModel alone = several_layer_model(rounds, rounds_path.path());
      alone.sim.schedule = schedule;
      const Outcome one = run_on(1, alone, 1);
      ASSERT_EQ(one.result, 0) << one.console;
      ASSERT_FALSE(one.file.empty());
      EXPECT_EQ(one.rounds.empty(), rounds == 1);
      if (schedule.empty()) {
        unscheduled = one.file;
      } else {
        EXPECT_NE(one.file, unscheduled) << rounds << " rounds";
      }
      for (uint32_t threads : {2u, 3u, 8u}) {
        TestModel m = several_layer_model(rounds, rounds_path.path());
        m.sim.schedule = schedule;
        const Outcome o = run_on(threads, m, 1);
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.file, one.file) << rounds << " rounds on " << threads << " threads";
        EXPECT_EQ(o.rounds, one.rounds) << rounds << " rounds on " << threads << " threads";
        EXPECT_EQ(without_progress(o.console), without_progress(one.console))
            << rounds << " rounds on " << threads << " threads";
        // The compartments after the last round, whichever worker ran it.
        for (uint32_t v = 1; v <= 120; ++v) ASSERT_EQ(m.status.status[v], alone.status.status[v]) << v;
      }
    }
  }
}

// SIS on a ring of five nodes, node 1 infected: rounds of a few events and
// a few microseconds, which the workers take in blocks of many rounds.
TestModel tiny_rounds_model(uint64_t rounds, double max_time, uint64_t intervals) {
  ModelBuilder b = sis_builder(5, 1, 1);
  for (uint32_t v = 1; v <= 5; ++v) b.edge(0, v, v % 5 + 1);
  b.set_status(1, 1);
  TestModel m;
  finish_model(b, m);
  m.sim.max_time = max_time;
  m.sim.max_events = 1000;
  m.sim.sim_rounds = rounds;
  m.sim.interval_num = intervals;
  m.sim.random_seed = 5;
  return m;
}

// With [INTERVAL_NUM] 0 a round fails at its first event, and a round whose
// first event comes after the short max_time has none: the first failing
// round lies hundreds of rounds in, inside a block of many. The rounds
// before it are shown, its message in its turn, nothing after it, on any
// number of threads.
TEST(RoundsOnThreads, RoundFailingInsideABlockEndsTheRunInItsTurn) {
  TestModel alone = tiny_rounds_model(20000, 0.0005, 0);
  const Outcome one = run_on(1, alone, 1);
  ASSERT_EQ(one.result, -1) << one.console.substr(0, 2000);
  const std::string message = "fatal error, wrong interval point value[";
  const size_t at = one.console.find(message);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(at, one.console.rfind(message));
  // The round that failed, from its start line just before the message.
  const size_t start = one.console.rfind("Start simulation round [", at);
  ASSERT_NE(start, std::string::npos);
  const uint64_t failed = std::stoull(one.console.substr(start + 24));
  ASSERT_GT(failed, 200u) << "the model should fail later, inside a large block";
  EXPECT_NE(one.console.find("stop simulation round [" + std::to_string(failed - 1) + "/20000]"),
            std::string::npos);
  EXPECT_EQ(one.console.find("simulation round [" + std::to_string(failed + 1) + "/20000]"), std::string::npos);
  // Below TRACE the stop lines of many rounds are written at once.
  TestModel quiet = tiny_rounds_model(20000, 0.0005, 0);
  const Outcome one_quiet = run_on(1, quiet, 0);
  for (uint32_t threads : {3u, 8u})
    for (const Outcome* want : {&one, &one_quiet}) {
      TestModel m = tiny_rounds_model(20000, 0.0005, 0);
      const Outcome o = run_on(threads, m, want == &one ? 1 : 0);
      EXPECT_EQ(o.result, -1);
      EXPECT_EQ(without_progress(o.console), without_progress(want->console)) << threads << " threads";
    }
}

// More workers than a few per hardware thread only take turns on them: the
// run is capped, with a note, and its result is that of one thread.
TEST(RoundsOnThreads, WorkersAreCappedAtAFewPerHardwareThread) {
  const uint64_t hardware = std::thread::hardware_concurrency();
  if (hardware == 0) GTEST_SKIP() << "the machine does not tell its hardware threads";
  const uint64_t most = WORKERS_PER_HARDWARE_THREAD * hardware;
  TestModel alone = tiny_rounds_model(4 * most, 2, 4);
  const Outcome one = run_on(1, alone);
  ASSERT_EQ(one.result, 0);
  for (const uint64_t asked : {most + 1, 3 * most}) {
    TestModel m = tiny_rounds_model(4 * most, 2, 4);
    const Outcome o = run_on(static_cast<uint32_t>(asked), m);
    EXPECT_EQ(o.result, 0);
    const std::string note = "running [" + std::to_string(most) + "] threads instead of [" +
                             std::to_string(asked) + "]: at most [4] per hardware thread, [" +
                             std::to_string(hardware) + "] hardware threads\n";
    EXPECT_NE(o.console.find(note), std::string::npos) << o.console.substr(0, 3000);
    EXPECT_EQ(o.file, one.file);
  }
  TestModel m = tiny_rounds_model(4 * most, 2, 4);
  const Outcome o = run_on(static_cast<uint32_t>(most), m);
  EXPECT_EQ(o.console.find("threads instead of"), std::string::npos);
  EXPECT_EQ(o.file, one.file);
}

// One line per event from several threads would interleave: the DEBUG
// level runs the rounds on one thread, whatever was asked for.
TEST(RoundsOnThreads, DebugLevelPrintsEveryRoundsEventsInOrder) {
  TestModel alone = several_layer_model(4, "");
  alone.sim.max_events = 300;
  const Outcome one = run_on(1, alone, 2);
  TestModel m = several_layer_model(4, "");
  m.sim.max_events = 300;
  const Outcome o = run_on(8, m, 2);
  EXPECT_EQ(o.result, 0);
  EXPECT_NE(o.console.find("[DEBUG][nrm][*]event[300]"), std::string::npos);
  EXPECT_EQ(without_progress(o.console), without_progress(one.console));
}

// Each line of the rounds file is one round at one interval time; their
// mean over the rounds is the result table, to its six decimals.
TEST(RoundsOnThreads, RoundsFileHoldsEveryRoundAndItsMeanIsTheTable) {
  const uint64_t R = 7, I = 12, M = 3;
  ScratchPath rounds_path;
  TestModel m = several_layer_model(R, rounds_path.path());
  const Outcome o = run_on(3, m);
  ASSERT_EQ(o.result, 0) << o.console;
  std::vector<std::string> lines = split_lines(o.rounds);
  ASSERT_EQ(lines.size(), R * (I + 1));
  std::vector<std::vector<double>> sum(I + 1, std::vector<double>(M, 0));
  for (size_t i = 0; i < lines.size(); ++i) {
    unsigned long long round;
    double t;
    unsigned n[3];
    int used = 0;
    ASSERT_EQ(sscanf(lines[i].c_str(), "%llu %lf %u %u %u%n", &round, &t, &n[0], &n[1], &n[2], &used), 5);
    EXPECT_EQ(static_cast<size_t>(used), lines[i].size()) << lines[i];
    EXPECT_EQ(round, i / (I + 1) + 1) << lines[i];
    const uint64_t j = i % (I + 1);
    char time[32];
    snprintf(time, sizeof time, "%lf", 0.5 * static_cast<double>(j));
    EXPECT_EQ(lines[i].substr(lines[i].find(' ') + 1, strlen(time)), time);
    EXPECT_EQ(n[0] + n[1] + n[2], 120u) << lines[i];
    for (uint64_t c = 0; c < M; ++c) sum[j][c] += n[c];
  }
  std::vector<std::string> rows = split_lines(o.file);
  ASSERT_EQ(rows.size(), I + 1);
  for (uint64_t j = 0; j <= I; ++j) {
    std::string want = j == 0 ? "0.0" : "";
    for (uint64_t c = 0; c < M; ++c) {
      char mean[32];
      snprintf(mean, sizeof mean, "%lf", sum[j][c] / static_cast<double>(R));
      if (j == 0)
        want += std::string(" ") + mean;
      else
        want += std::string(mean) + " ";
    }
    EXPECT_NE(rows[j].find(want), std::string::npos) << "row " << j << ": " << rows[j] << " want " << want;
  }
}

TEST(RoundsOnThreads, MemoryLimitRunsFewerWorkersWithTheSameResult) {
  ScratchPath rounds_path;
  TestModel alone = several_layer_model(6, rounds_path.path());
  const Outcome one = run_on(1, alone);
  ASSERT_EQ(one.result, 0);

  ThreadOptions starved;
  starved.threads = 4;
  starved.memory_bytes = 1;
  TestModel m = several_layer_model(6, rounds_path.path());
  Outcome o = run(m, 0, starved);
  EXPECT_EQ(o.result, 0);
  const std::regex fallback(
      "running \\[1\\] threads instead of \\[4\\]: \\[([0-9,]+)\\] bytes per thread, "
      "\\[1\\] bytes of memory available\n");
  std::smatch line;
  ASSERT_TRUE(std::regex_search(o.console, line, fallback)) << o.console;
  EXPECT_EQ(o.file, one.file);
  EXPECT_EQ(o.rounds, one.rounds);
  const std::string shown = line[1];

  // Room for two and a half workers: two.
  std::string each = shown;
  each.erase(std::remove(each.begin(), each.end(), ','), each.end());
  ThreadOptions tight;
  tight.threads = 4;
  tight.memory_bytes = std::stoull(each) * 5 / 2;
  TestModel two = several_layer_model(6, rounds_path.path());
  o = run(two, 0, tight);
  EXPECT_EQ(o.result, 0);
  EXPECT_NE(o.console.find("running [2] threads instead of [4]: [" + shown + "] bytes per thread"),
            std::string::npos)
      << o.console;
  EXPECT_EQ(o.file, one.file);

  // Room for all: no line.
  tight.memory_bytes = std::stoull(each) * 4;
  TestModel four = several_layer_model(6, rounds_path.path());
  o = run(four, 0, tight);
  EXPECT_EQ(o.console.find("threads instead of"), std::string::npos) << o.console;
  EXPECT_EQ(o.file, one.file);

  // The environment's figure stands in for the system's.
  setenv("DAZOV_MEMORY_LIMIT", std::to_string(std::stoull(each) * 3).c_str(), 1);
  TestModel three = several_layer_model(6, rounds_path.path());
  o = run_on(4, three);
  unsetenv("DAZOV_MEMORY_LIMIT");
  EXPECT_NE(o.console.find("running [3] threads instead of [4]"), std::string::npos) << o.console;
  EXPECT_EQ(o.file, one.file);
}

TEST(RoundsOnThreads, RoundsFileThatCannotBeOpenedOrWritten) {
  const struct {
    const char* path;
    const char* message;
  } cases[] = {
      {"/nonexistent-dir/rounds.txt",
       "open output file[/nonexistent-dir/rounds.txt] faild\nreason: No such file or directory\n"},
      {"/dev/full", "write output file[/dev/full] failed\nreason: No space left on device\n"},
  };
  for (const auto& c : cases)
    for (uint32_t threads : {1u, 3u}) {
      TestModel m = several_layer_model(200, c.path);
      m.sim.interval_num = 2000;  // lines enough to overflow the writer's buffer
      Outcome o = run_on(threads, m);
      EXPECT_EQ(o.result, -1) << c.path;
      EXPECT_NE(o.console.find(c.message), std::string::npos) << c.path << "\n" << o.console;
      EXPECT_EQ(o.console.find("events number"), std::string::npos) << c.path;
    }
  TestModel same = several_layer_model(3, "");
  ScratchPath out;
  same.sim.out_file = same.sim.rounds_file = out.path();
  Outcome o = run(same);
  EXPECT_EQ(o.result, -1);
  EXPECT_EQ(o.console, "[ROUNDS_FILE] [" + out.path() + "] names the result file [OUT_FILE] [" + out.path() +
                           "]; its lines would replace the averaged table, exit.\n");
}

// A flag set from outside stops every round at its next event: the run
// ends with -1 and no final report, long before its limits.
TEST(RoundsOnThreads, StopFlagEndsEveryRound) {
  for (uint32_t threads : {1u, 4u}) {
    ModelBuilder b = sis_builder(2000, 2, 1);
    for (uint32_t v = 1; v < 2000; ++v) b.edge(0, v, v + 1).edge(0, v, (v * 37) % 2000 + 1);
    for (uint32_t v = 1; v <= 2000; v += 4) b.set_status(v, 1);
    TestModel m;
    finish_model(b, m);
    m.sim.max_time = 1e9;
    m.sim.max_events = 4000000000ULL;  // hours of events
    m.sim.sim_rounds = 8;
    m.sim.interval_num = 4;
    const double start = clock_seconds();
    std::thread stopper([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      simulation_stop_requested = true;
    });
    Outcome o = run_on(threads, m);
    stopper.join();
    simulation_stop_requested = false;
    EXPECT_EQ(o.result, -1);
    EXPECT_LT(clock_seconds() - start, 20.0);
    EXPECT_EQ(o.console.find("stop simulation round"), std::string::npos) << o.console;
    EXPECT_EQ(o.console.find("events number"), std::string::npos) << o.console;
  }
}

// ---------------------------------------------------------------------------
// Scheduled actions in the round

// Actions that leave every rate as configured run on the round's own copy
// of the rates, and must give the same numbers as no schedule at all.
TEST(RunSimulation, ActionsThatChangeNothingChangeNoOutput) {
  auto result_for = [](uint64_t rounds, bool with_schedule) {
    TestModel m;
    chorded_path_sis(m, 40, 0.6, 4, 6, 6, rounds, 9);
    if (with_schedule)
      m.sim.schedule = {schedule_action(0, ActionKind::scale, 0, 0, 0, 1),
                        schedule_action(1.5, ActionKind::nodal, 0, 1, 0, 1),
                        schedule_action(2.5, ActionKind::edged, 0, 0, 1, 0.6),
                        schedule_action(3.5, ActionKind::move, 0, 1, 0, 0, 0),
                        schedule_action(7, ActionKind::scale, 0, 0, 0, 0)};  // after max_time
    return run(m).file;
  };
  for (uint64_t rounds : {1, 3}) {
    const std::string plain = result_for(rounds, false);
    EXPECT_FALSE(plain.empty());
    EXPECT_EQ(result_for(rounds, true), plain) << rounds << " rounds";
  }
}

// Actions of one time that take a rate to any ratio and back are no change:
// every clock keeps its wait, and the log is that of the run without them
// (a move of no node makes the moves' path take the rate actions too, and
// 1e308 makes the total rate between them overflow).
TEST(RunSimulation, BackAndForthAtOneTimeKeepsEveryClock) {
  const std::vector<std::vector<ScheduleAction>> cases = {
      {schedule_action(1.5, ActionKind::nodal, 0, 1, 0, 1e300),
       schedule_action(1.5, ActionKind::nodal, 0, 1, 0, 1)},
      {schedule_action(1.5, ActionKind::nodal, 0, 1, 0, 1e-300),
       schedule_action(1.5, ActionKind::nodal, 0, 1, 0, 1e300),
       schedule_action(1.5, ActionKind::nodal, 0, 1, 0, 1)},
      {schedule_action(1.5, ActionKind::scale, 0, 0, 0, 1e300),
       schedule_action(1.5, ActionKind::scale, 0, 0, 0, 1)},
      {schedule_action(1.5, ActionKind::nodal, 0, 1, 0, 1e308),
       schedule_action(1.5, ActionKind::move, 0, 1, 0, 0, 0),
       schedule_action(1.5, ActionKind::nodal, 0, 1, 0, 1)},
      {schedule_action(1.5, ActionKind::scale, 0, 0, 0, 1e-300),
       schedule_action(1.5, ActionKind::move, 0, 0, 1, 0, 0),
       schedule_action(1.5, ActionKind::scale, 0, 0, 0, 1)},
      {schedule_action(1.5, ActionKind::nodal, 0, 1, 0, 0),
       schedule_action(1.5, ActionKind::move, 0, 1, 0, 0, 0),
       schedule_action(1.5, ActionKind::nodal, 0, 1, 0, 1e200),
       schedule_action(1.5, ActionKind::nodal, 0, 1, 0, 1)},
  };
  auto log_for = [](const std::vector<ScheduleAction>& schedule) {
    TestModel m;
    chorded_path_sis(m, 40, 0.6, 3, 4, 4, 1, 21);
    m.sim.schedule = schedule;
    const Outcome o = run(m);
    EXPECT_EQ(o.result, 0) << o.console;
    return o.file;
  };
  const std::string plain = log_for({});
  ASSERT_GT(split_lines(plain).size(), 20u);
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(log_for(cases[i]), plain) << "case " << i;
}

// A round where no node can fire still reaches its actions: a move seeds
// the infection, and events follow from its time on.
TEST(RunSimulation, ActionsApplyWhenNoNodeCanFire) {
  ModelBuilder b = sis_builder(5, 2, 0.5);
  b.edge(0, 1, 2).edge(0, 2, 3).edge(0, 3, 4).edge(0, 4, 5);
  TestModel m;
  finish_model(b, m);
  m.sim.max_time = 10;
  m.sim.max_events = 3;
  m.sim.random_seed = 1;
  m.sim.schedule = {schedule_action(2, ActionKind::move, 0, 0, 1, 0, 1)};
  Outcome o = run(m);
  ASSERT_EQ(o.result, 0);
  std::vector<std::string> lines = split_lines(o.file);
  ASSERT_EQ(lines.size(), 4u) << o.file;  // the move, then the three events allowed
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("2\\.000000 0\\.000000 [1-5] 0 1 4 1 move"))) << lines[0];
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].find("move"), std::string::npos) << lines[i];
    EXPECT_GT(std::stod(lines[i]), 2.0) << lines[i];
  }
  EXPECT_NE(o.console.find("N [3] \treach limit [3], stop."), std::string::npos) << o.console;
}

// ---------------------------------------------------------------------------
// The engine against the model it simulates

// Rates and edges of a small model, as the exact solution reads them.
struct SmallModel {
  uint32_t nodes;  // ids 0 .. nodes-1 mapped to node_begin + i
  uint64_t M, L;
  std::vector<std::vector<double>> nodal;
  std::vector<std::vector<std::vector<double>>> edged;
  std::vector<uint64_t> inducer;
  std::vector<std::vector<TestEdge>> stored;  // per layer, as stored (both ways if undirected)
  std::vector<uint64_t> start;                // initial compartment index of each node
  // [layer][compartment]: what a neighbour adds per unit of edge weight;
  // empty: 1 for the layer's inducer, 0 for the others.
  std::vector<std::vector<double>> infect;
  // By node index; empty: 1 for every node.
  std::vector<double> susceptibility;
  std::vector<double> infectivity;

  double infectiousness(uint64_t k, uint64_t c) const {
    return infect.empty() ? (c == inducer[k] ? 1.0 : 0.0) : infect[k][c];
  }
  double susceptibility_of(uint32_t v) const { return susceptibility.empty() ? 1.0 : susceptibility[v]; }
  double infectivity_of(uint32_t v) const { return infectivity.empty() ? 1.0 : infectivity[v]; }
};

// Per layer and node, in state x: the sum over the edges reaching the node
// of the edge weight times the source's infectivity times the
// infectiousness of the source's compartment (without the factors: the
// summed weight of the edges from nodes in the layer's inducer compartment).
std::vector<std::vector<double>> inducer_weights(const SmallModel& sm, const std::vector<uint64_t>& x) {
  std::vector<std::vector<double>> w(sm.L, std::vector<double>(sm.nodes, 0));
  for (uint64_t k = 0; k < sm.L; ++k)
    for (const TestEdge& e : sm.stored[k])
      w[k][e.dst] += e.weight * sm.infectivity_of(e.src) * sm.infectiousness(k, x[e.src]);
  return w;
}

// The rate at which node v moves to compartment c in state x.
double rate_from(const SmallModel& sm, const std::vector<uint64_t>& x,
                 const std::vector<std::vector<double>>& w, uint32_t v, uint64_t c) {
  double r = sm.nodal[x[v]][c];
  for (uint64_t k = 0; k < sm.L; ++k) r += sm.edged[k][x[v]][c] * w[k][v] * sm.susceptibility_of(v);
  return r;
}

double move_rate(const SmallModel& sm, const std::vector<uint64_t>& x, uint32_t v, uint64_t c) {
  return rate_from(sm, x, inducer_weights(sm, x), v, c);
}

// Applies a scheduled action to the model's rates, infectiousness and node
// factors (compartments, layers and nodes as the small model numbers them);
// moves are the distribution's business.
void apply_rates(SmallModel& sm, const SmallModel& configured, const ScheduleAction& a) {
  if (a.kind == ActionKind::infectiousness) {
    if (sm.infect.empty()) {
      sm.infect.assign(sm.L, std::vector<double>(sm.M, 0));
      for (uint64_t k = 0; k < sm.L; ++k) sm.infect[k][sm.inducer[k]] = 1;
    }
    sm.infect[a.layer][a.from] = a.value;
  }
  if (a.kind == ActionKind::node) {
    if (sm.susceptibility.empty()) {
      sm.susceptibility.assign(sm.nodes, 1);
      sm.infectivity.assign(sm.nodes, 1);
    }
    sm.susceptibility[a.node] = a.value;
    sm.infectivity[a.node] = a.infectivity;
  }
  if (a.kind == ActionKind::nodal) sm.nodal[a.from][a.to] = a.value;
  if (a.kind == ActionKind::edged) sm.edged[a.layer][a.from][a.to] = a.value;
  if (a.kind == ActionKind::scale)
    for (uint64_t c = 0; c < sm.M; ++c)
      for (uint64_t d = 0; d < sm.M; ++d) sm.edged[a.layer][c][d] = a.value * configured.edged[a.layer][c][d];
}

// Mean and variance of every compartment count at times step, 2 step, ...,
// n step, from the master equation over all M^N states (fourth-order
// Runge-Kutta with a step far below every rate's time scale). At each
// action's time the generator changes with the rates, or a move maps the
// distribution: from each state, every choice of min(COUNT, |FROM|) of the
// nodes in FROM is equally likely.
//
// With `flows`, also the expected number of transitions a -> b in each
// interval, [j][a * M + b]: the integral over the interval of the sum over
// the states of p(t) times the rate of a -> b in the state (integrated
// alongside p by the same steps), and apart from them the expected number
// of nodes each move takes, min(COUNT, |FROM|) averaged over the states.
struct ExactFlows {
  std::vector<std::vector<double>> events;
  std::vector<std::vector<double>> moves;
};

void exact_moments(const SmallModel& configured, const std::vector<ScheduleAction>& schedule, double step,
                   int n, std::vector<std::vector<double>>& mean, std::vector<std::vector<double>>& var,
                   ExactFlows* flows = nullptr) {
  SmallModel sm = configured;
  uint64_t states = 1;
  for (uint32_t i = 0; i < sm.nodes; ++i) states *= sm.M;
  auto decode = [&](uint64_t s) {
    std::vector<uint64_t> x(sm.nodes);
    for (uint32_t i = 0; i < sm.nodes; ++i, s /= sm.M) x[i] = s % sm.M;
    return x;
  };
  auto encode = [&](const std::vector<uint64_t>& x) {
    uint64_t s = 0;
    for (uint32_t i = sm.nodes; i-- > 0;) s = s * sm.M + x[i];
    return s;
  };
  struct Move {
    uint64_t from, to;
    double rate;
    uint64_t pair;  // a * M + b of the node's change
  };
  std::vector<Move> moves;
  std::vector<double> exit;
  auto build_generator = [&] {
    moves.clear();
    exit.assign(states, 0);
    for (uint64_t s = 0; s < states; ++s) {
      std::vector<uint64_t> x = decode(s);
      for (uint32_t v = 0; v < sm.nodes; ++v)
        for (uint64_t c = 0; c < sm.M; ++c) {
          if (c == x[v]) continue;
          const double r = move_rate(sm, x, v, c);
          if (r <= 0) continue;
          std::vector<uint64_t> y = x;
          y[v] = c;
          moves.push_back({s, encode(y), r, x[v] * sm.M + c});
          exit[s] += r;
        }
    }
  };
  auto derivative = [&](const std::vector<double>& p) {
    std::vector<double> d(states, 0);
    for (uint64_t s = 0; s < states; ++s) d[s] = -exit[s] * p[s];
    for (const Move& mv : moves) d[mv.to] += mv.rate * p[mv.from];
    return d;
  };
  std::vector<double> p(states, 0);
  p[encode(sm.start)] = 1;
  const double h_max = step / 2000;
  // The flow integrand of each pair at the distribution q, weighted by
  // `by` into `into`.
  auto add_flow_rates = [&](const std::vector<double>& q, double by, std::vector<double>& into) {
    for (const Move& mv : moves) into[mv.pair] += by * mv.rate * q[mv.from];
  };
  std::vector<double> interval_flow(sm.M * sm.M, 0), interval_moved(sm.M * sm.M, 0);
  auto integrate = [&](double span) {
    const int sub = static_cast<int>(std::ceil(span / h_max - 1e-9));
    const double h = span / std::max(sub, 1);
    for (int i = 0; i < sub; ++i) {
      if (flows) add_flow_rates(p, h / 6, interval_flow);
      std::vector<double> k1 = derivative(p), tmp(states);
      for (uint64_t s = 0; s < states; ++s) tmp[s] = p[s] + h / 2 * k1[s];
      if (flows) add_flow_rates(tmp, 2 * h / 6, interval_flow);
      std::vector<double> k2 = derivative(tmp);
      for (uint64_t s = 0; s < states; ++s) tmp[s] = p[s] + h / 2 * k2[s];
      if (flows) add_flow_rates(tmp, 2 * h / 6, interval_flow);
      std::vector<double> k3 = derivative(tmp);
      for (uint64_t s = 0; s < states; ++s) tmp[s] = p[s] + h * k3[s];
      if (flows) add_flow_rates(tmp, h / 6, interval_flow);
      std::vector<double> k4 = derivative(tmp);
      for (uint64_t s = 0; s < states; ++s) p[s] += h / 6 * (k1[s] + 2 * k2[s] + 2 * k3[s] + k4[s]);
    }
  };
  auto apply_move = [&](const ScheduleAction& a) {
    std::vector<double> q(states, 0);
    for (uint64_t s = 0; s < states; ++s) {
      if (p[s] == 0) continue;
      const std::vector<uint64_t> x = decode(s);
      std::vector<uint32_t> in_from;
      for (uint32_t v = 0; v < sm.nodes; ++v)
        if (x[v] == a.from) in_from.push_back(v);
      const size_t k = std::min<size_t>(a.count, in_from.size());
      interval_moved[a.from * sm.M + a.to] += p[s] * static_cast<double>(k);
      std::vector<uint64_t> choices;
      for (uint64_t mask = 0; mask < (uint64_t{1} << in_from.size()); ++mask)
        if (static_cast<size_t>(__builtin_popcountll(mask)) == k) choices.push_back(mask);
      for (uint64_t mask : choices) {
        std::vector<uint64_t> y = x;
        for (size_t i = 0; i < in_from.size(); ++i)
          if (mask >> i & 1) y[in_from[i]] = a.to;
        q[encode(y)] += p[s] / static_cast<double>(choices.size());
      }
    }
    p = q;
  };
  build_generator();
  if (flows) *flows = ExactFlows{};
  mean.assign(n, std::vector<double>(sm.M, 0));
  var.assign(n, std::vector<double>(sm.M, 0));
  double now = 0;
  size_t next = 0;
  for (int j = 0; j < n; ++j) {
    const double until = step * (j + 1);
    for (; next < schedule.size() && schedule[next].time <= until; ++next) {
      const ScheduleAction& a = schedule[next];
      integrate(a.time - now);
      now = a.time;
      if (a.kind == ActionKind::move) {
        apply_move(a);
      } else {
        apply_rates(sm, configured, a);
        build_generator();
      }
    }
    integrate(until - now);
    now = until;
    if (flows) {
      flows->events.push_back(interval_flow);
      flows->moves.push_back(interval_moved);
      std::fill(interval_flow.begin(), interval_flow.end(), 0.0);
      std::fill(interval_moved.begin(), interval_moved.end(), 0.0);
    }
    for (uint64_t s = 0; s < states; ++s) {
      std::vector<uint64_t> x = decode(s);
      std::vector<double> count(sm.M, 0);
      for (uint64_t c : x) ++count[c];
      for (uint64_t c = 0; c < sm.M; ++c) {
        mean[j][c] += p[s] * count[c];
        var[j][c] += p[s] * count[c] * count[c];
      }
    }
    for (uint64_t c = 0; c < sm.M; ++c) var[j][c] -= mean[j][c] * mean[j][c];
  }
}

// The schedule in the engine's numbering: compartments from status_begin,
// nodes from node_begin.
std::vector<ScheduleAction> engine_schedule(std::vector<ScheduleAction> schedule, uint64_t status_begin,
                                            uint32_t node_begin) {
  for (ScheduleAction& a : schedule) {
    a.from += status_begin;
    a.to += status_begin;
    if (a.kind == ActionKind::node) a.node += node_begin;
  }
  return schedule;
}

// Factors by node index as the engine holds them, by node id (nothing for
// none; the ids below node_begin are never read).
void by_node_id(const std::vector<double>& factors, uint32_t node_begin, std::vector<double>& by_id) {
  by_id.clear();
  if (factors.empty()) return;
  by_id.assign(node_begin, -1.0);
  by_id.insert(by_id.end(), factors.begin(), factors.end());
}

// Builds the engine's records for the small model: node ids from
// node_begin, compartments from status_begin.
void to_records(const SmallModel& sm, uint32_t node_begin, uint64_t status_begin, bool weighted, TestModel& m) {
  ModelShape s;
  s.node_begin = node_begin;
  s.node_end = node_begin + sm.nodes;
  s.status_begin = status_begin;
  s.comp_num = sm.M;
  s.layer_num = sm.L;
  s.weighted = weighted;
  s.directed = true;  // the stored edges are given in full
  ModelBuilder b(s);
  b.nodal = sm.nodal;
  b.edged = sm.edged;
  for (uint64_t k = 0; k < sm.L; ++k) {
    b.set_inducer(k, status_begin + sm.inducer[k]);
    for (const TestEdge& e : sm.stored[k]) b.edge(k, node_begin + e.src, node_begin + e.dst, e.weight);
  }
  for (uint32_t v = 0; v < sm.nodes; ++v) b.set_status(node_begin + v, status_begin + sm.start[v]);
  b.infectiousness = sm.infect;
  by_node_id(sm.susceptibility, node_begin, b.susceptibility);
  by_node_id(sm.infectivity, node_begin, b.infectivity);
  finish_model(b, m);
}

// Runs `rounds` rounds on four threads and compares every mean of the table
// with the exact mean, within 4.5 standard errors of a mean of `rounds`
// samples.
void expect_means_match(const SmallModel& sm, bool weighted, uint64_t rounds, double max_time, int intervals,
                        uint64_t seed, const std::vector<ScheduleAction>& schedule = {}) {
  std::vector<std::vector<double>> mean, var;
  exact_moments(sm, schedule, max_time / intervals, intervals, mean, var);
  TestModel m;
  to_records(sm, 3, 2, weighted, m);
  m.sim.schedule = engine_schedule(schedule, 2, 3);
  m.sim.max_time = max_time;
  m.sim.max_events = 1000000;
  m.sim.sim_rounds = rounds;
  m.sim.interval_num = static_cast<uint64_t>(intervals);
  m.sim.random_seed = seed;
  Outcome o = run_on(4, m);
  ASSERT_EQ(o.result, 0);
  std::vector<std::string> rows = split_lines(o.file);
  ASSERT_EQ(rows.size(), static_cast<size_t>(intervals) + 1);
  for (int j = 1; j <= intervals; ++j) {
    std::istringstream row(rows[j]);
    double t;
    row >> t;
    EXPECT_NEAR(t, max_time / intervals * j, 1e-6);
    for (uint64_t c = 0; c < sm.M; ++c) {
      double got;
      row >> got;
      const double se = std::sqrt(var[j - 1][c] / static_cast<double>(rounds));
      EXPECT_NEAR(got, mean[j - 1][c], 4.5 * se + 1e-6)
          << "time " << t << " compartment " << c << " exact " << mean[j - 1][c] << " se " << se;
    }
  }
}

// SIS (S 0, I 1) on four nodes, every pair linked both ways; one node
// infected.
SmallModel sis_on_complete_graph() {
  SmallModel sm;
  sm.nodes = 4;
  sm.M = 2;
  sm.L = 1;
  sm.nodal = {{0, 0}, {1.0, 0}};
  sm.edged = {{{0, 0.8}, {0, 0}}};
  sm.inducer = {1};
  sm.stored.resize(1);
  for (uint32_t a = 0; a < 4; ++a)
    for (uint32_t b = 0; b < 4; ++b)
      if (a != b) sm.stored[0].push_back({a, b, 1});
  sm.start = {1, 0, 0, 0};
  return sm;
}

// S 0, I 1, R 2 on five nodes. Layer 0 (inducer I): infection along
// weighted directed edges. Layer 1 (inducer R): R neighbours move S to R.
// I -> I at rate 0.5 is a self-event, which must change nothing.
SmallModel sirs_on_two_weighted_directed_layers() {
  SmallModel sm;
  sm.nodes = 5;
  sm.M = 3;
  sm.L = 2;
  sm.nodal = {{0, 0, 0.05}, {0, 0.5, 0.7}, {0.3, 0, 0}};
  sm.edged = {{{0, 0.9, 0}, {0, 0, 0}, {0, 0, 0}}, {{0, 0, 0.4}, {0, 0, 0}, {0, 0, 0}}};
  sm.inducer = {1, 2};
  sm.stored = {{{0, 1, 1.5},
                {1, 2, 0.5},
                {2, 3, 2.0},
                {3, 4, 1.0},
                {4, 0, 0.75},
                {1, 0, 1.0},
                {2, 4, 0.25},
                {1, 1, 0.5}},
               {{0, 2, 1.0}, {2, 0, 1.0}, {3, 1, 2.0}, {4, 3, 0.5}}};
  sm.start = {1, 0, 0, 2, 0};
  return sm;
}

TEST(EngineAgainstMasterEquation, SisOnACompleteGraph) {
  const SmallModel sm = sis_on_complete_graph();
  expect_means_match(sm, false, 20000, 4, 8, 101);
}

TEST(EngineAgainstMasterEquation, SirsOnTwoWeightedDirectedLayers) {
  const SmallModel sm = sirs_on_two_weighted_directed_layers();
  expect_means_match(sm, true, 20000, 3, 6, 202);
}

// SIR (S 0, I 1, R 2) on one layer of the given edges (stored both ways):
// infection at `infection` per infected neighbour, recovery at 1, node 0
// infected.
SmallModel sir_on(uint32_t nodes, double infection, const std::vector<std::pair<uint32_t, uint32_t>>& links) {
  SmallModel sm;
  sm.nodes = nodes;
  sm.M = 3;
  sm.L = 1;
  sm.nodal = {{0, 0, 0}, {0, 0, 1.0}, {0, 0, 0}};
  sm.edged = {{{0, infection, 0}, {0, 0, 0}, {0, 0, 0}}};
  sm.inducer = {1};
  sm.stored.resize(1);
  for (const auto& [u, v] : links) {
    sm.stored[0].push_back({u, v, 1});
    sm.stored[0].push_back({v, u, 1});
  }
  sm.start.assign(nodes, 0);
  sm.start[0] = 1;
  return sm;
}

TEST(EngineAgainstMasterEquation, SirOnATriangle) {
  expect_means_match(sir_on(3, 2.0, {{0, 1}, {1, 2}, {0, 2}}), false, 20000, 3, 6, 303);
}

ScheduleAction nodal_at(double t, uint64_t from, uint64_t to, double rate) {
  return schedule_action(t, ActionKind::nodal, 0, from, to, rate);
}
ScheduleAction edged_at(double t, uint64_t layer, uint64_t from, uint64_t to, double rate) {
  return schedule_action(t, ActionKind::edged, layer, from, to, rate);
}
ScheduleAction scale_at(double t, uint64_t layer, double factor) {
  return schedule_action(t, ActionKind::scale, layer, 0, 0, factor);
}
ScheduleAction move_at(double t, uint64_t count, uint64_t from, uint64_t to) {
  return schedule_action(t, ActionKind::move, 0, from, to, 0, count);
}
ScheduleAction infectiousness_at(double t, uint64_t layer, uint64_t compartment, double weight) {
  return schedule_action(t, ActionKind::infectiousness, layer, compartment, 0, weight);
}
ScheduleAction node_at(double t, uint64_t node, double susceptibility, double infectivity) {
  ScheduleAction a = schedule_action(t, ActionKind::node, 0, 0, 0, susceptibility);
  a.node = node;
  a.infectivity = infectivity;
  return a;
}

// The action times lie inside the intervals, so that the table's boundary
// values do not depend on which side of an action they fall.
TEST(EngineAgainstMasterEquation, RatesChangedBySchedule) {
  // SIS on a complete graph of four nodes: recovery slows, infection
  // doubles, a nodal infection rises from zero (nodes without a clock get a
  // fresh draw), and recovery stops (clocks go to never).
  const SmallModel sm = sis_on_complete_graph();
  expect_means_match(sm, false, 20000, 4, 8, 404,
                     {nodal_at(0.9, 1, 0, 0.3), edged_at(1.7, 0, 0, 1, 1.6), nodal_at(2.3, 0, 1, 0.2),
                      nodal_at(3.1, 1, 0, 0)});
}

TEST(EngineAgainstMasterEquation, LayerScaledToZeroAndBack) {
  // The SIRS of two weighted directed layers: layer 0 closed and reopened,
  // then layer 1 at two and a half times its configured rates.
  const SmallModel sm = sirs_on_two_weighted_directed_layers();
  expect_means_match(sm, true, 20000, 3, 6, 505,
                     {scale_at(0.7, 0, 0), scale_at(1.6, 0, 1), scale_at(2.1, 1, 2.5)});
}

TEST(EngineAgainstMasterEquation, NodesMovedBySchedule) {
  // SIR on a path of five nodes, infected at one end, where which nodes
  // move matters: two susceptibles vaccinated (the two next to the
  // infection would block it), one recovered node reinfected (into the
  // inducer: its neighbours' rates rise), then more infected nodes sent back
  // to S than there are.
  const SmallModel sm = sir_on(5, 1.5, {{0, 1}, {1, 2}, {2, 3}, {3, 4}});
  expect_means_match(sm, false, 20000, 3, 6, 606,
                     {move_at(0.8, 2, 0, 2), move_at(1.3, 1, 2, 1), move_at(2.2, 9, 1, 0)});
}

// S 0, I1 1, I2 2, R 3 on five nodes of one undirected layer (a path with
// a chord): infection by I1 at full weight and by I2 at 0.35 of it, I1 ->
// I2 -> R -> S by themselves. Both infectious stages start present.
SmallModel two_infectious_stages() {
  SmallModel sm = sir_on(5, 0.9, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {0, 3}});
  sm.M = 4;
  sm.nodal = {{0, 0, 0, 0}, {0, 0, 0.8, 0}, {0, 0, 0, 0.6}, {0.3, 0, 0, 0}};
  sm.edged = {{{0, 0.9, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}};
  sm.infect = {{0, 1, 0.35, 0}};
  sm.start = {1, 0, 0, 0, 2};
  return sm;
}

// The SIRS of two weighted directed layers with a susceptibility and an
// infectivity per node (one node immune, one that infects no one, one
// spreader), and R inducing on layer 1 alongside an I at a third of it.
// The infection of node 1 by node 0, at a rate near node 0's recovery,
// decides much of the outbreak: its factors show in every mean.
SmallModel sirs_with_node_factors() {
  SmallModel sm = sirs_on_two_weighted_directed_layers();
  sm.infect = {{0, 1, 0}, {0, 0.3, 1}};
  sm.susceptibility = {1.0, 0.6, 2.5, 0.0, 1.4};
  sm.infectivity = {1.0, 3.0, 0.0, 0.5, 1.8};
  return sm;
}

TEST(EngineAgainstMasterEquation, TwoInfectiousCompartmentsOfDifferentWeight) {
  expect_means_match(two_infectious_stages(), false, 20000, 3, 6, 707);
}

TEST(EngineAgainstMasterEquation, NodeFactorsOnWeightedDirectedLayers) {
  expect_means_match(sirs_with_node_factors(), true, 20000, 3, 6, 808);
}

TEST(EngineAgainstMasterEquation, NodeFactorsWithoutInfectiousness) {
  // The factors alone: the inducer list keeps its meaning.
  SmallModel sm = sirs_with_node_factors();
  sm.infect.clear();
  expect_means_match(sm, true, 20000, 3, 6, 909);
}

// One layer where I2 infects at half the weight of I1 is, in distribution,
// two copies of the layer, one induced by I1 and one by I2 at half the
// rate: the exact chains agree, and so do both engines with them.
TEST(EngineAgainstMasterEquation, HalfInfectiousStageEqualsASecondLayerAtHalfTheRate) {
  SmallModel graded = two_infectious_stages();
  graded.infect = {{0, 1, 0.5, 0}};
  SmallModel layers = graded;
  layers.infect.clear();
  layers.L = 2;
  layers.inducer = {1, 2};
  layers.stored = {graded.stored[0], graded.stored[0]};
  layers.edged = {graded.edged[0], graded.edged[0]};
  for (std::vector<double>& row : layers.edged[1])
    for (double& rate : row) rate /= 2;
  std::vector<std::vector<double>> mean_graded, var_graded, mean_layers, var_layers;
  exact_moments(graded, {}, 0.5, 6, mean_graded, var_graded);
  exact_moments(layers, {}, 0.5, 6, mean_layers, var_layers);
  for (size_t j = 0; j < mean_graded.size(); ++j)
    for (uint64_t c = 0; c < graded.M; ++c) EXPECT_NEAR(mean_graded[j][c], mean_layers[j][c], 1e-9);
  expect_means_match(graded, false, 20000, 3, 6, 1001);
  expect_means_match(layers, false, 20000, 3, 6, 1002);
}

// Infectiousness and node factors changed while the rounds run: each
// change alters the weights of the nodes' neighbours (and a susceptibility
// the node's own rates), their clocks rescaled. Without a configured
// section the schedule alone makes the engine weigh compartments and
// nodes.
TEST(EngineAgainstMasterEquation, InfectiousnessAndNodeFactorsChangedBySchedule) {
  // Two stages: I2 raised above I1 at 0.5, the first infected node made
  // harmless at 0.7 and restored at 1.9, I1 weakened at 1.3; at 2.3 I2
  // raised a millionfold and set back, with node 3's susceptibility
  // doubled, at one time.
  expect_means_match(
      two_infectious_stages(), false, 20000, 3, 6, 1101,
      {infectiousness_at(0.5, 0, 2, 1.2), node_at(0.7, 0, 1, 0), infectiousness_at(1.3, 0, 1, 0.4),
       node_at(1.9, 0, 1, 1), infectiousness_at(2.3, 0, 2, 1e6), node_at(2.3, 3, 2, 1),
       infectiousness_at(2.3, 0, 2, 1.2)});
  // Configured factors on weighted directed layers: node 1 (which decides
  // much of the outbreak) turned from a spreader into a susceptible that
  // infects no one, the immune node 3 made susceptible, R's weight on
  // layer 1 lowered, node 1 restored.
  expect_means_match(sirs_with_node_factors(), true, 20000, 3, 6, 1102,
                     {node_at(0.4, 1, 3, 0), node_at(0.4, 0, 1, 2.5), node_at(1.1, 3, 2, 0.5),
                      infectiousness_at(1.4, 1, 2, 0.2), node_at(2.2, 1, 0.6, 3)});
}

TEST(EngineAgainstMasterEquation, InfectiousnessAndNodeActionsBesideAMove) {
  // A move among the actions of one time defers the clocks: the weights
  // and factors in force at the move's place decide the moved node's
  // neighbours, and every clock takes its final rate once.
  expect_means_match(two_infectious_stages(), false, 20000, 3, 6, 1103,
                     {infectiousness_at(0.9, 0, 2, 2), move_at(0.9, 1, 0, 2), node_at(0.9, 4, 0.5, 3),
                      infectiousness_at(1.7, 0, 1, 0), node_at(1.7, 0, 1, 0), move_at(1.7, 2, 0, 1),
                      infectiousness_at(1.7, 0, 1, 1)});
}

// A flow file's column: the pair in the small model's numbering.
struct FlowColumn {
  uint64_t from, to;
  bool move;
};

// Parses "#lead... a->b move:c->d ..." in the engine's numbering (from
// status_begin), `skip` leading names.
std::vector<FlowColumn> parse_flow_header(const std::string& line, size_t skip, uint64_t status_begin) {
  std::istringstream in(line);
  std::vector<FlowColumn> columns;
  std::string name;
  for (size_t i = 0; i < skip; ++i) in >> name;
  while (in >> name) {
    FlowColumn c{};
    c.move = name.rfind("move:", 0) == 0;
    if (c.move) name = name.substr(5);
    const size_t arrow = name.find("->");
    c.from = std::stoull(name.substr(0, arrow)) - status_begin;
    c.to = std::stoull(name.substr(arrow + 2)) - status_begin;
    columns.push_back(c);
  }
  return columns;
}

// The columns the flow file must have: every pair a != b of a positive
// nodal or edge-based rate or of a rate action, then every pair moved.
std::vector<FlowColumn> expected_columns(const SmallModel& sm, const std::vector<ScheduleAction>& schedule) {
  std::vector<FlowColumn> columns;
  for (int pass = 0; pass < 2; ++pass)
    for (uint64_t a = 0; a < sm.M; ++a)
      for (uint64_t b = 0; b < sm.M; ++b) {
        if (a == b) continue;
        bool listed = false;
        if (pass == 0) {
          listed = sm.nodal[a][b] > 0;
          for (uint64_t k = 0; k < sm.L; ++k) listed = listed || sm.edged[k][a][b] > 0;
        }
        for (const ScheduleAction& act : schedule)
          if (act.from == a && act.to == b)
            listed = listed || (pass == 1 ? act.kind == ActionKind::move
                                          : act.kind != ActionKind::move && act.kind != ActionKind::scale &&
                                                act.value > 0);
        if (listed) columns.push_back({a, b, pass == 1});
      }
  return columns;
}

// Runs `rounds` rounds of `engine` on four threads with a flow file and a
// round flows file, and compares every mean count of the flow file with the
// exact expected count of `exact` (the same model unless a test changes
// it), within 4.5 standard errors from the rounds' own counts. Returns the
// cells outside; the files' forms are checked on the way.
int flows_outside(const SmallModel& engine, const SmallModel& exact, bool weighted, uint64_t rounds,
                  double max_time, int intervals, uint64_t seed, const std::vector<ScheduleAction>& schedule) {
  std::vector<std::vector<double>> mean, var;
  ExactFlows flows;
  exact_moments(exact, schedule, max_time / intervals, intervals, mean, var, &flows);
  TestModel m;
  to_records(engine, 3, 2, weighted, m);
  ScratchPath flow_path, round_path;
  m.sim.flow_file = flow_path.path();
  m.sim.round_flows_file = round_path.path();
  m.sim.schedule = engine_schedule(schedule, 2, 3);
  m.sim.max_time = max_time;
  m.sim.max_events = 1000000;
  m.sim.sim_rounds = rounds;
  m.sim.interval_num = static_cast<uint64_t>(intervals);
  m.sim.random_seed = seed;
  Outcome o = run_on(4, m);
  EXPECT_EQ(o.result, 0);
  const std::vector<std::string> rows = split_lines(read_file(flow_path.path()));
  const std::vector<std::string> round_rows = split_lines(read_file(round_path.path()));
  EXPECT_EQ(rows.size(), static_cast<size_t>(intervals) + 1);
  EXPECT_EQ(round_rows.size(), rounds * intervals + 1);
  if (rows.size() != static_cast<size_t>(intervals) + 1 || round_rows.size() != rounds * intervals + 1)
    return -1;
  EXPECT_EQ(rows[0].substr(0, 5), "#time");
  EXPECT_EQ(round_rows[0].substr(0, 11), "#round time");
  const std::vector<FlowColumn> columns = parse_flow_header(rows[0], 1, 2);
  const std::vector<FlowColumn> wanted = expected_columns(engine, schedule);
  EXPECT_EQ(columns.size(), wanted.size());
  for (size_t c = 0; c < std::min(columns.size(), wanted.size()); ++c)
    EXPECT_TRUE(columns[c].from == wanted[c].from && columns[c].to == wanted[c].to &&
                columns[c].move == wanted[c].move)
        << "column " << c;
  // The rounds' counts: their sums and sums of squares per interval.
  const size_t P = columns.size();
  std::vector<std::vector<double>> sum(intervals, std::vector<double>(P, 0)), squares = sum;
  for (size_t i = 1; i < round_rows.size(); ++i) {
    std::istringstream row(round_rows[i]);
    uint64_t r;
    double t;
    row >> r >> t;
    const int j = static_cast<int>(std::lround(t / (max_time / intervals))) - 1;
    EXPECT_TRUE(j >= 0 && j < intervals) << round_rows[i];
    if (j < 0 || j >= intervals) return -1;
    for (size_t c = 0; c < P; ++c) {
      double n;
      row >> n;
      sum[j][c] += n;
      squares[j][c] += n * n;
    }
  }
  int outside = 0;
  for (int j = 1; j <= intervals; ++j) {
    std::istringstream row(rows[j]);
    double t;
    row >> t;
    EXPECT_NEAR(t, max_time / intervals * j, 1e-6);
    for (size_t c = 0; c < P; ++c) {
      double got;
      row >> got;
      const double n = static_cast<double>(rounds), m1 = sum[j - 1][c] / n;
      // The flow file is the mean of the rounds' counts.
      EXPECT_NEAR(got, m1, 1e-6) << "interval " << j << " column " << c;
      const double se = std::sqrt(std::max(squares[j - 1][c] / n - m1 * m1, 0.0) / n);
      const uint64_t at = columns[c].from * engine.M + columns[c].to;
      const double want = (columns[c].move ? flows.moves : flows.events)[j - 1][at];
      if (std::fabs(got - want) > 4.5 * se + 1e-6 && outside++ == 0)
        std::printf("first cell outside: interval %d column %zu mean %.6f exact %.6f se %.6f\n", j, c, got,
                    want, se);
    }
  }
  return outside;
}

struct FlowCase {
  const char* name;
  SmallModel (*model)();
  bool weighted;
  double max_time;
  int intervals;
  uint64_t seed;
  std::vector<ScheduleAction> schedule;
};

SmallModel sir_on_a_path() { return sir_on(5, 1.5, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}); }

// The mean count of every transition in every interval is the exact
// expected count; with one rate of the exact chain 15 % higher, some cell
// is off, so the comparison can tell.
TEST(EngineAgainstMasterEquation, IncidenceIsTheExpectedCountOfEachTransition) {
  const std::vector<FlowCase> cases = {
      {"sis", sis_on_complete_graph, false, 4, 8, 111, {}},
      {"sirs two weighted directed layers", sirs_on_two_weighted_directed_layers, true, 3, 6, 222, {}},
      {"rates changed by the schedule",
       sis_on_complete_graph,
       false,
       4,
       8,
       333,
       {nodal_at(0.9, 1, 0, 0.3), edged_at(1.7, 0, 0, 1, 1.6), nodal_at(2.3, 0, 1, 0.2)}},
      {"nodes moved by the schedule",
       sir_on_a_path,
       false,
       3,
       6,
       444,
       {move_at(0.8, 2, 0, 2), move_at(1.3, 1, 2, 1), move_at(2.2, 9, 1, 0)}},
      {"node factors", sirs_with_node_factors, true, 3, 6, 555, {}},
  };
  for (const FlowCase& c : cases) {
    SCOPED_TRACE(c.name);
    const SmallModel sm = c.model();
    EXPECT_EQ(flows_outside(sm, sm, c.weighted, 20000, c.max_time, c.intervals, c.seed, c.schedule), 0);
  }
  // The recovery of the SIS model 15 % faster in the exact chain only.
  SmallModel faster = sis_on_complete_graph();
  faster.nodal[1][0] *= 1.15;
  EXPECT_GT(flows_outside(sis_on_complete_graph(), faster, false, 20000, 4, 8, 111, {}), 0);
}

// Rates taken to extreme ratios and back at one time (a rate action through
// its values, a layer through its scale, with a move between), and a
// slower recovery for a moment: the means at every time are the chain's.
TEST(EngineAgainstMasterEquation, ExtremeRatiosAtOneTime) {
  const SmallModel sm = sis_on_complete_graph();
  expect_means_match(
      sm, false, 20000, 4, 8, 707,
      {nodal_at(0.9, 1, 0, 1e300), nodal_at(0.9, 1, 0, 1), edged_at(1.3, 0, 0, 1, 1e-300),
       edged_at(1.3, 0, 0, 1, 1.6), scale_at(1.7, 0, 1e300), move_at(1.7, 1, 0, 1), scale_at(1.7, 0, 1),
       nodal_at(2.3, 1, 0, 1e-300), nodal_at(2.3, 1, 0, 1e300), move_at(2.3, 2, 1, 0), nodal_at(2.3, 1, 0, 0.5),
       nodal_at(2.9, 1, 0, 1e-6), nodal_at(2.9000001, 1, 0, 1)});
  const SmallModel sirs = sirs_on_two_weighted_directed_layers();
  expect_means_match(
      sirs, true, 20000, 3, 6, 808,
      {scale_at(0.7, 0, 1e300), move_at(0.7, 1, 0, 2), scale_at(0.7, 1, 1e-300), scale_at(0.7, 0, 1),
       scale_at(0.7, 1, 1), nodal_at(1.6, 2, 0, 1e250), nodal_at(1.6, 2, 0, 0.3)});
}

// ---------------------------------------------------------------------------
// The event log of a larger random network, replayed

struct Replay {
  const SmallModel& sm;
  bool directed;
  std::vector<uint64_t> x;

  // Expected annotation lists per layer from the replayed state after the
  // event, sorted (the order within a list is the sort's).
  std::vector<std::vector<uint32_t>> inducers_of(uint32_t v, uint64_t from, uint64_t to) const {
    std::vector<std::vector<uint32_t>> lists(sm.L + 1);
    if (sm.nodal[from][to] > 0) lists[0].push_back(v);
    for (uint64_t k = 0; k < sm.L; ++k) {
      if (!(sm.edged[k][from][to] > 0)) continue;
      for (const TestEdge& e : sm.stored[k]) {
        // undirected: the edges leaving v (stored both ways); directed: the
        // edges reaching v.
        const bool along = directed ? e.dst == v : e.src == v;
        const uint32_t other = directed ? e.src : e.dst;
        if (along && sm.infectiousness(k, x[other]) * sm.infectivity_of(other) > 0)
          lists[k + 1].push_back(other);
      }
      std::sort(lists[k + 1].begin(), lists[k + 1].end());
    }
    return lists;
  }
};

std::vector<std::vector<uint32_t>> parse_annotation(const std::string& text, uint32_t offset) {
  std::vector<std::vector<uint32_t>> lists;
  size_t i = text.find('[');
  while (i != std::string::npos) {
    const size_t close = text.find(']', i);
    std::vector<uint32_t> ids;
    std::istringstream in(text.substr(i + 1, close - i - 1));
    for (std::string id; std::getline(in, id, ',');)
      if (!id.empty()) ids.push_back(static_cast<uint32_t>(std::stoul(id)) - offset);
    std::sort(ids.begin(), ids.end());
    lists.push_back(ids);
    i = text.find('[', close);
  }
  return lists;
}

// With a schedule (compartments as the small model numbers them), the
// replay changes its rates at each action's time and takes each action's
// moved nodes from the lines marked as moves.
// With `graded`, the layers' infectiousness spreads over two compartments
// and every node has its own susceptibility and infectivity (some zero).
void replay_event_log(bool directed, bool weighted, uint64_t seed,
                      const std::vector<ScheduleAction>& schedule = {}, bool graded = false) {
  // 300 nodes, two layers of random edges, SIRS with a self-event.
  const uint32_t n = 300;
  SmallModel sm;
  sm.nodes = n;
  sm.M = 3;
  sm.L = 2;
  sm.nodal = {{0, 0, 0.01}, {0, 0.2, 0.5}, {0.3, 0, 0}};
  sm.edged = {{{0, 0.4, 0}, {0, 0, 0}, {0, 0, 0}}, {{0, 0, 0.1}, {0, 0.05, 0}, {0, 0, 0}}};
  sm.inducer = {1, 2};
  sm.stored.resize(2);
  Rng rng;
  rng_seed(rng, seed, 7);
  std::vector<std::vector<TestEdge>> file_edges(2);
  for (uint64_t k = 0; k < 2; ++k)
    for (int i = 0; i < 900; ++i) {
      const uint32_t a = static_cast<uint32_t>(rng_below(rng, n)), b = static_cast<uint32_t>(rng_below(rng, n));
      const double w = weighted ? 0.25 + rng_uniform(rng) * 2 : 1.0;
      file_edges[k].push_back({a, b, w});
    }
  for (uint64_t k = 0; k < 2; ++k) {
    sm.stored[k] = file_edges[k];
    if (!directed)
      for (const TestEdge& e : file_edges[k]) sm.stored[k].push_back({e.dst, e.src, e.weight});
  }
  sm.start.assign(n, 0);
  for (uint32_t v = 0; v < n; ++v)
    sm.start[v] = rng_below(rng, 10) == 0 ? 1 : (rng_below(rng, 10) == 0 ? 2 : 0);
  if (graded) {
    sm.infect = {{0, 1, 0.3}, {0, 0.45, 1}};
    for (uint32_t v = 0; v < n; ++v) {
      sm.susceptibility.push_back(rng_below(rng, 8) == 0 ? 0 : rng_uniform(rng) * 2);
      sm.infectivity.push_back(rng_below(rng, 8) == 0 ? 0 : (rng_below(rng, 20) == 0 ? 10 : rng_uniform(rng)));
    }
  }

  const uint32_t node_begin = 5;
  const uint64_t status_begin = 1;
  ModelShape s;
  s.node_begin = node_begin;
  s.node_end = node_begin + n;
  s.status_begin = status_begin;
  s.comp_num = 3;
  s.layer_num = 2;
  s.weighted = weighted;
  s.directed = directed;
  ModelBuilder b(s);
  b.nodal = sm.nodal;
  b.edged = sm.edged;
  for (uint64_t k = 0; k < 2; ++k) {
    b.set_inducer(k, status_begin + sm.inducer[k]);
    for (const TestEdge& e : file_edges[k]) b.edge(k, node_begin + e.src, node_begin + e.dst, e.weight);
  }
  for (uint32_t v = 0; v < n; ++v) b.set_status(node_begin + v, status_begin + sm.start[v]);
  b.infectiousness = sm.infect;
  by_node_id(sm.susceptibility, node_begin, b.susceptibility);
  by_node_id(sm.infectivity, node_begin, b.infectivity);
  TestModel m;
  finish_model(b, m);
  m.sim.max_time = 1e9;
  m.sim.max_events = 20000;
  m.sim.sim_rounds = 1;
  m.sim.show_inducer = 1;
  m.sim.random_seed = seed;
  m.sim.schedule = engine_schedule(schedule, status_begin, node_begin);
  Outcome o = run(m);
  ASSERT_EQ(o.result, 0);

  SmallModel now = sm;  // the rates in force
  Replay replay{now, directed, sm.start};
  std::vector<uint32_t> pop(3, 0);
  for (uint64_t c : sm.start) ++pop[c];
  std::vector<std::string> lines = split_lines(o.file);
  double last_t = 0;
  int self_events = 0;
  size_t events = 0, next = 0;
  uint64_t moves_left = 0;  // of the move action at `next`, once begun
  bool move_begun = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    double t, total;
    unsigned node, from, to, p[3];
    int used = 0;
    ASSERT_EQ(sscanf(line.c_str(), "%lf %lf %u %u %u %u %u %u%n", &t, &total, &node, &from, &to, &p[0], &p[1],
                     &p[2], &used),
              8)
        << line;
    const uint32_t v = node - node_begin;
    from -= status_begin;
    to -= status_begin;
    ASSERT_GE(t, last_t) << "line " << i;
    last_t = t;
    ASSERT_EQ(from, replay.x[v]) << "line " << i;
    const bool moved = line.substr(used) == " move";
    // The actions due by this line: rate changes take effect; a move takes
    // min(COUNT, |FROM|) move lines at its time.
    while (next < schedule.size() && schedule[next].time <= t) {
      const ScheduleAction& a = schedule[next];
      if (a.kind != ActionKind::move) {
        apply_rates(now, sm, a);
        ++next;
        continue;
      }
      if (!move_begun) {
        moves_left = std::min<uint64_t>(a.count, std::count(replay.x.begin(), replay.x.end(), a.from));
        move_begun = true;
      }
      if (moves_left > 0) break;
      ++next;
      move_begun = false;
    }
    if (moved) {
      ASSERT_TRUE(next < schedule.size() && move_begun && moves_left > 0) << "line " << i << ": " << line;
      const ScheduleAction& a = schedule[next];
      ASSERT_EQ(t, a.time) << "line " << i;
      ASSERT_EQ(from, a.from) << "line " << i;
      ASSERT_EQ(to, a.to) << "line " << i;
      --moves_left;
    } else {
      ASSERT_FALSE(move_begun && moves_left > 0) << "line " << i << ": a move line expected, got " << line;
      ++events;
    }
    // The total rate before the event or move, recomputed from the state
    // with the rates in force.
    const std::vector<std::vector<double>> w = inducer_weights(now, replay.x);
    double sum = 0;
    for (uint32_t u = 0; u < n; ++u)
      for (uint64_t c = 0; c < 3; ++c) sum += rate_from(now, replay.x, w, u, c);
    ASSERT_NEAR(total, sum, 1e-6 * std::max(1.0, sum)) << "line " << i;
    // The drawn event has a positive rate.
    if (!moved) {
      ASSERT_GT(rate_from(now, replay.x, w, v, to), 0) << "line " << i;
    }
    self_events += from == to;
    --pop[from];
    ++pop[to];
    replay.x[v] = to;
    for (int c = 0; c < 3; ++c) ASSERT_EQ(p[c], pop[c]) << "line " << i;
    if (!moved) {
      ASSERT_EQ(parse_annotation(line.substr(used), node_begin), replay.inducers_of(v, from, to))
          << "line " << i;
    }
  }
  // Moves do not count towards the event limit; every action fell inside
  // the log.
  EXPECT_EQ(events, 20000u);
  EXPECT_EQ(next, schedule.size()) << "the log ends at " << last_t;
  EXPECT_GT(self_events, 0);
  for (uint32_t v = 0; v < n; ++v) EXPECT_EQ(m.status.status[node_begin + v], status_begin + replay.x[v]);
  for (uint64_t c = 0; c < 3; ++c) EXPECT_EQ(m.status.population[status_begin + c], pop[c]);
}

TEST(EventLogReplay, UndirectedUnweighted) { replay_event_log(false, false, 1); }
TEST(EventLogReplay, DirectedWeighted) { replay_event_log(true, true, 2); }
TEST(EventLogReplay, UndirectedWeighted) { replay_event_log(false, true, 3); }
TEST(EventLogReplay, EveryKindOfAction) {
  // SIRS: 0 S, 1 I, 2 R; layer 0 induced by I, layer 1 by R.
  const std::vector<ScheduleAction> schedule = {
      nodal_at(2, 1, 2, 0.9), edged_at(4, 0, 0, 1, 0.8), scale_at(6, 1, 0),    move_at(8, 40, 0, 1),
      nodal_at(10, 2, 0, 0),  move_at(10, 1000, 2, 0),   scale_at(12, 1, 1.5), nodal_at(14, 2, 0, 0.3),
      move_at(16, 25, 1, 2),  edged_at(18, 1, 1, 1, 0),  scale_at(20, 0, 0.5)};
  replay_event_log(false, true, 4, schedule);
  replay_event_log(true, false, 5, schedule);
}
TEST(EventLogReplay, InfectiousnessAndNodeFactors) {
  replay_event_log(false, false, 6, {}, true);
  replay_event_log(true, true, 7, {}, true);
  replay_event_log(false, true, 8, {}, true);
}
TEST(EventLogReplay, InfectiousnessAndNodeFactorsUnderEveryKindOfAction) {
  const std::vector<ScheduleAction> schedule = {
      nodal_at(2, 1, 2, 0.9),  edged_at(4, 0, 0, 1, 0.8), scale_at(6, 1, 0),     move_at(8, 40, 0, 1),
      move_at(10, 1000, 2, 0), scale_at(12, 1, 1.5),      move_at(16, 25, 1, 2), scale_at(20, 0, 0.5)};
  replay_event_log(true, true, 9, schedule, true);
}

TEST(EventLogReplay, InfectiousnessAndNodeActions) {
  // Infectiousness of I and R on both layers changed and restored, nodes
  // silenced, made immune and made spreaders, alone, several at one time,
  // and beside moves.
  const std::vector<ScheduleAction> schedule = {
      infectiousness_at(2, 0, 2, 0.8), node_at(3, 7, 0, 0),           node_at(3, 11, 4, 10),
      node_at(3, 7, 2, 0.5),           infectiousness_at(4, 1, 1, 2), move_at(5, 30, 0, 1),
      infectiousness_at(5, 0, 1, 0.3), node_at(5, 20, 0, 8),          node_at(7, 11, 1, 1),
      infectiousness_at(8, 0, 2, 0),   infectiousness_at(8, 1, 1, 0), scale_at(9, 0, 2),
      infectiousness_at(9, 0, 1, 1e6), infectiousness_at(9, 0, 1, 1), node_at(10, 20, 1, 1)};
  // Without the sections, and with them.
  replay_event_log(false, true, 10, schedule);
  replay_event_log(true, false, 11, schedule);
  replay_event_log(false, false, 12, schedule, true);
  replay_event_log(true, true, 13, schedule, true);
}

TEST(EventLogReplay, ExtremeRatiosAtOneTimeAndNearby) {
  // Recovery 1e300 times faster and back at one time, then for 1e-7 (every
  // infected node recovers at once), through zero and back at one time
  // around a move; layer 0 scaled to 1e300 and back around a move, layer 1
  // closed by 1e-300 and reopened at one time. The total rate of every line
  // must be the sum of the node rates.
  const std::vector<ScheduleAction> nodal = {nodal_at(2, 1, 2, 1e300), nodal_at(2, 1, 2, 0.5),
                                             nodal_at(4, 1, 2, 1e300), nodal_at(4.0000001, 1, 2, 0.5),
                                             move_at(5, 30, 0, 1),     nodal_at(6, 1, 2, 0),
                                             move_at(6, 5, 0, 1),      nodal_at(6, 1, 2, 1e300),
                                             nodal_at(6, 1, 2, 0.5),   scale_at(8, 1, 1e-300),
                                             scale_at(8, 1, 1)};
  std::vector<ScheduleAction> layers = nodal;
  layers.insert(layers.end(), {move_at(9, 30, 0, 1), scale_at(10, 0, 1e300), move_at(10, 20, 0, 1),
                               scale_at(10, 0, 1), scale_at(11, 1, 1e250), scale_at(11, 1, 1)});
  replay_event_log(false, true, 6, nodal);
  replay_event_log(true, true, 7, nodal);
  replay_event_log(false, false, 8, layers);
  replay_event_log(true, false, 9, layers);
  // On weighted networks, and for a while: the summed weights of a node
  // without an inducing neighbour keep a residue of their rounding (1e-17),
  // which a layer scaled by 1e300 must not turn into a rate of its own
  // (layer 1, whose self-events would fire without end at such rates, only
  // at one time).
  std::vector<ScheduleAction> weighted = layers;
  weighted.insert(weighted.end(), {scale_at(12, 0, 1e300), scale_at(12.5, 0, 1)});
  replay_event_log(false, true, 10, weighted);
  replay_event_log(true, true, 11, weighted);
}

}  // namespace
