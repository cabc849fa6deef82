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

// The upper tail of the chi-square distribution of `df` degrees of
// freedom beyond x: the regularized upper incomplete gamma Q(df / 2, x / 2),
// by its series below a + 1 and its continued fraction above.
double chi_square_tail(double x, int df) {
  const double a = df / 2.0, z = x / 2.0;
  if (z <= 0) return 1;
  const double log_front = -z + a * std::log(z) - std::lgamma(a);
  if (z < a + 1) {
    double term = 1 / a, sum = term;
    for (int n = 1; n < 1000 && std::fabs(term) > 1e-16 * std::fabs(sum); ++n) sum += term *= z / (a + n);
    return 1 - sum * std::exp(log_front);
  }
  // Lentz's method for the continued fraction of Q.
  double b = z + 1 - a, c = 1e300, d = 1 / b, h = d;
  for (int i = 1; i < 1000; ++i) {
    const double an = -i * (i - a);
    b += 2;
    d = an * d + b;
    if (std::fabs(d) < 1e-300) d = 1e-300;
    c = b + an / c;
    if (std::fabs(c) < 1e-300) c = 1e-300;
    d = 1 / d;
    const double step = d * c;
    h *= step;
    if (std::fabs(step - 1) < 1e-15) break;
  }
  return std::exp(log_front) * h;
}

TEST(ChiSquareTail, KnownQuantiles) {
  // The tables' 0.05 and 1e-4 points.
  EXPECT_NEAR(chi_square_tail(3.841459, 1), 0.05, 1e-6);
  EXPECT_NEAR(chi_square_tail(18.307038, 10), 0.05, 1e-6);
  EXPECT_NEAR(chi_square_tail(26.1245, 8), 1e-3, 1e-6);
  EXPECT_NEAR(chi_square_tail(2.0, 2), std::exp(-1.0), 1e-12);
}

// Counts the infector of every event a receiver is given, drawn as the
// event log draws it.
class InfectorTally final : public EventReceiver {
 public:
  explicit InfectorTally(uint64_t seed) { rng_seed(rng_, seed, RNG_STREAM_INFECTOR); }
  void record(const SharedState& shared, const TransParam& rates, const Event& event, double, double,
              const NodeStatus& status) override {
    const Infector i = draw_infector(*shared.graph, rates, status, event, *shared.inducers, rng_);
    ++counts[{i.layer, i.node}];
  }
  std::map<std::pair<int64_t, int64_t>, uint64_t> counts;

 private:
  Rng rng_;
};

// A susceptible centre (node 1) and infectious leaves 2 .. 7 on three
// weighted layers of edge weights 1, 2 and 5, two infectious compartments
// of other infectiousness per layer, an infectivity per leaf and the
// centre's susceptibility; a nodal infection beside them. Nothing else can
// fire, so each round's one event is the centre's infection.
struct Star {
  struct Leaf {
    uint64_t layer;
    uint32_t node;
    double weight;
  };
  std::vector<Leaf> leaves = {{0, 2, 1}, {0, 3, 2}, {0, 4, 5}, {1, 5, 1},
                              {1, 6, 2}, {1, 3, 5}, {2, 7, 5}, {2, 2, 2}};
  std::vector<uint64_t> leaf_status = {0, 0, 1, 2, 1, 2, 1, 1};  // by node id
  std::vector<std::vector<double>> infect = {{0, 1, 0.5}, {0, 1, 1}, {0, 0.8, 0.2}};
  std::vector<double> edged = {0.6, 1.0, 0.4};
  std::vector<double> infectivity = {1, 1, 1, 1, 1.5, 1, 0.7, 2};
  double susceptibility = 1.3;
  double nodal = 0.5;

  ModelBuilder builder() const {
    ModelShape shape;
    shape.node_begin = 1;
    shape.node_end = 8;
    shape.comp_num = 3;
    shape.layer_num = 3;
    shape.weighted = true;
    ModelBuilder b(shape);
    for (const Leaf& l : leaves) b.edge(l.layer, 1, l.node, l.weight);
    for (uint64_t k = 0; k < 3; ++k) b.edged_rate(k, 0, 1, edged[k]).set_inducer(k, 1);
    b.nodal_rate(0, 1, nodal);
    for (uint32_t v = 2; v < 8; ++v) b.set_status(v, leaf_status[v]);
    b.infectiousness = infect;
    b.infectivity = infectivity;
    b.susceptibility.assign(8, 1.0);
    b.susceptibility[1] = susceptibility;
    return b;
  }
  // The rate of each clock that can fire the infection: (layer, node), the
  // nodal one as (-1, -1).
  std::map<std::pair<int64_t, int64_t>, double> rates(bool edge_weights) const {
    std::map<std::pair<int64_t, int64_t>, double> r{{{-1, -1}, nodal}};
    for (const Leaf& l : leaves)
      r[{static_cast<int64_t>(l.layer), l.node}] = edged[l.layer] * (edge_weights ? l.weight : 1.0) *
                                                   infect[l.layer][leaf_status[l.node]] * infectivity[l.node] *
                                                   susceptibility;
    return r;
  }
};

// The chi-square tail of the counts against rates in proportion to `rates`.
double fit(const std::map<std::pair<int64_t, int64_t>, uint64_t>& counts,
           const std::map<std::pair<int64_t, int64_t>, double>& rates, uint64_t n) {
  double total = 0, x = 0;
  for (const auto& [clock, rate] : rates) total += rate;
  for (const auto& [clock, rate] : rates) {
    const double expected = n * rate / total;
    const auto seen = counts.find(clock);
    const double o = seen == counts.end() ? 0.0 : static_cast<double>(seen->second);
    x += (o - expected) * (o - expected) / expected;
  }
  for (const auto& [clock, count] : counts)
    if (!rates.count(clock)) return 0;  // a clock that cannot fire
  return chi_square_tail(x, static_cast<int>(rates.size()) - 1);
}

TEST(Infector, StarCentreInfectedInProportionToEachClock) {
  const Star star;
  TestModel m;
  finish_model(star.builder(), m);
  m.sim.max_time = 100;
  m.sim.max_events = 1;
  m.sim.sim_rounds = 1;
  m.sim.show_inducer = SHOW_INFECTOR;
  SharedState s;
  shared_state_init(s, m.graph, m.trans, m.status, m.sim);
  RoundState r;
  round_state_init(r, s);
  rng_seed(r.rng, 2024, RNG_STREAM_SIMULATION);
  InfectorTally tally(2024);
  const uint64_t rounds = 100000;
  for (uint64_t i = 0; i < rounds; ++i) {
    round_state_reset(r, s);
    // The statuses the draw reads: the centre back to susceptible.
    m.status.status[1] = 0;
    EventSink sink;
    sink.receiver = &tally;
    sink.status = &m.status;
    sink.annotate = true;
    ProgressMeter meter;
    progress_init(meter, &r.event_count, 0);
    const RoundEnd end = run_round(s, r, sink, meter, nullptr);
    ASSERT_EQ(end.events, 1u);
    m.status.population[0] = 1;
    m.status.population[1] = 4;
  }
  uint64_t seen = 0;
  for (const auto& [clock, count] : tally.counts) seen += count;
  ASSERT_EQ(seen, rounds);
  const double p = fit(tally.counts, star.rates(true), rounds);
  EXPECT_GT(p, 1e-4);
  // A uniform draw over the clocks, or one that leaves the edge weights
  // out, is far from what the rounds show.
  std::map<std::pair<int64_t, int64_t>, double> uniform = star.rates(true);
  for (auto& [clock, rate] : uniform) rate = 1;
  EXPECT_LT(fit(tally.counts, uniform, rounds), 1e-4);
  EXPECT_LT(fit(tally.counts, star.rates(false), rounds), 1e-4);
}

// SIR (S 0, I 1, R 2) on two undirected layers over 3000 nodes (a ring and
// random chords, the chords weighted), five seeds, one long round: every
// infector was infectious, and linked to the node on its layer, when the
// event fired; recoveries are nodal; the infections form a tree of
// infected - seeds edges rooted in the seeds; the event lines are those of
// the log without the annotation.
TEST(Infector, SirEventLogReplayedEveryInfectorWasInfectious) {
  const uint32_t n = 3000;
  ModelShape shape;
  shape.node_end = n;
  shape.comp_num = 3;
  shape.layer_num = 2;
  shape.weighted = true;
  ModelBuilder b(shape);
  Rng g;
  rng_seed(g, 5, 1);
  std::set<std::pair<uint32_t, uint32_t>> links[2];
  for (uint32_t v = 0; v < n; ++v) {
    b.edge(0, v, (v + 1) % n, 1.0);
    links[0].insert({std::min(v, (v + 1) % n), std::max(v, (v + 1) % n)});
  }
  for (uint32_t i = 0; i < 2 * n; ++i) {
    const uint32_t u = static_cast<uint32_t>(rng_below(g, n)), v = static_cast<uint32_t>(rng_below(g, n));
    if (u == v) continue;
    b.edge(1, u, v, 0.5 + rng_uniform(g));
    links[1].insert({std::min(u, v), std::max(u, v)});
  }
  b.edged_rate(0, 0, 1, 0.9)
      .edged_rate(1, 0, 1, 0.35)
      .nodal_rate(1, 2, 1.0)
      .set_inducer(0, 1)
      .set_inducer(1, 1);
  const std::vector<uint32_t> seeds = {0, 700, 1400, 2100, 2800};
  for (uint32_t v : seeds) b.set_status(v, 1);
  std::string logs[2];
  for (int annotated = 0; annotated < 2; ++annotated) {
    TestModel m;
    finish_model(b, m);
    ScratchPath out;
    m.sim.out_file = out.path();
    m.sim.max_time = 1e9;
    m.sim.max_events = 100000000;
    m.sim.sim_rounds = 1;
    m.sim.random_seed = 31;
    m.sim.show_inducer = annotated ? SHOW_INFECTOR : 0;
    int result = 0;
    capture_stdout([&] { result = run_simulation(m.graph, m.trans, m.status, m.sim); });
    ASSERT_EQ(result, 0);
    logs[annotated] = read_file(out.path());
  }
  std::vector<uint64_t> status(n, 0);
  std::vector<int64_t> parent(n, -2);
  for (uint32_t v : seeds) status[v] = 1, parent[v] = -1;
  const std::vector<std::string> plain = split_lines(logs[0]), lines = split_lines(logs[1]);
  ASSERT_EQ(plain.size(), lines.size());
  ASSERT_GT(lines.size(), 4000u);  // a large outbreak
  uint64_t edges = 0, infected = seeds.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    const size_t cut = lines[i].rfind(" [");
    ASSERT_EQ(lines[i].substr(0, cut), plain[i]);
    const std::vector<std::string> w = words(lines[i]);
    const uint32_t node = static_cast<uint32_t>(std::stoul(w[2]));
    const uint64_t from = std::stoull(w[3]), to = std::stoull(w[4]);
    int64_t j = -1, k = -1;
    ASSERT_EQ(std::sscanf(w.back().c_str(), "[%ld],[%ld]", &j, &k), 2) << lines[i];
    ASSERT_EQ(status[node], from) << lines[i];
    if (from == 0) {
      ASSERT_TRUE(j >= 0 && (k == 0 || k == 1)) << lines[i];
      ASSERT_EQ(status[j], 1u) << "infector not infectious: " << lines[i];
      ASSERT_TRUE(links[k].count({std::min<uint32_t>(node, j), std::max<uint32_t>(node, j)})) << lines[i];
      parent[node] = j;
      ++edges;
      ++infected;
    } else {
      ASSERT_EQ(j, -1) << lines[i];
      ASSERT_EQ(k, -1) << lines[i];
    }
    status[node] = to;
  }
  EXPECT_EQ(edges, infected - seeds.size());
  // Every infected node leads back to a seed: the edges form a tree.
  for (uint32_t v = 0; v < n; ++v) {
    int64_t at = v;
    for (uint64_t steps = 0; at >= 0 && parent[at] >= 0 && steps <= n; ++steps) at = parent[at];
    if (parent[v] != -2) {
      EXPECT_EQ(parent[at], -1) << v;
    }
  }
}

}  // namespace
