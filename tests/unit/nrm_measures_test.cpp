// The measures beside the averaged table against the rounds' own event
// logs: each round's summary line, and the infector of every induced event.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "console.h"
#include "nrm.h"
#include "nrm_engine.h"
#include "nrm_test_model.h"
#include "rng.h"
#include "test_support.h"

namespace {

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string word; in >> word;) w.push_back(word);
  return w;
}

std::string fixed6(double v) {
  char text[400];
  std::snprintf(text, sizeof text, "%f", v);
  return text;
}

// The event log of each of rounds 1 .. rounds of the model's run of several
// rounds, through the engine: round r draws from the simulation stream of
// the seed advanced by r - 1 jumps, as the rounds of a run do. With
// `infector`, annotated with the drawn infector of each event.
std::vector<std::string> round_logs(const ModelBuilder& b, const SimParam& sim, uint64_t rounds,
                                    bool infector) {
  TestModel m;
  finish_model(b, m);
  m.sim = sim;
  m.sim.sim_rounds = 1;
  m.sim.show_inducer = infector ? SHOW_INFECTOR : 0;
  SharedState s;
  shared_state_init(s, m.graph, m.trans, m.status, m.sim);
  RoundState r;
  round_state_init(r, s);
  Rng stream;
  rng_seed(stream, sim.random_seed, RNG_STREAM_SIMULATION);
  Rng infectors;
  rng_seed(infectors, sim.random_seed, RNG_STREAM_INFECTOR);
  std::vector<std::string> logs;
  for (uint64_t round = 1; round <= rounds; ++round, rng_jump(stream)) {
    NodeStatus status;
    status.comp_num = m.status.comp_num;
    status.status_begin = m.status.status_begin;
    status.node_begin = m.status.node_begin;
    status.node_end = m.status.node_end;
    status.status = alloc_array<uint64_t>(status.node_end);
    std::copy_n(m.status.status.get(), status.node_end, status.status.get());
    status.population = alloc_array<uint32_t>(status.status_begin + status.comp_num);
    std::copy_n(m.status.population.get(), status.status_begin + status.comp_num, status.population.get());
    round_state_reset(r, s);
    r.rng = stream;
    ScratchPath path;
    ResultWriter log;
    EXPECT_TRUE(writer_open(log, path.path().c_str()));
    EventSink sink;
    sink.log = &log;
    sink.status = &status;
    sink.annotate = infector;
    sink.infector = infector ? &infectors : nullptr;
    ProgressMeter meter;
    progress_init(meter, &r.event_count, 0);
    capture_stdout([&] { run_round(s, r, sink, meter, nullptr); });
    EXPECT_TRUE(writer_close(log));
    logs.push_back(read_file(path.path()));
  }
  return logs;
}

// What a round's summary line must say, replayed from its event log and
// the initial populations: the final populations are the last line's, the
// peaks the largest count on any line (or at the start) and the first time
// of it.
struct Replayed {
  std::vector<int64_t> final_count, peak;
  std::vector<std::string> peak_time;
  uint64_t events = 0;
  std::string last_time = "0.000000";
};

Replayed replay(const std::string& log, const std::vector<int64_t>& initial) {
  Replayed p;
  p.final_count = p.peak = initial;
  p.peak_time.assign(initial.size(), "0.000000");
  for (const std::string& line : split_lines(log)) {
    const std::vector<std::string> w = words(line);
    if (w.back() != "move") ++p.events;
    p.last_time = w[0];
    for (size_t c = 0; c < initial.size(); ++c) {
      p.final_count[c] = std::stoll(w[5 + c]);
      if (p.final_count[c] > p.peak[c]) {
        p.peak[c] = p.final_count[c];
        p.peak_time[c] = w[0];
      }
    }
  }
  return p;
}

// SIR (S 2, I 3, R 4) on a ring of 40 nodes with chords, node ids from 1,
// two infected: rounds that die out and rounds that reach the time limit.
ModelBuilder sir_ring() {
  ModelShape shape;
  shape.node_begin = 1;
  shape.node_end = 41;
  shape.status_begin = 2;
  shape.comp_num = 3;
  ModelBuilder b(shape);
  for (uint32_t v = 1; v <= 40; ++v) {
    b.edge(0, v, v % 40 + 1);
    if (v % 7 == 0) b.edge(0, v, (v + 13) % 40 + 1);
  }
  b.set_inducer(0, 3).edged_rate(0, 2, 3, 1.2).nodal_rate(3, 4, 1.0);
  b.set_status(1, 3).set_status(20, 3);
  return b;
}

TEST(SummaryFile, EachRoundsLineIsItsEventLogReplayed) {
  struct Case {
    const char* name;
    double max_time;
    uint64_t max_events;
    std::vector<ScheduleAction> schedule;
  };
  ScheduleAction vaccinate;  // five susceptibles to R, and back to I
  vaccinate.time = 0.7;
  vaccinate.kind = ActionKind::move;
  vaccinate.from = 2;
  vaccinate.to = 4;
  vaccinate.count = 5;
  ScheduleAction reinfect = vaccinate;
  reinfect.time = 1.9;
  reinfect.from = 4;
  reinfect.to = 3;
  reinfect.count = 3;
  const std::vector<Case> cases = {
      {"to the time limit or no event", 6, 1000000, {}},
      {"at the event limit", 6, 25, {}},
      {"with moves", 4, 1000000, {vaccinate, reinfect}},
  };
  const uint64_t rounds = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ModelBuilder b = sir_ring();
    TestModel m;
    finish_model(b, m);
    ScratchPath out, summary;
    m.sim.out_file = out.path();
    m.sim.summary_file = summary.path();
    m.sim.max_time = c.max_time;
    m.sim.max_events = c.max_events;
    m.sim.sim_rounds = rounds;
    m.sim.interval_num = 4;
    m.sim.random_seed = 77;
    m.sim.schedule = c.schedule;
    const SimParam sim = m.sim;
    ThreadOptions threads;
    threads.threads = 3;
    int result = 0;
    capture_stdout([&] { result = run_simulation(m.graph, m.trans, m.status, m.sim, threads); });
    ASSERT_EQ(result, 0);
    const std::vector<std::string> lines = split_lines(read_file(summary.path()));
    ASSERT_EQ(lines.size(), rounds + 1);
    EXPECT_EQ(lines[0],
              "#round end_time end events final_2 final_3 final_4 peak_2 peak_3 peak_4 peak_time_2 peak_time_3 "
              "peak_time_4");
    const std::vector<std::string> logs = round_logs(b, sim, rounds, false);
    const std::vector<int64_t> initial = {38, 2, 0};
    std::set<std::string> endings;
    for (uint64_t r = 1; r <= rounds; ++r) {
      SCOPED_TRACE(r);
      const std::vector<std::string> w = words(lines[r]);
      ASSERT_EQ(w.size(), 4 + 3 * 3u);
      EXPECT_EQ(w[0], std::to_string(r));
      const Replayed p = replay(logs[r - 1], initial);
      endings.insert(w[2]);
      if (w[2] == "max_time")
        EXPECT_EQ(w[1], fixed6(c.max_time));
      else
        EXPECT_EQ(w[1], p.last_time);
      EXPECT_EQ(w[2] == "max_events", p.events == c.max_events);
      EXPECT_EQ(w[3], std::to_string(p.events));
      for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(std::stoll(w[4 + k]), p.final_count[k]) << "final of " << k;
        EXPECT_EQ(std::stoll(w[7 + k]), p.peak[k]) << "peak of " << k;
        EXPECT_EQ(w[10 + k], p.peak_time[k]) << "peak time of " << k;
      }
    }
    // The cases reach the endings they are meant to.
    EXPECT_TRUE(c.max_events < 1000 ? endings.count("max_events") : endings.count("no_event") > 0) << c.name;
  }
}

}  // namespace
