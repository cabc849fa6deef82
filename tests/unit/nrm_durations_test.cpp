// The engine with [DURATION] against theory that holds whatever the engine:
// the sojourns of isolated nodes, the chain of two nodes, a star whose
// centre is induced while its deadline runs, percolation on random
// networks, and a replay of the events against the drawn deadlines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "console.h"
#include "duration_laws.h"
#include "durations.h"
#include "nrm.h"
#include "nrm_engine.h"
#include "nrm_test_model.h"
#include "rng.h"
#include "test_support.h"

namespace {

struct Recorded {
  double time;
  uint32_t node;
  uint64_t from, to;
  double total;
};

class KeepEvents final : public EventReceiver {
 public:
  std::vector<Recorded> events;
  void record(const SharedState&, const TransParam&, const Event& ev, double t, double total,
              const NodeStatus&) override {
    events.push_back({t, ev.node, ev.from, ev.to, total});
  }
};

// One round of the model, its events kept with their exact times; the
// statuses after it are left in m.status.
std::vector<Recorded> run_one_round(TestModel& m, uint64_t seed) {
  KeepEvents keep;
  capture_stdout([&] {
    SharedState shared;
    shared_state_init(shared, m.graph, m.trans, m.status, m.sim);
    RoundState round;
    round_state_adopt(round, shared);
    round_state_init(round, shared);
    rng_seed(round.rng, seed, RNG_STREAM_SIMULATION);
    EventSink sink;
    sink.receiver = &keep;
    sink.status = &m.status;
    ProgressMeter meter;
    progress_init(meter, &round.event_count, clock_seconds());
    run_round(shared, round, sink, meter, nullptr);
    round_state_store_status(round, shared, m.status);
  });
  return keep.events;
}

std::vector<Duration> laws(uint64_t comp_num, uint64_t c, const Duration& law) {
  std::vector<Duration> d(comp_num);
  d[c] = law;
  return d;
}

void limits(TestModel& m) {
  m.sim.max_time = 1e9;
  m.sim.max_events = 100000000;
  m.sim.sim_rounds = 1;
}

// Isolated nodes in A (0) with a law, ending in B (1) or C (2) by the split
// 1 : 3: every node leaves once, at its sojourn, which follows the law.
TEST(Durations, IsolatedNodesStayForTheLawAndTakeTheSplit) {
  const std::vector<Duration> cases = {
      {DurationForm::gamma, 4, 0.75},  {DurationForm::gamma, 0.5, 2}, {DurationForm::lognormal, 1.2, 0.4},
      {DurationForm::weibull, 1.5, 2}, {DurationForm::fixed, 3, 0},   {DurationForm::uniform, 1, 4},
  };
  const uint32_t n = 100000;
  for (const Duration& law : cases) {
    SCOPED_TRACE(duration_form_name(law.form));
    ModelShape s;
    s.node_end = n;
    s.comp_num = 3;
    ModelBuilder b(s);
    b.nodal_rate(0, 1, 0.5).nodal_rate(0, 2, 1.5);
    TestModel m;
    finish_model(b, m);
    m.trans.duration = laws(3, 0, law);
    limits(m);
    const std::vector<Recorded> events = run_one_round(m, 17);
    ASSERT_EQ(events.size(), n);
    std::vector<double> sojourn;
    std::vector<bool> seen(n, false);
    uint64_t to_c = 0;
    for (const Recorded& e : events) {
      ASSERT_FALSE(seen[e.node]);
      seen[e.node] = true;
      ASSERT_EQ(e.from, 0u);
      ASSERT_NE(e.to, 0u);
      to_c += e.to == 2;
      // No induced clock runs: the total rate is zero throughout.
      ASSERT_EQ(e.total, 0);
      sojourn.push_back(e.time);
    }
    EXPECT_NEAR(to_c / double(n), 0.75, 5 * std::sqrt(0.75 * 0.25 / n));
    double mean = 0, variance = 0;
    sample_moments(sojourn, &mean, &variance);
    const double sd = std::sqrt(duration_variance(law));
    EXPECT_NEAR(mean, duration_mean(law), 5 * sd / std::sqrt(double(n)) + 1e-12);
    EXPECT_NEAR(std::sqrt(variance), sd, 0.02 * sd + 1e-12);
    if (law.form == DurationForm::fixed)
      for (double t : sojourn) ASSERT_EQ(t, law.a);
    else
      EXPECT_LT(ks_statistic(sojourn, [&](double x) { return law_cdf(law, x); }), KS_BOUND);
  }
}

// Pairs: node 2i infectious (I = 1) for a fixed tau, node 2i + 1
// susceptible, infected at rate beta while its partner is infectious, with
// probability 1 - exp(-beta tau).
TEST(Durations, ChainOfTwoNodesInfectsWithTheProbabilityOfTheFixedPeriod) {
  const uint32_t pairs = 100000;
  const double beta = 0.7, tau = 1.3;
  ModelShape s;
  s.node_end = 2 * pairs;
  s.comp_num = 3;
  ModelBuilder b(s);
  b.nodal_rate(1, 2, 1).edged_rate(0, 0, 1, beta).set_inducer(0, 1);
  for (uint32_t i = 0; i < pairs; ++i) b.edge(0, 2 * i, 2 * i + 1).set_status(2 * i, 1);
  TestModel m;
  finish_model(b, m);
  m.trans.duration = laws(3, 1, {DurationForm::fixed, tau, 0});
  limits(m);
  run_one_round(m, 3);
  uint64_t infected = 0;
  for (uint32_t i = 0; i < pairs; ++i) {
    ASSERT_EQ(m.status.status[2 * i], 2u);
    infected += m.status.status[2 * i + 1] != 0;
  }
  const double p = 1 - std::exp(-beta * tau);
  EXPECT_NEAR(infected / double(pairs), p, 4 * std::sqrt(p * (1 - p) / pairs));
}

// Stars: the centre in A (0) for a fixed tau, then B (1); meanwhile its
// three leaves in I (3) each induce A -> C (2) at rate beta until they
// recover at rate gamma. The centre ends in C with probability 1 - q^3, q =
// E exp(-beta min(T, tau)) for T exponential of rate gamma. A deadline drawn
// again whenever a leaf recovers lets the centre wait longer.
TEST(Durations, DeadlineKeepsItsTimeWhileTheNeighboursChange) {
  const uint32_t stars = 40000, leaves = 3;
  const double beta = 1, gamma = 1, tau = 1;
  ModelShape s;
  s.node_end = stars * (leaves + 1);
  s.comp_num = 5;
  ModelBuilder b(s);
  b.nodal_rate(0, 1, 1).nodal_rate(3, 4, gamma).edged_rate(0, 0, 2, beta).set_inducer(0, 3);
  for (uint32_t i = 0; i < stars; ++i) {
    const uint32_t centre = i * (leaves + 1);
    for (uint32_t j = 1; j <= leaves; ++j) b.edge(0, centre, centre + j).set_status(centre + j, 3);
  }
  TestModel m;
  finish_model(b, m);
  m.trans.duration = laws(5, 0, {DurationForm::fixed, tau, 0});
  limits(m);
  run_one_round(m, 8);
  uint64_t induced = 0;
  for (uint32_t i = 0; i < stars; ++i) induced += m.status.status[i * (leaves + 1)] == 2;
  const double q =
      gamma / (beta + gamma) * -std::expm1(-(beta + gamma) * tau) + std::exp(-(beta + gamma) * tau);
  const double p = 1 - std::pow(q, leaves);
  EXPECT_NEAR(induced / double(stars), p, 4 * std::sqrt(p * (1 - p) / stars));
}

// An Erdos–Renyi network of n nodes and mean degree k: n k / 2 edges
// between uniform ends.
void random_edges(ModelBuilder& b, uint32_t n, double k, uint64_t seed) {
  Rng rng;
  rng_seed(rng, seed, 5);
  const uint64_t m = static_cast<uint64_t>(n * k / 2);
  for (uint64_t i = 0; i < m; ++i)
    b.edge(0, static_cast<uint32_t>(rng_below(rng, n)), static_cast<uint32_t>(rng_below(rng, n)));
}

// The attack rate of percolation on a Poisson network: a = 1 - s with
// s = exp(-k T a).
double percolation_attack(double k, double T) {
  double a = 1;
  for (int i = 0; i < 10000; ++i) a = 1 - std::exp(-k * T * a);
  return a;
}

// SIR on ER networks: the mean attack rate of the rounds that take off
// against percolation at the marginal transmissibility of the period.
TEST(Durations, AttackRateOnRandomNetworksFollowsPercolation) {
  struct Case {
    const char* what;
    Duration law;
    double transmissibility;  // for beta
  };
  const double beta = 0.25, k = 10;
  const Duration gamma_law{DurationForm::gamma, 4, 0.25};
  const std::vector<Case> cases = {
      {"fixed", {DurationForm::fixed, 0.8, 0}, -std::expm1(-beta * 0.8)},
      {"gamma", gamma_law, 1 - std::pow(1 + beta * gamma_law.b, -gamma_law.a)},
      // The same mean as the gamma, exponential: beta / (beta + 1).
      {"exponential", {}, beta / (beta + 1)},
  };
  const uint32_t n = 100000;
  const int rounds = 12;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<double> attack;
    for (int r = 0; r < rounds; ++r) {
      ModelShape s;
      s.node_end = n;
      s.comp_num = 3;
      ModelBuilder b(s);
      b.nodal_rate(1, 2, 1).edged_rate(0, 0, 1, beta).set_inducer(0, 1);
      random_edges(b, n, k, 100 + r);
      for (uint32_t v = 0; v < 20; ++v) b.set_status(v * 4999, 1);
      TestModel m;
      finish_model(b, m);
      if (c.law.form != DurationForm::exponential) m.trans.duration = laws(3, 1, c.law);
      limits(m);
      run_one_round(m, 40 + r);
      uint64_t removed = 0;
      for (uint32_t v = 0; v < n; ++v) {
        ASSERT_NE(m.status.status[v], 1u);
        removed += m.status.status[v] == 2;
      }
      if (removed > n / 10) attack.push_back(removed / double(n));
    }
    ASSERT_GE(attack.size(), rounds - 2u);
    double mean = 0, variance = 0;
    sample_moments(attack, &mean, &variance);
    const double se = std::sqrt(variance / attack.size());
    const double expected = percolation_attack(k, c.transmissibility);
    // The finite network adds a bias of order 1 / n besides the rounds' error.
    EXPECT_NEAR(mean, expected, 4 * se + 2e-3) << "se " << se;
    printf("[ %s ] attack %.5f (se %.5f, %zu rounds took off), percolation %.5f\n", c.what, mean, se,
           attack.size(), expected);
  }
}

// The events of an SEIR-like model with induced exits from compartments
// with a law, replayed: every exit by the split comes exactly at the entry
// time plus the law's fixed duration, every induced exit before it, the
// total rate is the sum of the induced rates, and the populations and final
// statuses agree. S (0) -> E (1) by I, E fixed 2 -> I or R (split 1 : 1),
// E -> R induced by I as well; I (2) fixed 1.5 -> R (3); R -> S at rate 0.3.
TEST(Durations, EventLogReplayAgainstTheDeadlines) {
  const uint32_t n = 3000;
  const double tau_e = 2, tau_i = 1.5;
  ModelShape s;
  s.node_end = n;
  s.comp_num = 4;
  ModelBuilder b(s);
  b.nodal_rate(1, 2, 1).nodal_rate(1, 3, 1).nodal_rate(2, 3, 1).nodal_rate(3, 0, 0.3);
  b.edged_rate(0, 0, 1, 0.4).edged_rate(0, 1, 3, 0.2).set_inducer(0, 2);
  random_edges(b, n, 6, 9);
  std::vector<uint64_t> x(n, 0);
  for (uint32_t v = 0; v < n; v += 50) {
    b.set_status(v, 2);
    x[v] = 2;
  }
  TestModel m;
  finish_model(b, m);
  std::vector<Duration> d(4);
  d[1] = {DurationForm::fixed, tau_e, 0};
  d[2] = {DurationForm::fixed, tau_i, 0};
  m.trans.duration = d;
  limits(m);
  m.sim.max_events = 60000;
  std::vector<std::vector<uint32_t>> neighbours(n);
  for (const TestEdge& e : b.edges[0]) {
    neighbours[e.src].push_back(e.dst);
    neighbours[e.dst].push_back(e.src);
  }
  const std::vector<Recorded> events = run_one_round(m, 21);
  ASSERT_EQ(events.size(), 60000u);
  std::vector<double> entry(n, 0);
  auto infected_around = [&](uint32_t v) {
    double w = 0;
    for (uint32_t u : neighbours[v]) w += x[u] == 2;
    return w;
  };
  uint64_t split_exits = 0, induced_exits = 0;
  double last = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    const Recorded& e = events[i];
    ASSERT_GE(e.time, last) << i;
    last = e.time;
    ASSERT_EQ(e.from, x[e.node]) << i;
    // The total before the event: the induced rates and R's nodal rate.
    if (i % 97 == 0) {
      double total = 0;
      for (uint32_t v = 0; v < n; ++v) {
        if (x[v] == 0) total += 0.4 * infected_around(v);
        if (x[v] == 1) total += 0.2 * infected_around(v);
        if (x[v] == 3) total += 0.3;
      }
      ASSERT_NEAR(e.total, total, 1e-9 * std::max(1.0, total)) << i;
    }
    const double deadline = e.from == 1 ? entry[e.node] + tau_e : entry[e.node] + tau_i;
    if (e.from == 2) {
      ASSERT_EQ(e.to, 3u) << i;
      ASSERT_EQ(e.time, deadline) << i;
    } else if (e.from == 1 && e.time == deadline) {
      ASSERT_TRUE(e.to == 2 || e.to == 3) << i;
      ++split_exits;
    } else if (e.from == 1) {
      // Induced before the deadline, by an infectious neighbour.
      ASSERT_LT(e.time, deadline) << i;
      ASSERT_EQ(e.to, 3u) << i;
      ASSERT_GT(infected_around(e.node), 0) << i;
      ++induced_exits;
    } else if (e.from == 0) {
      ASSERT_EQ(e.to, 1u) << i;
      ASSERT_GT(infected_around(e.node), 0) << i;
    } else {
      ASSERT_EQ(e.to, 0u) << i;
    }
    x[e.node] = e.to;
    entry[e.node] = e.time;
  }
  EXPECT_GT(split_exits, 1000u);
  EXPECT_GT(induced_exits, 100u);
  for (uint32_t v = 0; v < n; ++v) EXPECT_EQ(m.status.status[v], x[v]);
}

// The schedule: a duration action gives the nodes entering afterwards the
// new law and leaves those already in the compartment their deadline; a
// nodal action on the compartment changes its split. Isolated nodes: 100 in
// A (1) from the start with fixed 1.5, then at time 1 A's law becomes fixed 4
// and its split all to C (3); at time 2, 50 nodes of S (0) move into A.
TEST(Durations, ScheduleChangesTheLawOfLaterEntrantsAndTheSplit) {
  ModelShape s;
  s.node_end = 200;
  s.comp_num = 4;
  ModelBuilder b(s);
  b.nodal_rate(1, 2, 1);
  for (uint32_t v = 0; v < 100; ++v) b.set_status(v, 1);
  TestModel m;
  finish_model(b, m);
  m.trans.duration = laws(4, 1, {DurationForm::fixed, 1.5, 0});
  limits(m);
  ScheduleAction law;
  law.time = 1;
  law.kind = ActionKind::duration;
  law.from = law.to = 1;
  law.sojourn = {DurationForm::fixed, 4, 0};
  ScheduleAction to_c;
  to_c.time = 1;
  to_c.kind = ActionKind::nodal;
  to_c.from = 1;
  to_c.to = 3;
  to_c.value = 2;
  ScheduleAction to_b = to_c;
  to_b.to = 2;
  to_b.value = 0;
  ScheduleAction move;
  move.time = 2;
  move.kind = ActionKind::move;
  move.count = 50;
  move.from = 0;
  move.to = 1;
  m.sim.schedule = {law, to_c, to_b, move};
  const std::vector<Recorded> events = run_one_round(m, 4);
  ASSERT_EQ(events.size(), 200u);  // 50 moves and 150 exits
  uint64_t exits_early = 0, exits_late = 0;
  for (const Recorded& e : events) {
    if (e.from == 0) continue;  // the moves
    ASSERT_EQ(e.from, 1u);
    // Those in A before the action keep fixed 1.5 but take the new split.
    if (e.time == 1.5) {
      ++exits_early;
      EXPECT_EQ(e.to, 3u);
    } else {
      ASSERT_EQ(e.time, 6.0);
      ++exits_late;
      EXPECT_EQ(e.to, 3u);
    }
  }
  EXPECT_EQ(exits_early, 100u);
  EXPECT_EQ(exits_late, 50u);
}

}  // namespace
