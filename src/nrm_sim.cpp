// The simulation stage: preprocessing, the rounds and their event loop, the
// final report and the clean-up.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>

#include "console.h"
#include "nrm.h"
#include "nrm_heap.h"

namespace {

// Everything one run_simulation call works with. The arrays are made once
// and serve every round; a round is reset by copying the saved ones back.
struct Engine {
  Engine(Graph& g, TransParam& t, NodeStatus& s, SimParam& p) : graph(g), trans(t), status(s), sim(p) {}

  Graph& graph;
  TransParam& trans;
  NodeStatus& status;
  SimParam& sim;

  Rng rng{};
  MatrixF64 inducer_weight;
  Array<double> rate;
  double total_rate = 0;

  std::vector<LayerAdjacency> adjacency;  // edges leaving each node
  std::vector<LayerAdjacency> reverse;    // edges reaching each node (directed annotation)
  const std::vector<LayerAdjacency>* inducers = nullptr;

  // Row totals of the rate matrices, by compartment - status_begin, so that
  // the event step reads one flat array instead of a row list.
  Array<double> nodal_total;
  Array<double> edged_total;  // [k * comp_num + compartment - status_begin]

  ChoiceScratch scratch;
  ReactionList list;
  ResultWriter out;

  bool several = false;  // sim_rounds > 1: interval table and saved state
  IntervalTable table;
  Array<uint64_t> saved_status;
  Array<double> saved_rate;
  MatrixF64 saved_inducer_weight;
  double saved_total_rate = 0;

  uint64_t event_count = 0;
  ProgressMeter meter;
  double preprocess_time = 0;
  double simulation_start = 0;
};

// A waiting time for rate r: -ln(u) / r with u in (0, 1), finite and
// positive.
inline double waiting_time(Rng& rng, double r) { return -(std::log(rng_uniform_open(rng)) / r); }

// The earliest next time, or TIME_NEVER for an empty node range.
inline double earliest_time(const ReactionList& list) {
  return list.size ? list.items[list.node_begin].time : TIME_NEVER;
}

// A round stops at the first time beyond max_time, and also at TIME_NEVER
// or infinity whatever max_time is: no node can fire then.
inline bool beyond_limit(double t, double max_time) { return !(t <= max_time) || t >= TIME_NEVER; }

void fail_write(const Engine& e) { printf("write output file[%s] failed\n", e.sim.out_file.c_str()); }

void flatten_rate_totals(Engine& e) {
  const uint64_t B = e.trans.status_begin, M = e.trans.comp_num, L = e.graph.layer_num;
  const uint64_t total_col = B + M;
  e.nodal_total = alloc_zeroed<double>(M);
  e.edged_total = alloc_zeroed<double>(L * M);
  if (!e.nodal_total || !e.edged_total)
    fatal("Memory allocation failure, size[%zu]\n", static_cast<size_t>((L + 1) * M * 8));
  for (uint64_t s = 0; s < M; ++s) {
    e.nodal_total[s] = e.trans.nodal[B + s][total_col];
    for (uint64_t k = 0; k < L; ++k) e.edged_total[k * M + s] = e.trans.edged[k][B + s][total_col];
  }
}

void preprocess(Engine& e) {
  check_model_ranges(e.graph, e.trans, e.status);
  sort_edges(e.graph);
  e.inducer_weight = init_inducer_weight(e.graph, e.status, e.trans);
  build_index(e.graph);
  e.total_rate = init_rates(e.graph, e.trans, e.status, e.inducer_weight, e.rate);
  e.adjacency = build_adjacency(e.graph);
  e.inducers = &e.adjacency;
  if (e.sim.show_inducer && e.graph.directed) {
    // On a directed network the edges leaving the fired node are those it
    // induces; its inducers are the sources of the edges that reach it.
    e.reverse = build_reverse_adjacency(e.graph);
    e.inducers = &e.reverse;
  }
  flatten_rate_totals(e);
  init_choice_scratch(e.scratch, e.trans);
}

void save_initial_state(Engine& e) {
  const uint64_t n = e.graph.node_end;
  const uint64_t cols =
      e.sim.interval_num == std::numeric_limits<uint64_t>::max() ? e.sim.interval_num : e.sim.interval_num + 1;
  e.table.cells = alloc_matrix_i64(e.trans.comp_num, cols);
  e.table.interval_num = e.sim.interval_num;
  e.table.max_time = e.sim.max_time;
  e.table.status_begin = e.trans.status_begin;
  e.saved_status = alloc_zeroed<uint64_t>(n);
  if (!e.saved_status) fatal("Memory allocation failure, size[%zu]\n", static_cast<size_t>(n * 8));
  e.saved_rate = alloc_zeroed<double>(n);
  if (!e.saved_rate) fatal("Memory allocation failure, size[%zu]\n", static_cast<size_t>(n * 8));
  e.saved_inducer_weight = alloc_matrix_f64(e.graph.layer_num, n);
  e.saved_total_rate = e.total_rate;
  std::copy_n(e.status.status.get(), n, e.saved_status.get());
  std::copy_n(e.rate.get(), n, e.saved_rate.get());
  for (uint64_t k = 0; k < e.graph.layer_num; ++k)
    std::copy_n(e.inducer_weight[k].get(), n, e.saved_inducer_weight[k].get());
  TRACE("nrm", "save initial status success\n");
}

void restore_initial_state(Engine& e) {
  const uint64_t n = e.graph.node_end;
  e.total_rate = e.saved_total_rate;
  std::copy_n(e.saved_status.get(), n, e.status.status.get());
  std::copy_n(e.saved_rate.get(), n, e.rate.get());
  for (uint64_t k = 0; k < e.graph.layer_num; ++k)
    std::copy_n(e.saved_inducer_weight[k].get(), n, e.inducer_weight[k].get());
}

// Every node's first next time, one draw per node whose rate is above the
// threshold, in node order; then the heap by one sort.
void start_round(Engine& e) {
  ReactionList& list = e.list;
  list.size = list.node_end - list.node_begin;
  for (uint64_t v = list.node_begin; v < list.node_end; ++v) {
    list.items[v].node = static_cast<uint32_t>(v);
    list.items[v].time = e.rate[v] > RATE_EPSILON ? waiting_time(e.rng, e.rate[v]) : TIME_NEVER;
  }
  reaction_list_build(list);
}

// Moves the neighbours reached by the fired node's edges on layer k: each
// edge changes the destination's inducer weight by d, its rate by d times
// its compartment's edge-based row total, and rescales its next time.
template <bool Weighted>
inline void update_neighbours(Engine& e, uint64_t k, double sign, uint32_t node, double t) {
  const LayerAdjacency& a = e.adjacency[k];
  const uint64_t B = e.trans.status_begin, M = e.trans.comp_num;
  double* weight = e.inducer_weight[k].get();
  const double* edged_total = e.edged_total.get() + k * M;
  const uint64_t* status = e.status.status.get();
  double* rate = e.rate.get();
  Reaction* items = e.list.items.get();
  const uint32_t* pos = e.list.pos.get();
  for (uint32_t i = a.offset[node], last = a.offset[uint64_t{node} + 1]; i < last; ++i) {
    const uint32_t j = a.dst[i];
    const double d = Weighted ? sign * a.weight[i] : sign;
    weight[j] += d;
    const double change = d * edged_total[status[j] - B];
    const double old_rate = rate[j];
    const double new_rate = old_rate + change;
    e.total_rate += change;
    Reaction& entry = items[pos[j]];
    double next;
    if (new_rate < RATE_EPSILON)
      next = TIME_NEVER;
    else if (old_rate < RATE_EPSILON || entry.time >= TIME_NEVER)
      // No clock to rescale: the rate rises from zero, or it sat exactly at
      // the threshold, where the node got TIME_NEVER without a draw.
      next = t + waiting_time(e.rng, new_rate);
    else
      // The remaining waiting time shrinks or grows with the rate.
      next = (entry.time - t) * (old_rate / new_rate) + t;
    entry.time = next;
    reaction_update(e.list, pos[j]);
    rate[j] = new_rate;
  }
}

// Records the event: the interval table with several rounds, otherwise the
// population and the event line. False when the run must end with -1.
inline bool record_event(Engine& e, const Event& ev, double t, double total_before) {
  if (e.several) return interval_table_add(e.table, t, ev);
  --e.status.population[ev.from];
  ++e.status.population[ev.to];
  write_event_line(e.out, t, total_before, ev, e.status);
  if (e.sim.show_inducer) write_inducer_sources(e.graph, e.trans, e.status, ev, *e.inducers, e.out);
  writer_put_char(e.out, '\n');
  if (e.out.failed) {
    fail_write(e);
    return false;
  }
  return true;
}

// Fires the node at the root at time t. False when the run must end with -1.
bool fire_event(Engine& e, double t) {
  const uint64_t B = e.trans.status_begin, M = e.trans.comp_num, L = e.graph.layer_num;
  Event ev;
  ev.node = e.list.items[e.list.node_begin].node;
  choose_transition(e.inducer_weight, e.graph, e.trans, e.status, ev, e.scratch, e.rng);
  ++e.event_count;
  e.status.status[ev.node] = ev.to;
  if (log_level >= LOG_DEBUG) DEBUG("nrm", "event[%" PRIu64 "], time[%.4g]\n", e.event_count, t);
  if (!record_event(e, ev, t, e.total_rate)) return false;

  // The fired node's new rate, every layer taking part whatever the sign of
  // its inducer weight.
  const uint64_t to = ev.to - B;
  double r = e.nodal_total[to];
  for (uint64_t k = 0; k < L; ++k) r += e.edged_total[k * M + to] * e.inducer_weight[k][ev.node];
  const uint32_t p = e.list.pos[ev.node];
  e.list.items[p].time = r > RATE_EPSILON ? t + waiting_time(e.rng, r) : TIME_NEVER;
  reaction_update(e.list, p);
  e.total_rate = (r + e.total_rate) - e.rate[ev.node];
  e.rate[ev.node] = r;

  // A node that stays in its compartment changes no inducer weight.
  if (ev.from == ev.to) return true;
  for (uint64_t k = 0; k < L; ++k) {
    const uint64_t inducer = e.trans.inducer[k];
    double sign;
    if (ev.from == inducer)
      sign = -1;
    else if (ev.to == inducer)
      sign = 1;
    else
      continue;
    if (e.graph.weighted)
      update_neighbours<true>(e, k, sign, ev.node, t);
    else
      update_neighbours<false>(e, k, sign, ev.node, t);
  }
  return true;
}

// One round from its start message to its stop line. False when the run
// must end with -1.
bool run_round(Engine& e, uint64_t round) {
  const size_t shown_round = static_cast<size_t>(round), rounds = static_cast<size_t>(e.sim.sim_rounds);
  TRACE("nrm", "Start simulation round [%zu/%zu]\n", shown_round, rounds);
  e.event_count = 0;
  start_round(e);
  double t = earliest_time(e.list);
  bool by_time = beyond_limit(t, e.sim.max_time);
  while (!by_time) {
    if (e.event_count >= e.sim.max_events) break;
    if (!fire_event(e, t)) return false;
    progress_tick(e.meter);
    t = earliest_time(e.list);
    by_time = beyond_limit(t, e.sim.max_time);
  }
  if (by_time)
    printf("T [%.6g] \treach limit [%6g], stop at [%zu] events.\t", t, e.sim.max_time,
           static_cast<size_t>(e.event_count));
  else
    printf("N [%zu] \treach limit [%zu], stop.\t", static_cast<size_t>(e.event_count),
           static_cast<size_t>(e.sim.max_events));
  printf("stop simulation round [%zu/%zu]\n", shown_round, rounds);
  return true;
}

// The final report; returns the run's result.
int finish(Engine& e) {
  if (e.several)
    write_interval_table(e.table, e.status, e.sim.sim_rounds, e.out);
  else
    print_last_population(e.status);
  print_grouped("events number[ ", static_cast<int64_t>(e.event_count), " ]\n");
  print_duration("preprocess time cost[ ", e.preprocess_time, "]\n");
  print_duration("simulation time cost[ ", clock_seconds() - e.simulation_start, "]\n");

  TRACE("nrm", "Begin clean up\n");
  for (Array<double>& layer : e.inducer_weight) layer.reset();
  if (e.several) {
    e.table.cells.clear();
    e.saved_status.reset();
    e.saved_rate.reset();
    e.saved_inducer_weight.clear();
  }
  e.inducer_weight.clear();
  e.rate.reset();
  e.list.items.reset();
  e.list.pos.reset();
  e.adjacency.clear();
  e.reverse.clear();
  const bool written = writer_close(e.out);
  if (!written) fail_write(e);
  TRACE("nrm", "End clean up\n");
  return written ? 0 : -1;
}

}  // namespace

int run_simulation(Graph& graph, TransParam& trans, NodeStatus& status, SimParam& sim) {
  if (log_level > 1) {
    dump_trans_param(trans);
    dump_edges(graph);
    dump_status(status);
  }
  Engine e{graph, trans, status, sim};
  rng_seed(e.rng, sim.random_seed, RNG_STREAM_SIMULATION);
  const double preprocess_start = clock_seconds();
  preprocess(e);

  if (!writer_open(e.out, sim.out_file.c_str())) {
    printf("open output file[%s] faild\n", sim.out_file.c_str());
    return -1;
  }
  e.several = sim.sim_rounds > 1;
  if (e.several) save_initial_state(e);
  e.preprocess_time = clock_seconds() - preprocess_start;
  print_duration("preprocess time cost[ ", e.preprocess_time, "]\n");

  e.simulation_start = clock_seconds();
  progress_init(e.meter, &e.event_count, e.simulation_start);
  reaction_list_init(e.list, graph.node_begin, graph.node_end);

  for (uint64_t round = 1;;) {
    if (!run_round(e, round)) {
      writer_close(e.out);
      return -1;
    }
    ++round;
    if (round > sim.sim_rounds) break;
    restore_initial_state(e);
    TRACE("nrm", "End simulation round [%zu/%zu]\n", static_cast<size_t>(round),
          static_cast<size_t>(sim.sim_rounds));
  }
  return finish(e);
}
