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

// What the event step reads and writes about a node, in one record, so that
// visiting a neighbour costs one cache line instead of one per array: its
// total rate, its inducer weight on the first HOT_LAYERS layers, the
// position of its entry in the reaction list, its compartment as an offset
// from status_begin, and the run of its edges on layer 0. Further layers
// keep their weights in the inducer_weight rows.
constexpr uint64_t HOT_LAYERS = 1;

struct alignas(32) NodeHot {
  double rate;
  double weight[HOT_LAYERS];
  uint32_t pos;
  uint32_t comp;
  uint32_t first;  // layer 0: the edges leaving the node are first .. last - 1
  uint32_t last;
};
static_assert(sizeof(NodeHot) == 32, "two records per cache line");

// The reaction list of the run: the heap of (time, node) entries over the
// positions [b, end), the positions kept in the node records. The entries
// are laid out so that the two children of a position share 32 bytes and the
// four grandchildren one cache line (items + b + 3 is 64-byte aligned).
struct Heap {
  Array<Reaction> storage;
  Reaction* items = nullptr;
  uint64_t b = 0;
  uint64_t end = 0;
};

// Everything one run_simulation call works with. The arrays are made once
// and serve every round; a round is reset by copying the saved ones back.
struct Engine {
  Engine(Graph& g, TransParam& t, NodeStatus& s, SimParam& p) : graph(g), trans(t), status(s), sim(p) {}

  Graph& graph;
  TransParam& trans;
  NodeStatus& status;
  SimParam& sim;

  Rng rng{};
  // The weights as init_inducer_weight made them; during the rounds only
  // the rows of layers from HOT_LAYERS on are current (the others live in
  // the node records).
  MatrixF64 inducer_weight;
  Array<double> rate;  // as init_rates made it; the node records hold the current rates
  double total_rate = 0;
  Array<NodeHot> hot;  // node_end records

  std::vector<LayerAdjacency> adjacency;  // edges leaving each node
  std::vector<LayerAdjacency> reverse;    // edges reaching each node (directed annotation)
  const std::vector<LayerAdjacency>* inducers = nullptr;

  // Row totals of the rate matrices, by compartment - status_begin, so that
  // the event step reads one flat array instead of a row list.
  Array<double> nodal_total;
  Array<double> edged_total;  // [k * comp_num + compartment - status_begin]

  // NodeStatus.status is brought up to date at every event only when the
  // annotation reads it; otherwise it is written from the node records when
  // the rounds end.
  bool status_live = false;

  // The neighbours whose rate an event changes, between the two passes of
  // the walk; room for the largest out-degree.
  struct Pending {
    uint32_t node;
    double change;
  };
  Array<Pending> pending;

  // The change of each layer's inducer weights that the current event makes
  // along the fired node's edges (see layer_sign), taken once per event.
  Array<double> sign;

  ChoiceScratch scratch;
  Heap heap;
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
inline double earliest_time(const Heap& heap) { return heap.end > heap.b ? heap.items[heap.b].time : TIME_NEVER; }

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

// The records of every node from the preprocessed arrays (rates, inducer
// weights, compartments), positions 0 until the first round sets them.
void build_node_records(Engine& e) {
  const uint64_t n = e.graph.node_end, L = e.graph.layer_num;
  e.hot = alloc_huge<NodeHot>(n);
  if (!e.hot) fatal("Memory allocation failure, size[%zu]\n", static_cast<size_t>(n * sizeof(NodeHot)));
  for (uint64_t v = 0; v < n; ++v) {
    NodeHot& h = e.hot[v];
    h.rate = e.rate[v];
    for (uint64_t k = 0; k < HOT_LAYERS; ++k) h.weight[k] = k < L ? e.inducer_weight[k][v] : 0;
    h.pos = 0;
    h.comp = v < e.graph.node_begin ? 0 : static_cast<uint32_t>(e.status.status[v] - e.trans.status_begin);
    h.first = e.adjacency[0].offset[v];
    h.last = e.adjacency[0].offset[v + 1];
  }
}

// NodeStatus.status from the node records: the compartment after the last
// event.
void write_back_status(Engine& e) {
  if (!e.hot) return;
  for (uint64_t v = e.graph.node_begin; v < e.graph.node_end; ++v)
    e.status.status[v] = e.trans.status_begin + e.hot[v].comp;
}

void alloc_heap(Heap& heap, uint32_t node_begin, uint32_t node_end) {
  heap.b = node_begin;
  heap.end = node_end;
  heap.storage = alloc_huge<Reaction>(uint64_t{node_end} + 4);
  if (!heap.storage) fatal("malloc reaction list failed.\n");
  // Shift by whole entries until items + b + 3 falls on a cache line.
  const uintptr_t at = reinterpret_cast<uintptr_t>(heap.storage.get() + heap.b + 3);
  const uintptr_t shift = ((64 - at % 64) % 64) / sizeof(Reaction);
  heap.items = heap.storage.get() + shift;
}

void preprocess(Engine& e) {
  check_model_ranges(e.graph, e.trans, e.status);
  e.adjacency = build_adjacency(e.graph);
  release_edge_arrays(e.graph);
  e.total_rate = init_weights_and_rates(e.graph, e.trans, e.status, e.adjacency, e.inducer_weight, e.rate);
  e.inducers = &e.adjacency;
  if (e.sim.show_inducer && e.graph.directed) {
    // On a directed network the edges leaving the fired node are those it
    // induces; its inducers are the sources of the edges that reach it.
    e.reverse = build_reverse_adjacency(e.adjacency, e.graph.node_end);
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
  e.sign = alloc_zeroed<double>(e.graph.layer_num);
  if (!e.sign) fatal("Memory allocation failure, size[%zu]\n", static_cast<size_t>(e.graph.layer_num * 8));
  build_node_records(e);
  e.status_live = e.sim.show_inducer != 0;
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
  const uint64_t n = e.graph.node_end, L = e.graph.layer_num;
  e.total_rate = e.saved_total_rate;
  std::copy_n(e.saved_status.get(), n, e.status.status.get());
  for (uint64_t k = HOT_LAYERS; k < L; ++k)
    std::copy_n(e.saved_inducer_weight[k].get(), n, e.inducer_weight[k].get());
  for (uint64_t v = e.graph.node_begin; v < n; ++v) {
    NodeHot& h = e.hot[v];
    h.rate = e.saved_rate[v];
    for (uint64_t k = 0; k < HOT_LAYERS && k < L; ++k) h.weight[k] = e.saved_inducer_weight[k][v];
    h.comp = static_cast<uint32_t>(e.saved_status[v] - e.trans.status_begin);
  }
}

// Every node's first next time, one draw per node whose rate is above the
// threshold, in node order; then the heap by one sort.
void start_round(Engine& e) {
  Heap& heap = e.heap;
  for (uint64_t v = heap.b; v < heap.end; ++v) {
    const double r = e.hot[v].rate;
    heap.items[v].node = static_cast<uint32_t>(v);
    heap.items[v].time = r > RATE_EPSILON ? waiting_time(e.rng, r) : TIME_NEVER;
  }
  sort_reactions(heap.items + heap.b, heap.items + heap.end);
  for (uint64_t p = heap.b; p < heap.end; ++p) e.hot[heap.items[p].node].pos = static_cast<uint32_t>(p);
}

// Restores the heap order after the time at position p changed; the
// positions go to the node records.
template <bool Deep = false>
inline void heap_update(Engine& e, uint64_t p) {
  NodeHot* hot = e.hot.get();
  heap_update<Deep>(e.heap.items, e.heap.b, e.heap.end, p,
                    [hot](uint32_t node, uint64_t q) { hot[node].pos = static_cast<uint32_t>(q); });
}

// The change of the layer's inducer weights that the event makes along the
// fired node's edges: -1 when it leaves the inducer compartment (tested
// first), +1 when it enters it, 0 when the layer is not concerned.
inline double layer_sign(const Event& ev, uint64_t inducer) {
  if (ev.from == inducer) return -1;
  if (ev.to == inducer) return 1;
  return 0;
}

// The neighbours are scattered over the node records and the heap. Their
// lines are asked for ahead of use, so that the loads overlap each other and
// the fired node's own heap update instead of queueing one by one.
constexpr uint32_t PREFETCH_AHEAD = 8;  // records, during the weight pass

// The run of node's edges on layer k: from its record on layer 0.
inline uint32_t edges_first(const Engine& e, uint64_t k, uint32_t node) {
  return k == 0 ? e.hot[node].first : e.adjacency[k].offset[node];
}
inline uint32_t edges_last(const Engine& e, uint64_t k, uint32_t node) {
  return k == 0 ? e.hot[node].last : e.adjacency[k].offset[uint64_t{node} + 1];
}

inline void prefetch_edges(const Engine& e, uint64_t k, uint32_t node) {
  const LayerAdjacency& a = e.adjacency[k];
  const uint32_t first = edges_first(e, k, node);
  __builtin_prefetch(a.dst.get() + first);
  if (a.weight) __builtin_prefetch(a.weight.get() + first);
}

inline void prefetch_first_neighbours(const Engine& e, uint64_t k, uint32_t node) {
  const LayerAdjacency& a = e.adjacency[k];
  const uint32_t first = edges_first(e, k, node), last = edges_last(e, k, node);
  for (uint32_t i = first; i < last && i < first + PREFETCH_AHEAD; ++i) {
    __builtin_prefetch(e.hot.get() + a.dst[i]);
    if (k >= HOT_LAYERS) __builtin_prefetch(e.inducer_weight[k].get() + a.dst[i]);
  }
}

// What the next event reads first about the node that fires it.
inline void prefetch_next_root(const Engine& e) {
  if (e.heap.end <= e.heap.b) return;
  const uint32_t v = e.heap.items[e.heap.b].node;
  __builtin_prefetch(e.hot.get() + v);
  for (uint64_t k = 1; k < e.graph.layer_num; ++k) {
    if (k >= HOT_LAYERS) __builtin_prefetch(e.inducer_weight[k].get() + v);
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
// Hot: the layer's weights are in the node records (k < HOT_LAYERS), else
// in its inducer_weight row.
template <bool Weighted, bool Hot>
void update_neighbours(Engine& e, uint64_t k, double sign, uint32_t node, double t) {
  const LayerAdjacency& a = e.adjacency[k];
  const uint32_t* dst = a.dst.get();
  const double* edge_weight = a.weight.get();
  const double* edged_total = e.edged_total.get() + k * e.trans.comp_num;
  double* far_weight = Hot ? nullptr : e.inducer_weight[k].get();
  NodeHot* hot = e.hot.get();
  Reaction* items = e.heap.items;
  const uint64_t b = e.heap.b, end = e.heap.end;
  Engine::Pending* pending = e.pending.get();
  auto set_pos = [hot](uint32_t v, uint64_t q) { hot[v].pos = static_cast<uint32_t>(q); };

  uint32_t n = 0;
  const uint32_t first = edges_first(e, k, node), last = edges_last(e, k, node);
  for (uint32_t i = first; i < last; ++i) {
    if (i + PREFETCH_AHEAD < last) {
      __builtin_prefetch(hot + dst[i + PREFETCH_AHEAD]);
      if (!Hot) __builtin_prefetch(far_weight + dst[i + PREFETCH_AHEAD]);
    }
    const uint32_t j = dst[i];
    const double d = Weighted ? sign * edge_weight[i] : sign;
    if (Hot)
      hot[j].weight[k] += d;
    else
      far_weight[j] += d;
    const double change = d * edged_total[hot[j].comp];
    // A neighbour whose compartment cannot be induced on this layer keeps
    // its rate, and so its next time: nothing to rescale.
    if (change == 0) continue;
    pending[n++] = {j, change};
    // The record is at hand now, and with it the heap position: ask for the
    // entry and for the entries its update will compare first (the parent
    // for a rising rate, the children for a falling one).
    const uint64_t p = hot[j].pos;
    __builtin_prefetch(items + p);
    if (change > 0)
      heap_prefetch_up(items, b, p);
    else
      heap_prefetch_down(items, b, end, p);
  }

  // The total is carried in a local: the same additions in the same order.
  double total_rate = e.total_rate;
  for (uint32_t q = 0; q < n; ++q) {
    const uint32_t j = pending[q].node;
    const double change = pending[q].change;
    NodeHot& h = hot[j];
    const double old_rate = h.rate;
    const double new_rate = old_rate + change;
    total_rate += change;
    const uint32_t p = h.pos;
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
    // The heap order held before this change, so the entry moves only
    // towards its new time; a time that is not comparable takes the
    // general update.
    if (next < old_time)
      heap_sift_up(items, b, p, set_pos);
    else if (next > old_time)
      heap_sift_down(items, b, end, p, set_pos);
    else if (!(next == old_time))
      heap_update(e, p);
    h.rate = new_rate;
  }
  e.total_rate = total_rate;
}

void update_layer(Engine& e, uint64_t k, double sign, uint32_t node, double t) {
  if (k < HOT_LAYERS) {
    if (e.graph.weighted)
      update_neighbours<true, true>(e, k, sign, node, t);
    else
      update_neighbours<false, true>(e, k, sign, node, t);
  } else {
    if (e.graph.weighted)
      update_neighbours<true, false>(e, k, sign, node, t);
    else
      update_neighbours<false, false>(e, k, sign, node, t);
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
  ev.node = e.heap.items[e.heap.b].node;
  for (uint64_t k = 1; k < L; ++k) __builtin_prefetch(e.adjacency[k].offset.get() + ev.node);
  NodeHot& h = e.hot[ev.node];
  double* weight = e.scratch.weight.get();
  for (uint64_t k = 0; k < L; ++k) weight[k] = k < HOT_LAYERS ? h.weight[k] : e.inducer_weight[k][ev.node];
  choose_transition_weights(B + h.comp, weight, L, e.trans, ev, e.scratch, e.rng);
  ++e.event_count;
  if (e.status_live) e.status.status[ev.node] = ev.to;
  h.comp = static_cast<uint32_t>(ev.to - B);
  // A node that stays in its compartment changes no inducer weight.
  const bool moves = ev.from != ev.to;
  double* sign = e.sign.get();
  if (moves)
    for (uint64_t k = 0; k < L; ++k) {
      sign[k] = layer_sign(ev, e.trans.inducer[k]);
      if (sign[k] != 0) prefetch_edges(e, k, ev.node);
    }
  if (log_level >= LOG_DEBUG) DEBUG("nrm", "event[%" PRIu64 "], time[%.4g]\n", e.event_count, t);
  if (!record_event(e, ev, t, e.total_rate)) return false;

  // The fired node's new rate, every layer taking part whatever the sign of
  // its inducer weight, and its next time.
  const uint64_t to = ev.to - B;
  double r = e.nodal_total[to];
  for (uint64_t k = 0; k < L; ++k) r += e.edged_total[k * M + to] * weight[k];
  const uint32_t p = h.pos;
  e.heap.items[p].time = r > RATE_EPSILON ? t + waiting_time(e.rng, r) : TIME_NEVER;
  // The neighbours' records are asked for before the fired node's entry
  // sinks through the heap, so that both wait for memory at the same time.
  if (moves)
    for (uint64_t k = 0; k < L; ++k)
      if (sign[k] != 0) prefetch_first_neighbours(e, k, ev.node);
  heap_update<true>(e, p);
  e.total_rate = (r + e.total_rate) - h.rate;
  h.rate = r;

  if (moves)
    for (uint64_t k = 0; k < L; ++k)
      if (sign[k] != 0) update_layer(e, k, sign[k], ev.node, t);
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
  double t = earliest_time(e.heap);
  bool by_time = beyond_limit(t, e.sim.max_time);
  while (!by_time) {
    if (e.event_count >= e.sim.max_events) break;
    if (!fire_event(e, t)) return false;
    progress_tick(e.meter);
    t = earliest_time(e.heap);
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
  e.heap.storage.reset();
  e.hot.reset();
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
  // From here the node records hold the rates and the weights of the first
  // layers.
  e.rate.reset();
  for (uint64_t k = 0; k < HOT_LAYERS && k < graph.layer_num; ++k) e.inducer_weight[k].reset();
  e.preprocess_time = clock_seconds() - preprocess_start;
  print_duration("preprocess time cost[ ", e.preprocess_time, "]\n");

  e.simulation_start = clock_seconds();
  progress_init(e.meter, &e.event_count, e.simulation_start);
  alloc_heap(e.heap, graph.node_begin, graph.node_end);

  for (uint64_t round = 1;;) {
    if (!run_round(e, round)) {
      write_back_status(e);
      writer_close(e.out);
      return -1;
    }
    ++round;
    if (round > sim.sim_rounds) break;
    restore_initial_state(e);
    TRACE("nrm", "End simulation round [%zu/%zu]\n", static_cast<size_t>(round),
          static_cast<size_t>(sim.sim_rounds));
  }
  write_back_status(e);
  return finish(e);
}
