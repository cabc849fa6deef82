// The cost of scheduled actions: an SIS on an Erdos-Renyi network (default
// 100,000 nodes, mean degree 10) run in-process, rounds without a schedule
// against rounds with ten actions, alternating, then the time of single
// actions of every kind applied to a round in its endemic state.
//
//   schedule_bench [NODES] [REPEATS]
//
// Events per second are the round's events over the CPU time of the thread
// that runs it, the actions included (on a shared machine the wall clock
// also counts the time other programs hold the core); the ratio of the
// medians is the figure to watch (1 means the actions cost nothing
// measurable).
#include <time.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "console.h"
#include "nrm.h"
#include "nrm_engine.h"
#include "rng.h"

namespace {

constexpr double kMaxTime = 40;

struct Model {
  Graph graph;
  TransParam trans;
  NodeStatus status;
  SimParam sim;
};

RateMatrix rates(uint64_t M, const std::vector<double>& entries) {
  RateMatrix m;
  m.init(0, M);
  for (uint64_t a = 0; a < M; ++a) {
    m.alloc_row(a);
    double total = 0;
    for (uint64_t b = 0; b < M; ++b) {
      m[a][b] = entries[a * M + b];
      total += m[a][b];
    }
    m[a][M] = total;
  }
  return m;
}

// SIS: S -> I at 0.2 per infected neighbour, I -> S at 1; 1 % infected.
void build_model(Model& m, uint32_t n, double mean_degree, uint64_t seed) {
  Graph& g = m.graph;
  g.node_begin = 0;
  g.node_end = n;
  g.node_num = n;
  g.layer_num = 1;
  const uint64_t pairs = static_cast<uint64_t>(n * mean_degree / 2);
  Rng rng;
  rng_seed(rng, seed, 11);
  g.edges.resize(1);
  g.edges[0] = alloc_array<Edge>(2 * pairs);
  uint64_t stored = 0;
  for (uint64_t j = 0; j < pairs; ++j) {
    const uint32_t a = static_cast<uint32_t>(rng_below(rng, n)), b = static_cast<uint32_t>(rng_below(rng, n));
    if (a == b) continue;
    g.edges[0][stored++] = {a, b};
    g.edges[0][stored++] = {b, a};
  }
  g.edge_num = {stored};

  TransParam& t = m.trans;
  t.comp_num = 2;
  t.layer_num = 1;
  t.status_begin = 0;
  t.nodal = rates(2, {0, 0, 1, 0});
  t.edged.push_back(rates(2, {0, 0.2, 0, 0}));
  t.inducer = {1};

  NodeStatus& st = m.status;
  st.comp_num = 2;
  st.node_begin = 0;
  st.node_end = n;
  st.status = alloc_zeroed<uint64_t>(n);
  st.population = alloc_zeroed<uint32_t>(2);
  for (uint32_t v = 0; v < n; ++v) {
    st.status[v] = v % 100 == 0 ? 1 : 0;
    ++st.population[st.status[v]];
  }
  m.sim.max_time = kMaxTime;
  m.sim.max_events = std::numeric_limits<uint64_t>::max();
  m.sim.sim_rounds = 2;
  m.sim.interval_num = 100;
}

ScheduleAction at(double time, ActionKind kind, uint64_t from, uint64_t to, double value, uint64_t count = 0) {
  return {.time = time, .kind = kind, .from = from, .to = to, .value = value, .count = count};
}

// Ten actions over the round, every kind twice or more, each undoing or
// redoing the one before so that the epidemic stays endemic.
std::vector<ScheduleAction> ten_actions() {
  return {at(4, ActionKind::nodal, 1, 0, 0.8),    at(8, ActionKind::edged, 0, 1, 0.25),
          at(12, ActionKind::scale, 0, 0, 0.5),   at(16, ActionKind::move, 0, 1, 0, 1000),
          at(20, ActionKind::scale, 0, 0, 1),     at(24, ActionKind::move, 1, 0, 0, 1000),
          at(28, ActionKind::nodal, 1, 0, 1),     at(32, ActionKind::edged, 0, 1, 0.2),
          at(36, ActionKind::move, 0, 1, 0, 100), at(39, ActionKind::scale, 0, 0, 0.9)};
}

// Ten actions that leave every rate and node as it is: the round runs on its
// own copy of the rates and meets its actions, with the events of a round
// without a schedule, one for one.
std::vector<ScheduleAction> ten_neutral_actions() {
  std::vector<ScheduleAction> actions;
  for (int i = 0; i < 10; ++i) {
    const double t = 4.0 * (i + 1) - 0.5;
    if (i % 3 == 0) actions.push_back(at(t, ActionKind::nodal, 1, 0, 1));
    if (i % 3 == 1) actions.push_back(at(t, ActionKind::scale, 0, 0, 1));
    if (i % 3 == 2) actions.push_back(at(t, ActionKind::move, 0, 1, 0, 0));
  }
  return actions;
}

struct Engine {
  SharedState shared;
  RoundState round;
  IntervalTable table;
  EventSink sink;
  ProgressMeter meter;
};

void start(Engine& e, Model& m) {
  shared_state_init(e.shared, m.graph, m.trans, m.status, m.sim);
  round_state_init(e.round, e.shared);
  rng_seed(e.round.rng, 20261221, RNG_STREAM_SIMULATION);
  e.table.cells = alloc_matrix_i64(m.trans.comp_num, m.sim.interval_num + 1);
  e.table.interval_num = m.sim.interval_num;
  e.table.max_time = m.sim.max_time;
  e.sink.table = &e.table;
  progress_init(e.meter, &e.round.event_count, clock_seconds());
  e.meter.countdown = std::numeric_limits<int32_t>::max();  // no progress lines
}

double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One round from the initial state under `schedule` (none when empty), its
// choices drawn from stream `seed`: (events, CPU seconds). The round state
// was made with a schedule, so every variant runs on the same memory.
std::pair<uint64_t, double> timed_round(Engine& e, SimParam& sim, const std::vector<ScheduleAction>& schedule,
                                        uint64_t seed) {
  sim.schedule = schedule;
  e.shared.schedule_length = schedule_length(sim);
  round_state_reset(e.round, e.shared);
  rng_seed(e.round.rng, seed, RNG_STREAM_SIMULATION);
  const double t0 = thread_seconds();
  const RoundEnd end = run_round(e.shared, e.round, e.sink, e.meter, nullptr);
  return {end.events, thread_seconds() - t0};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t n = argc > 1 ? static_cast<uint32_t>(strtoul(argv[1], nullptr, 10)) : 100000;
  const int repeats = argc > 2 ? atoi(argv[2]) : 7;
  Model model;
  build_model(model, n, 10, 7);
  model.sim.schedule = ten_actions();  // the round's own rate tables and move scratch
  Engine e;
  start(e, model);
  SimParam& sim = model.sim;

  printf("SIS on ER, %u nodes, %" PRIu64 " stored edges, max_time %g, %d alternating repeats\n", n,
         model.graph.edge_num[0], kMaxTime, repeats);
  // The ten actions change the epidemic, and with it the work of an event;
  // the neutral ones keep its events one for one and measure the scheduled
  // path alone.
  const std::vector<ScheduleAction> variants[3] = {{}, ten_actions(), ten_neutral_actions()};
  const char* names[3] = {"none", "ten actions", "ten neutral"};
  std::vector<double> rates[3];
  for (const auto& v : variants) timed_round(e, sim, v, 1);  // warm-up
  for (int i = 0; i < repeats; ++i) {
    // Each repeat starts with the next of the three, so that none of them
    // always runs first or last; all three draw from the repeat's stream.
    std::pair<uint64_t, double> run[3];
    for (int j = 0; j < 3; ++j) {
      const int which = (i + j) % 3;
      run[which] = timed_round(e, sim, variants[which], 1000 + i);
    }
    printf("  repeat %d:", i + 1);
    for (int w = 0; w < 3; ++w) {
      rates[w].push_back(static_cast<double>(run[w].first) / run[w].second);
      printf("%s %s %" PRIu64 " events %.3f s %.3g ev/s", w ? " |" : "", names[w], run[w].first, run[w].second,
             rates[w].back());
    }
    printf("\n");
  }
  const double mp = median(rates[0]), ms = median(rates[1]), mn = median(rates[2]);
  printf("median events/s: none %.4g, ten actions %.4g (ratio %.3f), ten neutral actions %.4g (ratio %.3f)\n\n",
         mp, ms, ms / mp, mn, mn / mp);

  // Single actions on the round's endemic state at max_time: the time of
  // each, applied one at a time (the limit of the cursor held at the one).
  struct Kind {
    const char* name;
    ScheduleAction action;
  } kinds[] = {
      {"nodal I->S (every I node)", at(0, ActionKind::nodal, 1, 0, 0.9)},
      {"edged S->I (S nodes with I neighbours)", at(0, ActionKind::edged, 0, 1, 0.21)},
      {"scale layer 0 (same nodes)", at(0, ActionKind::scale, 0, 0, 1.05)},
      {"move 0 S->I (the candidate pass alone)", at(0, ActionKind::move, 0, 1, 0, 0)},
      {"move 100 S->I", at(0, ActionKind::move, 0, 1, 0, 100)},
      {"move 1000 S->I", at(0, ActionKind::move, 0, 1, 0, 1000)},
      {"move 10000 S->I", at(0, ActionKind::move, 0, 1, 0, 10000)},
      {"nodal S->I, rate unchanged (no pass)", at(0, ActionKind::nodal, 0, 1, 0)},
  };
  printf("%-42s %12s %12s %14s\n", "action at the endemic state", "I nodes", "ms", "ns per node");
  const std::vector<ScheduleAction> ten = ten_actions();
  for (const Kind& k : kinds) {
    std::vector<double> ms_taken;
    uint64_t infected = 0;
    for (int i = 0; i < repeats; ++i) {
      timed_round(e, sim, ten, 2000 + i);  // to max_time, every action of the round applied
      infected = 0;
      for (uint32_t v = 0; v < n; ++v) infected += e.round.records[v].comp == 1;
      sim.schedule = {k.action};
      sim.schedule[0].time = kMaxTime;  // due: no pending time is earlier
      e.shared.schedule_length = 1;
      e.round.schedule.next = 0;
      double failed_at = 0;
      const double t0 = thread_seconds();
      apply_due_actions(e.shared, e.round, e.sink, &failed_at);
      ms_taken.push_back((thread_seconds() - t0) * 1e3);
    }
    const double m = median(ms_taken);
    printf("%-42s %12" PRIu64 " %12.3f %14.1f\n", k.name, infected, m, m * 1e6 / n);
  }
  return 0;
}
