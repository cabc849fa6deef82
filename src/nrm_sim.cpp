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
#include "nrm_memory.h"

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

  // Every node's compartment as an offset from status_begin: in one byte
  // when there are at most 256 compartments (comp8), else in four (comp32);
  // the other is null. The walk reads it for every edge, and a byte per node
  // stays in cache where the 8-byte status array would not. Kept equal to
  // status - status_begin.
  Array<uint8_t> comp8;
  Array<uint32_t> comp32;

  // The neighbours whose rate an event changes, between the two passes of
  // the walk; room for the largest out-degree.
  struct Pending {
    uint32_t node;
    double change;
  };
  Array<Pending> pending;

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

void sync_compartments(Engine& e) {
  for (uint64_t v = e.graph.node_begin; v < e.graph.node_end; ++v) {
    const uint64_t c = e.status.status[v] - e.trans.status_begin;
    if (e.comp8)
      e.comp8[v] = static_cast<uint8_t>(c);
    else
      e.comp32[v] = static_cast<uint32_t>(c);
  }
}

inline void set_compartment(Engine& e, uint32_t v, uint64_t c) {
  if (e.comp8)
    e.comp8[v] = static_cast<uint8_t>(c);
  else
    e.comp32[v] = static_cast<uint32_t>(c);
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

  uint64_t max_degree = 0;
  for (const LayerAdjacency& a : e.adjacency)
    for (uint64_t v = e.graph.node_begin; v < e.graph.node_end; ++v)
      max_degree = std::max<uint64_t>(max_degree, a.offset[v + 1] - a.offset[v]);
  e.pending = alloc_array<Engine::Pending>(max_degree);
  if (!e.pending) fatal("Memory allocation failure, size[%zu]\n", static_cast<size_t>(max_degree * 16));
  if (e.trans.comp_num <= 256) {
    e.comp8 = alloc_huge_zeroed<uint8_t>(e.graph.node_end);
    if (!e.comp8) fatal("Memory allocation failure, size[%zu]\n", static_cast<size_t>(e.graph.node_end));
  } else {
    e.comp32 = alloc_huge_zeroed<uint32_t>(e.graph.node_end);
    if (!e.comp32)
      fatal("Memory allocation failure, size[%zu]\n", static_cast<size_t>(e.graph.node_end) * 4);
  }
  sync_compartments(e);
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
  sync_compartments(e);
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

// The change of the layer's inducer weights that the event makes along the
// fired node's edges: -1 when it leaves the inducer compartment (tested
// first), +1 when it enters it, 0 when the layer is not concerned.
inline double layer_sign(const Event& ev, uint64_t inducer) {
  if (ev.from == inducer) return -1;
  if (ev.to == inducer) return 1;
  return 0;
}

// The neighbours are scattered over the node arrays. Their entries are
// asked for ahead of use, so that the loads overlap each other and the
// fired node's own heap update instead of queueing one by one.
constexpr uint32_t PREFETCH_AHEAD = 8;

template <class Comp>
inline void prefetch_neighbour(const double* weight, const Comp* comp, uint32_t j) {
  __builtin_prefetch(weight + j);
  __builtin_prefetch(comp + j);
}

inline void prefetch_edges(const Engine& e, uint64_t k, uint32_t node) {
  const LayerAdjacency& a = e.adjacency[k];
  __builtin_prefetch(a.dst.get() + a.offset[node]);
  if (a.weight) __builtin_prefetch(a.weight.get() + a.offset[node]);
}

inline void prefetch_first_neighbours(const Engine& e, uint64_t k, uint32_t node) {
  const LayerAdjacency& a = e.adjacency[k];
  const double* weight = e.inducer_weight[k].get();
  const uint32_t first = a.offset[node], last = a.offset[uint64_t{node} + 1];
  for (uint32_t i = first; i < last && i < first + PREFETCH_AHEAD; ++i) {
    __builtin_prefetch(weight + a.dst[i]);
    if (e.comp8)
      __builtin_prefetch(e.comp8.get() + a.dst[i]);
    else
      __builtin_prefetch(e.comp32.get() + a.dst[i]);
  }
}

// What the next event reads first about the node that fires it.
inline void prefetch_next_root(const Engine& e) {
  if (e.list.size == 0) return;
  const uint32_t v = e.list.items[e.list.node_begin].node;
  if (e.comp8)
    __builtin_prefetch(e.comp8.get() + v);
  else
    __builtin_prefetch(e.comp32.get() + v);
  for (uint64_t k = 0; k < e.graph.layer_num; ++k) {
    __builtin_prefetch(e.inducer_weight[k].get() + v);
    __builtin_prefetch(e.adjacency[k].offset.get() + v);
  }
}

// Moves the neighbours reached by the fired node's edges on layer k: each
// edge changes the destination's inducer weight by d, its rate by d times
// its compartment's edge-based row total, and rescales its next time.
//
// Two passes over the edges. The first changes the inducer weights and
// notes, in edge order, the neighbours whose rate changes; the second
// changes their rates and next times in that order, with the fresh draws in
// edge order. The rates depend on the weights only through the changes
// noted, so the result is that of one pass, edge by edge; the first pass
// only lets the loads of the second be asked for early.
//
// `comp` gives each node's compartment offset, which indexes `edged_total`.
template <bool Weighted, class Comp>
void update_neighbours(Engine& e, uint64_t k, double sign, uint32_t node, double t, const Comp* comp,
                       const double* edged_total) {
  const LayerAdjacency& a = e.adjacency[k];
  const uint32_t* dst = a.dst.get();
  const double* edge_weight = a.weight.get();
  double* weight = e.inducer_weight[k].get();
  double* rate = e.rate.get();
  Reaction* items = e.list.items.get();
  const uint32_t* pos = e.list.pos.get();
  Engine::Pending* pending = e.pending.get();

  uint32_t n = 0;
  const uint32_t first = a.offset[node], last = a.offset[uint64_t{node} + 1];
  for (uint32_t i = first; i < last; ++i) {
    if (i + PREFETCH_AHEAD < last) prefetch_neighbour(weight, comp, dst[i + PREFETCH_AHEAD]);
    const uint32_t j = dst[i];
    const double d = Weighted ? sign * edge_weight[i] : sign;
    weight[j] += d;
    const double change = d * edged_total[comp[j]];
    // A neighbour whose compartment cannot be induced on this layer keeps
    // its rate, and so its next time: nothing to rescale.
    if (change == 0) continue;
    pending[n++] = {j, change};
    __builtin_prefetch(rate + j);
    __builtin_prefetch(pos + j);
  }

  // The total is carried in a local: the same additions in the same order.
  double total_rate = e.total_rate;
  for (uint32_t q = 0; q < n; ++q) {
    if (q + PREFETCH_AHEAD / 2 < n) __builtin_prefetch(items + pos[pending[q + PREFETCH_AHEAD / 2].node]);
    const uint32_t j = pending[q].node;
    const double change = pending[q].change;
    const double old_rate = rate[j];
    const double new_rate = old_rate + change;
    total_rate += change;
    const uint32_t p = pos[j];
    const double old_time = items[p].time;
    double next;
    if (new_rate < RATE_EPSILON)
      next = TIME_NEVER;
    else if (old_rate < RATE_EPSILON || old_time >= TIME_NEVER)
      // No clock to rescale: the rate rises from zero, or it sat exactly at
      // the threshold, where the node got TIME_NEVER without a draw.
      next = t + waiting_time(e.rng, new_rate);
    else
      // The remaining waiting time shrinks or grows with the rate.
      next = (old_time - t) * (old_rate / new_rate) + t;
    items[p].time = next;
    reaction_update(e.list, p);
    rate[j] = new_rate;
  }
  e.total_rate = total_rate;
}

void update_layer(Engine& e, uint64_t k, double sign, uint32_t node, double t) {
  const double* totals = e.edged_total.get() + k * e.trans.comp_num;
  if (e.comp8) {
    if (e.graph.weighted)
      update_neighbours<true>(e, k, sign, node, t, e.comp8.get(), totals);
    else
      update_neighbours<false>(e, k, sign, node, t, e.comp8.get(), totals);
  } else {
    if (e.graph.weighted)
      update_neighbours<true>(e, k, sign, node, t, e.comp32.get(), totals);
    else
      update_neighbours<false>(e, k, sign, node, t, e.comp32.get(), totals);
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
  for (uint64_t k = 0; k < L; ++k) __builtin_prefetch(e.adjacency[k].offset.get() + ev.node);
  const uint64_t from = B + (e.comp8 ? uint64_t{e.comp8[ev.node]} : uint64_t{e.comp32[ev.node]});
  choose_transition_from(from, e.inducer_weight, e.graph, e.trans, ev, e.scratch, e.rng);
  ++e.event_count;
  e.status.status[ev.node] = ev.to;
  set_compartment(e, ev.node, ev.to - B);
  // A node that stays in its compartment changes no inducer weight.
  const bool moves = ev.from != ev.to;
  if (moves)
    for (uint64_t k = 0; k < L; ++k)
      if (layer_sign(ev, e.trans.inducer[k]) != 0) prefetch_edges(e, k, ev.node);
  if (log_level >= LOG_DEBUG) DEBUG("nrm", "event[%" PRIu64 "], time[%.4g]\n", e.event_count, t);
  if (!record_event(e, ev, t, e.total_rate)) return false;

  // The fired node's new rate, every layer taking part whatever the sign of
  // its inducer weight, and its next time.
  const uint64_t to = ev.to - B;
  double r = e.nodal_total[to];
  for (uint64_t k = 0; k < L; ++k) r += e.edged_total[k * M + to] * e.inducer_weight[k][ev.node];
  const uint32_t p = e.list.pos[ev.node];
  e.list.items[p].time = r > RATE_EPSILON ? t + waiting_time(e.rng, r) : TIME_NEVER;
  // The neighbours' entries are asked for before the fired node's entry
  // sinks through the heap, so that both wait for memory at the same time.
  if (moves)
    for (uint64_t k = 0; k < L; ++k)
      if (layer_sign(ev, e.trans.inducer[k]) != 0) prefetch_first_neighbours(e, k, ev.node);
  reaction_update(e.list, p);
  e.total_rate = (r + e.total_rate) - e.rate[ev.node];
  e.rate[ev.node] = r;

  if (moves) {
    for (uint64_t k = 0; k < L; ++k) {
      const double sign = layer_sign(ev, e.trans.inducer[k]);
      if (sign == 0) continue;
      update_layer(e, k, sign, ev.node, t);
    }
  }
  prefetch_next_root(e);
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
