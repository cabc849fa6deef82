// The event step under rates of extreme ratios: at every event and move,
// each node's rate and clock and the total against the rates recomputed
// from the replayed state; an exact chain of a small fragile model; no
// infection from a weight residue.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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

// A model on random edges: compartments 0 .. M-1 (stored from 1), layers
// with their inducer, rates [from][to], edge weights drawn from `weights`
// (none: unweighted), and its schedule in the model's numbering. Graded:
// the layers' infectiousness [layer][compartment] (empty: the inducer
// list), and node factors drawn from `factors` for each node's
// susceptibility and infectivity (empty: none). Durations: the law of each
// compartment (empty: none).
struct Case {
  const char* name;
  uint64_t M;
  std::vector<uint64_t> inducer;
  std::vector<std::vector<double>> nodal;
  std::vector<std::vector<std::vector<double>>> edged;
  std::vector<double> weights;
  bool directed;
  std::vector<ScheduleAction> schedule;
  std::vector<std::vector<double>> infectiousness = {};
  std::vector<double> factors = {};
  std::vector<Duration> durations = {};
};

constexpr uint32_t kNodeBegin = 2;
constexpr uint64_t kStatusBegin = 1;

ScheduleAction scale_at(double t, uint64_t layer, double factor) {
  ScheduleAction a;
  a.time = t;
  a.kind = ActionKind::scale;
  a.layer = layer;
  a.value = factor;
  return a;
}
ScheduleAction infectiousness_at(double t, uint64_t layer, uint64_t compartment, double weight) {
  ScheduleAction a = scale_at(t, layer, weight);
  a.kind = ActionKind::infectiousness;
  a.from = compartment;
  return a;
}
ScheduleAction node_at(double t, uint32_t node, double susceptibility, double infectivity) {
  ScheduleAction a;
  a.time = t;
  a.kind = ActionKind::node;
  a.node = node;
  a.value = susceptibility;
  a.infectivity = infectivity;
  return a;
}

// The exact state of a round as its events are replayed, and the checks
// against the engine's records at every event and move.
class Replay : public EventReceiver {
 public:
  Replay(const TestModel& m, const std::vector<std::vector<TestEdge>>& stored)
      : m_(m), stored_(stored), x_(m.graph.node_end, 0) {
    for (uint32_t v = m.graph.node_begin; v < m.graph.node_end; ++v) x_[v] = m.status.status[v];
  }
  const RoundState* round = nullptr;
  uint64_t events = 0, moves = 0, failures = 0;
  uint64_t from_nowhere = 0;  // transitions fired at an exact rate of 0
  uint64_t compartment(uint32_t v) const { return x_[v]; }
  uint64_t by_deadline = 0;  // events fired by a deadline
  std::string first_failure;

  void record(const SharedState&, const TransParam& rates, const Event& ev, double t, double total,
              const NodeStatus&) override {
    check(rates, ev, t, total, false);
    ++events;
  }
  void record_move(const SharedState&, const TransParam& rates, const Event& ev, double t, double total,
                   const NodeStatus&) override {
    check(rates, ev, t, total, true);
    ++moves;
  }

 private:
  const TestModel& m_;
  const std::vector<std::vector<TestEdge>>& stored_;
  std::vector<uint64_t> x_;
  // With durations: each node's deadline at the last check, and the node
  // that entered a compartment there (it draws a new one).
  std::vector<double> deadline_;
  uint32_t entered_ = 0;
  // And each node's induced clock and rate there, with its time: a change of
  // the neighbours at that time keeps the clock's remaining hazard.
  std::vector<double> induced_, rate_;
  double last_t_ = 0;

  void fail(const std::string& what) {
    if (failures++ == 0) first_failure = what;
  }

  // The rate of node v to compartment `to` in the replayed state, under the
  // rates and factors in force.
  double rate_to(const TransParam& rates, const std::vector<std::vector<double>>& w, uint32_t v,
                 uint64_t to) const {
    const double susceptibility = rates.susceptibility.empty() ? 1.0 : rates.susceptibility[v];
    double r = rates.nodal[x_[v]][to];
    for (uint64_t k = 0; k < w.size(); ++k) r += rates.edged[k][x_[v]][to] * w[k][v] * susceptibility;
    return r;
  }

  // What a source in its replayed compartment adds per unit of edge weight
  // on layer k: 1 in the inducer, or its infectiousness times infectivity.
  double strength(const TransParam& rates, uint64_t k, uint32_t src) const {
    if (rates.infectiousness.empty()) return x_[src] == m_.trans.inducer[k] ? 1.0 : 0.0;
    const double f = rates.infectivity.empty() ? 1.0 : rates.infectivity[src];
    return rates.infectiousness[k * m_.trans.comp_num + x_[src] - kStatusBegin] * f;
  }

  // Between two checks without a scheduled action, the neighbours change at
  // the time of the first: the remaining hazard of an induced clock then
  // holds, rate times remaining wait, where rounding lets it be compared.
  void check_induced(double t, const std::string& at) {
    const double* later = round->later.get();
    for (uint32_t v = m_.graph.node_begin; v < m_.graph.node_end; ++v) {
      const NodeRecord& h = round->records[v];
      const double induced = induced_of(round->list.items[h.pos].time, later[v]);
      if (!induced_.empty() && v != entered_ && m_.sim.schedule.empty() && rate_[v] >= RATE_EPSILON &&
          h.rate >= RATE_EPSILON && induced_[v] < TIME_NEVER) {
        const double before = (induced_[v] - last_t_) * rate_[v], after = (induced - last_t_) * h.rate;
        const double slack =
            1e-9 * before + 8 * std::max(rate_[v], h.rate) * std::ldexp(std::fabs(last_t_), -52);
        if (slack < 1e-3 && !(std::fabs(after - before) <= slack))
          fail(at + "node " + std::to_string(v) + " induced hazard " + std::to_string(before) + " became " +
               std::to_string(after));
      }
    }
    induced_.assign(m_.graph.node_end, 0);
    rate_.assign(m_.graph.node_end, 0);
    for (uint32_t v = m_.graph.node_begin; v < m_.graph.node_end; ++v) {
      induced_[v] = induced_of(round->list.items[round->records[v].pos].time, later[v]);
      rate_[v] = round->records[v].rate;
    }
    last_t_ = t;
  }

  // A deadline is fixed at the node's entry: no neighbour's change may move
  // it, only the node's own next entry. True when the event is the fired
  // node's deadline, which then is the time of the event.
  bool check_deadlines(const Event& ev, double t, bool moved, const std::string& at) {
    const double* later = round->later.get();
    std::vector<double> now(m_.graph.node_end, 0);
    for (uint32_t v = m_.graph.node_begin; v < m_.graph.node_end; ++v) {
      now[v] = deadline_of(round->list.items[round->records[v].pos].time, later[v]);
      if (!deadline_.empty() && v != entered_ && !(now[v] == deadline_[v]))
        fail(at + "node " + std::to_string(v) + " deadline moved from " + std::to_string(deadline_[v]) +
             " to " + std::to_string(now[v]));
    }
    deadline_ = std::move(now);
    check_induced(t, at);
    entered_ = ev.node;
    const bool deadline = !moved && deadline_is_key(later[ev.node]);
    if (deadline && !(deadline_[ev.node] == t)) fail(at + "a deadline fired at another time");
    return deadline;
  }

  void check(const TransParam& rates, const Event& ev, double t, double total, bool moved) {
    const uint64_t B = kStatusBegin, M = m_.trans.comp_num;
    std::vector<std::vector<double>> w(stored_.size(), std::vector<double>(m_.graph.node_end, 0));
    for (uint64_t k = 0; k < stored_.size(); ++k)
      for (const TestEdge& e : stored_[k]) w[k][e.dst] += e.weight * strength(rates, k, e.src);
    std::ostringstream at;
    at.precision(17);
    at << "event " << events << " move " << moves << " at t " << t << ": ";
    double sum = 0;
    for (uint32_t v = m_.graph.node_begin; v < m_.graph.node_end; ++v) {
      double exact = 0;
      for (uint64_t c = B; c < B + M; ++c) exact += rate_to(rates, w, v, c);
      sum += exact;
      const NodeRecord& h = round->records[v];
      if (!(std::fabs(h.rate - exact) <= 1e-9 * std::fabs(exact) + 0x1p-30))
        fail(at.str() + "node " + std::to_string(v) + " rate " + std::to_string(h.rate) + " exact " +
             std::to_string(exact));
      const double time = round->list.items[h.pos].time;
      if (h.rate > RATE_EPSILON && !(time >= t && time < TIME_NEVER))
        fail(at.str() + "node " + std::to_string(v) + " of rate " + std::to_string(h.rate) + " has clock " +
             std::to_string(time));
    }
    if (!(std::fabs(total - sum) <= 1e-8 * std::fabs(sum) + 0x1p-30))
      fail(at.str() + "total " + std::to_string(total) + " exact " + std::to_string(sum));
    if (x_[ev.node] != ev.from) fail(at.str() + "node " + std::to_string(ev.node) + " is not in its from");
    const bool deadline = round->later && check_deadlines(ev, t, moved, at.str());
    by_deadline += deadline;
    // A fired transition has a rate: none from a residue of a weight (a
    // deadline takes the split, no rate).
    if (!moved && !deadline && !(rate_to(rates, w, ev.node, ev.to) > 0) && ++from_nowhere)
      fail(at.str() + "node " + std::to_string(ev.node) + " fired " + std::to_string(ev.from) + " -> " +
           std::to_string(ev.to) + " of rate 0");
    x_[ev.node] = ev.to;
  }
};

// 300 nodes, 900 random edges per layer (stored both ways when undirected),
// about one node in ten in each compartment after the first.
void build(const Case& c, uint64_t seed, TestModel& m, std::vector<std::vector<TestEdge>>& stored) {
  const uint32_t n = 300;
  const uint64_t L = c.inducer.size();
  ModelShape s;
  s.node_begin = kNodeBegin;
  s.node_end = kNodeBegin + n;
  s.status_begin = kStatusBegin;
  s.comp_num = c.M;
  s.layer_num = L;
  s.weighted = !c.weights.empty();
  s.directed = c.directed;
  ModelBuilder b(s);
  b.nodal = c.nodal;
  b.edged = c.edged;
  Rng rng;
  rng_seed(rng, seed, 7);
  stored.assign(L, {});
  for (uint64_t k = 0; k < L; ++k) {
    b.set_inducer(k, kStatusBegin + c.inducer[k]);
    for (int i = 0; i < 900; ++i) {
      const uint32_t u = kNodeBegin + static_cast<uint32_t>(rng_below(rng, n));
      const uint32_t v = kNodeBegin + static_cast<uint32_t>(rng_below(rng, n));
      const double weight = c.weights.empty() ? 1.0 : c.weights[rng_below(rng, c.weights.size())];
      b.edge(k, u, v, weight);
      stored[k].push_back({u, v, weight});
      if (!c.directed) stored[k].push_back({v, u, weight});
    }
  }
  for (uint32_t v = kNodeBegin; v < kNodeBegin + n; ++v)
    b.set_status(v, kStatusBegin + (rng_below(rng, 10) == 0 ? 1 + rng_below(rng, c.M - 1) : 0));
  b.infectiousness = c.infectiousness;
  if (!c.factors.empty()) {
    b.susceptibility.assign(kNodeBegin + n, 0);
    b.infectivity.assign(kNodeBegin + n, 0);
    for (uint32_t v = kNodeBegin; v < kNodeBegin + n; ++v) {
      b.susceptibility[v] = c.factors[rng_below(rng, c.factors.size())];
      b.infectivity[v] = c.factors[rng_below(rng, c.factors.size())];
    }
  }
  finish_model(b, m);
  if (!c.durations.empty()) m.trans.duration = c.durations;
  m.sim.max_time = 1e9;
  m.sim.max_events = 20000;
  m.sim.sim_rounds = 1;
  m.sim.random_seed = seed;
  for (ScheduleAction a : c.schedule) {
    a.from += kStatusBegin;
    a.to += kStatusBegin;
    m.sim.schedule.push_back(a);
  }
}

// Runs one round of the model through the engine with `replay` as its
// receiver; the end of the round.
RoundEnd run_replayed(TestModel& m, Replay& replay, uint64_t seed) {
  SharedState shared;
  shared_state_init(shared, m.graph, m.trans, m.status, m.sim);
  RoundState round;
  round_state_adopt(round, shared);
  round_state_init(round, shared);
  rng_seed(round.rng, seed, RNG_STREAM_SIMULATION);
  replay.round = &round;
  EventSink sink;
  sink.receiver = &replay;
  sink.status = &m.status;
  ProgressMeter meter;
  progress_init(meter, &round.event_count, clock_seconds());
  RoundEnd end;
  capture_stdout([&] { end = run_round(shared, round, sink, meter, nullptr); });
  replay.round = nullptr;
  return end;
}

void replay_case(const Case& c, uint64_t seed) {
  SCOPED_TRACE(c.name);
  TestModel m;
  std::vector<std::vector<TestEdge>> stored;
  build(c, seed, m, stored);
  Replay replay(m, stored);
  const RoundEnd end = run_replayed(m, replay, seed);
  EXPECT_EQ(replay.failures, 0u) << replay.first_failure;
  EXPECT_EQ(end.failure, RoundFailure::NONE);
  EXPECT_TRUE(end.time == end.time) << "the round ended at a time that is not a number";
  EXPECT_GT(replay.events, 1000u) << "the round ended at " << end.time;
  if (!c.durations.empty()) {
    EXPECT_GT(replay.by_deadline, 100u);
  }
}

// S 0, I 1, R 2.
std::vector<std::vector<double>> sirs(double infect_nodal, double recover, double wane, double vaccinate) {
  return {{0, infect_nodal, vaccinate}, {0, 0, recover}, {wane, 0, 0}};
}
std::vector<std::vector<double>> s_to(uint64_t to, double rate, uint64_t M = 3) {
  std::vector<std::vector<double>> m(M, std::vector<double>(M, 0));
  m[0][to] = rate;
  return m;
}

TEST(ExactRatesReplay, ExtremeRatiosAtEveryEvent) {
  const std::vector<Case> cases = {
      // Infection and recovery at 1e17 beside a nodal rate of 1: an
      // infected neighbour that comes and goes must leave the 1.
      {"nodal 1 beside edge-based 1e17", 3, {1}, sirs(0.05, 1e17, 1, 1), {s_to(1, 1e17)}, {}, false, {}},
      {"nodal 1 beside edge-based 1e300", 3, {1}, sirs(0.05, 1e300, 1, 1), {s_to(1, 1e300)}, {}, true, {}},
      // Weights 0.1, 0.7 and 1e3 added and taken away leave residues that
      // an edge-based 1e12 would make a rate: layer 0 (weights in the node
      // records) and layer 1 (in the round's rows).
      {"weights 0.1/0.7/1e3, edge-based 1e12 on layer 1",
       3,
       {2, 1},
       sirs(0.01, 1, 0.5, 0),
       {s_to(2, 0.1), s_to(1, 1e12)},
       {0.1, 0.7, 1e3},
       false,
       {}},
      {"weights 0.1/0.7/1e3, edge-based 1e12 on layer 0",
       3,
       {1},
       sirs(0.01, 1, 0.5, 0.02),
       {s_to(1, 1e12)},
       {0.1, 0.7, 1e3},
       true,
       {}},
      // A weighted network whose layers are scaled by 1e300 for a while:
      // the residues the plain rates left behind must not become rates.
      {"weighted layers scaled by 1e300",
       3,
       {1, 2},
       sirs(0, 0.5, 0.3, 0.01),
       {s_to(1, 0.4), s_to(2, 0.1)},
       {0.25, 0.3, 0.45, 1.1, 2.25},
       false,
       {scale_at(5, 0, 1e300), scale_at(5.5, 0, 1), scale_at(8, 1, 1e300), scale_at(8.25, 1, 1),
        scale_at(9, 0, 1e300), scale_at(9, 1, 1e290), scale_at(9.5, 0, 1), scale_at(9.5, 1, 1)}},
      // Graded weights: an exposed E (1) and an infected I (2) both infect,
      // at 0.1 and 0.7 per unit of weight, so that even unit edges sum to
      // residues, which an edge-based 1e12 would make a rate; S 0, R 3.
      {"graded E 0.1 / I 0.7 unweighted, edge-based 1e12",
       4,
       {2},
       {{0, 0, 0, 0}, {0, 0, 2, 0}, {0, 0, 0, 1}, {0.5, 0, 0, 0}},
       {s_to(1, 1e12, 4)},
       {},
       false,
       {},
       {{0, 0.1, 0.7, 0}}},
      // With susceptibility and infectivity (some 0) on weighted edges, a
      // nodal rate of 1 beside an edge-based 1e17: the rate from its
      // components must hold the susceptibility.
      {"graded with node factors, nodal 1 beside edge-based 1e17",
       4,
       {2},
       {{0, 0, 0, 1}, {0, 0, 1e17, 0}, {0, 0, 0, 1e17}, {1, 0, 0, 0}},
       {s_to(1, 1e17, 4)},
       {0.1, 0.7, 1e3},
       true,
       {},
       {{0, 0.3, 1.1, 0}},
       {0, 0.1, 0.7, 2.5}},
      // Rates of 1 made fragile by the factors alone: an infectiousness of
      // 1e17 beside a nodal rate of 1, which the bounds must multiply in.
      {"graded infectiousness 1e17 beside nodal 1",
       3,
       {1},
       {{0, 0, 1}, {0, 0, 1}, {1, 0, 0}},
       {s_to(1, 1)},
       {},
       false,
       {},
       {{0, 1e17, 0}},
       {0.5, 1, 2}},
      // Infectiousness and node actions between a layer scaled by 1e300: the
      // residues they and the plain rates leave must not become rates.
      {"graded with infectiousness and node actions, layer scaled by 1e300",
       4,
       {2, 1},
       {{0, 0, 0, 0.01}, {0, 0, 1, 0}, {0, 0, 0, 0.5}, {0.3, 0, 0, 0}},
       {s_to(1, 0.4, 4), s_to(1, 0.1, 4)},
       {0.25, 0.3, 1.1},
       false,
       {infectiousness_at(2, 0, 1, 0.45), node_at(3, 20, 0.7, 0.3), scale_at(5, 0, 1e300), scale_at(5.5, 0, 1),
        infectiousness_at(6, 1, 2, 0.9), node_at(6, 40, 3, 0.1), scale_at(7, 1, 1e300),
        infectiousness_at(7, 0, 2, 0.2), node_at(7, 41, 0.2, 1.3), scale_at(7.5, 1, 1)},
       {{0, 0.1, 0.7, 0}, {0, 0.6, 0.2, 0}},
       {0, 0.3, 1, 1.7}},
  };
  uint64_t seed = 11;
  for (const Case& c : cases) replay_case(c, seed++);
}

// Fragile rates beside sojourns that are not exponential: the exact path
// rescales only the induced clock of a neighbour, whichever of its two
// clocks the heap holds, and the deadline stays where its entry put it.
TEST(ExactRatesReplay, ExtremeRatiosWithDeadlines) {
  auto law = [](uint64_t M, uint64_t c, Duration d) {
    std::vector<Duration> laws(M);
    laws[c] = d;
    return laws;
  };
  const std::vector<Case> cases = {
      // I (1) stays a gamma time of mean 2e-17, then recovers; infection at
      // 1e17 beside a vaccination and waning of 1.
      {"gamma infectious period 2e-17, infection 1e17 beside nodal 1",
       3,
       {1},
       sirs(0, 1, 1, 1),
       {s_to(1, 1e17)},
       {},
       false,
       {},
       {},
       {},
       law(3, 1, {DurationForm::gamma, 2, 1e-17})},
      // S (0) itself has a fixed sojourn of 0.3 (then R), and infection
      // rates of 0.1 to 1e5 on weights 0.1/0.7/1e4 (fragile beside a zero
      // rate), so that the heap holds either clock of the nodes an infection
      // rescales.
      {"fixed sojourn of the susceptible, weights 0.1/0.7/1e4",
       3,
       {1},
       {{0, 0, 1}, {0, 0, 1}, {0.5, 0, 0}},
       {s_to(1, 1)},
       {0.1, 0.7, 1e4},
       true,
       {},
       {},
       {},
       law(3, 0, {DurationForm::fixed, 0.3, 0})},
      // Layers scaled by 1e300 for a while, the infected with a Weibull
      // period: the schedule's rescale takes the induced clock too.
      {"Weibull infectious period, layers scaled by 1e300",
       3,
       {1, 1},
       sirs(0, 1, 0.3, 0.01),
       {s_to(1, 0.4), s_to(1, 0.1)},
       {0.25, 0.3, 0.45, 1.1, 2.25},
       false,
       {scale_at(5, 0, 1e300), scale_at(5.5, 0, 1), scale_at(8, 1, 1e300), scale_at(8.25, 1, 1)},
       {},
       {},
       law(3, 1, {DurationForm::weibull, 1.5, 2})},
  };
  uint64_t seed = 41;
  for (const Case& c : cases) replay_case(c, seed++);
}

// A neighbour whose rate falls from near the largest double to 0.1 at the
// time of its own clock: the rescale's ratio overflows (4e308) and the wait
// it multiplies is 0. Pairs X -> S of a directed layer: X (3) becomes I at
// 1e9, I recovers at 4e307 and infects S at 4e307, S is vaccinated at 0.1.
TEST(ExactRatesReplay, RescaleWhoseRatioOverflows) {
  Case c{"ratio beyond the doubles", 4, {1}, {}, {}, {}, true, {}};
  c.nodal = {{0, 0, 0.1, 0}, {0, 0, 4e307, 0}, {0, 0, 0, 0}, {0, 1e9, 0, 0}};
  c.edged = {{{0, 4e307, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}};
  TestModel m;
  ModelShape s;
  s.node_begin = kNodeBegin;
  s.node_end = kNodeBegin + 200;
  s.status_begin = kStatusBegin;
  s.comp_num = 4;
  s.directed = true;
  ModelBuilder b(s);
  b.nodal = c.nodal;
  b.edged = c.edged;
  b.set_inducer(0, kStatusBegin + 1);
  std::vector<std::vector<TestEdge>> stored(1);
  for (uint32_t i = 0; i < 100; ++i) {
    const uint32_t a = kNodeBegin + 2 * i, j = a + 1;
    b.set_status(a, kStatusBegin + 3);
    b.edge(0, a, j);
    stored[0].push_back({a, j, 1.0});
  }
  finish_model(b, m);
  m.sim.max_time = 1e9;
  m.sim.max_events = 1000000;
  m.sim.sim_rounds = 1;
  Replay replay(m, stored);
  const RoundEnd end = run_replayed(m, replay, 3);
  EXPECT_EQ(replay.failures, 0u) << replay.first_failure;
  // Every node ends in R: each X becomes I and recovers, each S is
  // infected (and recovers) or vaccinated.
  EXPECT_GE(replay.events, 300u);
  EXPECT_EQ(end.time, TIME_NEVER) << "the round must end when no clock is left";
  for (uint32_t v = kNodeBegin; v < kNodeBegin + 200; ++v)
    EXPECT_EQ(replay.compartment(v), kStatusBegin + 2) << "node " << v;
}

// Stars of three infected leaves around a recovered hub, along directed
// edges of weights 0.1, 0.7 and 1e3 in every order: the leaves die
// (I -> D at 1), the hub wanes to S (at 0.01) and would be infected at 1e12
// per unit of weight. Once every leaf is dead the hub's weight is truly 0,
// but subtracted in floating point it keeps a residue of about 1e-13 or
// none, in one sign or the other, which the rate 1e12 makes a rate of 0.1: a
// hub infected by nobody. S 0, I 1, R 2, D 3.
TEST(ExactRatesReplay, NoInfectionFromAWeightResidue) {
  const uint32_t stars = 240;
  ModelShape s;
  s.node_begin = kNodeBegin;
  s.node_end = kNodeBegin + 4 * stars;
  s.status_begin = kStatusBegin;
  s.comp_num = 4;
  s.weighted = true;
  s.directed = true;
  ModelBuilder b(s);
  b.nodal_rate(kStatusBegin + 1, kStatusBegin + 3, 1).nodal_rate(kStatusBegin + 2, kStatusBegin, 0.01);
  b.edged_rate(0, kStatusBegin, kStatusBegin + 1, 1e12).set_inducer(0, kStatusBegin + 1);
  std::vector<std::vector<TestEdge>> stored(1);
  const double orders[6][3] = {{0.1, 0.7, 1e3}, {0.1, 1e3, 0.7}, {0.7, 0.1, 1e3},
                               {0.7, 1e3, 0.1}, {1e3, 0.1, 0.7}, {1e3, 0.7, 0.1}};
  for (uint32_t i = 0; i < stars; ++i) {
    const uint32_t hub = kNodeBegin + 4 * i;
    b.set_status(hub, kStatusBegin + 2);
    for (uint32_t l = 1; l <= 3; ++l) {
      b.set_status(hub + l, kStatusBegin + 1);
      b.edge(0, hub + l, hub, orders[i % 6][l - 1]);
      stored[0].push_back({hub + l, hub, orders[i % 6][l - 1]});
    }
  }
  TestModel m;
  finish_model(b, m);
  m.sim.max_time = 2000;
  m.sim.max_events = 1000000;
  m.sim.sim_rounds = 1;
  Replay replay(m, stored);
  run_replayed(m, replay, 5);
  EXPECT_EQ(replay.from_nowhere, 0u) << replay.first_failure;
  EXPECT_EQ(replay.failures, 0u) << replay.first_failure;
  // Not vacuous: nearly every hub waned after its leaves had died, and is
  // still susceptible.
  uint32_t susceptible = 0;
  for (uint32_t i = 0; i < stars; ++i) susceptible += replay.compartment(kNodeBegin + 4 * i) == kStatusBegin;
  EXPECT_GT(susceptible, stars * 9 / 10);
}

// A layer with a negative weight keeps its arithmetic: a summed weight of
// 0.1 from edges of weights 1 and -0.9 is a true sum, not a residue, though
// it lies under half the smallest weight. Stars of two leaves (S 0 -> I 1
// at 100, I -> R 2 at 50) around a hub in X (3), infected at 5 per unit of
// weight, whose self-event at 1e4 gives it its rate from its weights again
// and again; the range of these rates, and a rate that can be 0, make
// them fragile.
TEST(ExactRatesReplay, NoSnapOnALayerWithNegativeWeights) {
  const uint32_t stars = 30;
  const uint64_t S = kStatusBegin, I = S + 1, R = S + 2, X = S + 3;
  ModelShape s;
  s.node_begin = kNodeBegin;
  s.node_end = kNodeBegin + 3 * stars;
  s.status_begin = kStatusBegin;
  s.comp_num = 4;
  s.weighted = true;
  s.directed = true;
  ModelBuilder b(s);
  b.nodal_rate(S, I, 100).nodal_rate(I, R, 50).nodal_rate(X, X, 1e4).edged_rate(0, X, I, 5).set_inducer(0, I);
  std::vector<std::vector<TestEdge>> stored(1);
  for (uint32_t i = 0; i < stars; ++i) {
    const uint32_t hub = kNodeBegin + 3 * i;
    b.set_status(hub, X);
    const double weights[2] = {1, -0.9};
    for (uint32_t l = 1; l <= 2; ++l) {
      b.edge(0, hub + l, hub, weights[l - 1]);
      stored[0].push_back({hub + l, hub, weights[l - 1]});
    }
  }
  TestModel m;
  finish_model(b, m);
  m.sim.max_time = 0.2;
  m.sim.max_events = 1000000;
  m.sim.sim_rounds = 1;
  Replay replay(m, stored);
  run_replayed(m, replay, 6);
  EXPECT_EQ(replay.failures, 0u) << replay.first_failure;
  EXPECT_GT(replay.events, 10000u);
}

// SIR pairs X -> S of a directed layer at extreme ratios, against their
// chain solved by hand. X (3) becomes I at 1e9; then I recovers at 1e17 and
// infects its S at 1e17, a fair race, while S is vaccinated (-> R) at 1.
// S is still susceptible at time t when it was not vaccinated before t and
// its X lost the race: e^-t / 2 per pair (the race takes about 1e-9 and
// the chances of S's own rate of 1 in it are 1e-17). An S whose neighbour
// came and went must keep its rate of 1, or it stays susceptible for ever.
TEST(ExactRatesReplay, ChainOfAFragileModel) {
  const uint32_t pairs = 10;
  const uint64_t rounds = 4000;
  const int intervals = 4;
  const double max_time = 2;
  ModelShape s;
  s.node_begin = kNodeBegin;
  s.node_end = kNodeBegin + 2 * pairs;
  s.status_begin = kStatusBegin;
  s.comp_num = 4;
  s.directed = true;
  ModelBuilder b(s);
  const uint64_t S = kStatusBegin, I = S + 1, R = S + 2, X = S + 3;
  b.nodal_rate(S, R, 1)
      .nodal_rate(I, R, 1e17)
      .nodal_rate(X, I, 1e9)
      .edged_rate(0, S, I, 1e17)
      .set_inducer(0, I);
  for (uint32_t i = 0; i < pairs; ++i) {
    b.set_status(kNodeBegin + 2 * i, X);
    b.edge(0, kNodeBegin + 2 * i, kNodeBegin + 2 * i + 1);
  }
  TestModel m;
  finish_model(b, m);
  ScratchPath path;
  m.sim.out_file = path.path();
  m.sim.max_time = max_time;
  m.sim.max_events = 1000000;
  m.sim.sim_rounds = rounds;
  m.sim.interval_num = intervals;
  m.sim.random_seed = 909;
  ThreadOptions threads;
  threads.threads = 4;
  int result = -1;
  capture_stdout([&] { result = run_simulation(m.graph, m.trans, m.status, m.sim, threads); });
  ASSERT_EQ(result, 0);
  std::istringstream table(read_file(path.path()));
  std::string line;
  std::getline(table, line);  // the header
  for (int j = 1; j <= intervals; ++j) {
    ASSERT_TRUE(std::getline(table, line));
    std::istringstream row(line);
    double t, mean_s;
    row >> t >> mean_s;
    const double p = std::exp(-t) / 2;
    const double se = std::sqrt(pairs * p * (1 - p) / static_cast<double>(rounds));
    EXPECT_NEAR(mean_s, pairs * p, 4.5 * se + 1e-6) << "time " << t;
  }
}

}  // namespace
