// The simulation stage: the shared and per-round state, the event loop, the
// rounds, the final report and the clean-up.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <string>

#include "console.h"
#include "interrupt.h"
#include "nrm.h"
#include "nrm_engine.h"
#include "nrm_heap.h"
#include "nrm_memory.h"
#include "nrm_mpi.h"
#include "port.h"

namespace {

[[noreturn]] void fail_alloc(uint64_t bytes) {
  fatal("Memory allocation failure, size[%zu]\n", static_cast<size_t>(bytes));
}

void flatten_rate_totals(SharedState& s) {
  const TransParam& trans = *s.trans;
  const uint64_t B = trans.status_begin, M = trans.comp_num, L = s.graph->layer_num;
  const uint64_t total_col = B + M;
  s.nodal_total = alloc_zeroed<double>(M);
  s.edged_total = alloc_zeroed<double>(L * M);
  if (!s.nodal_total || !s.edged_total) fail_alloc((L + 1) * M * 8);
  for (uint64_t c = 0; c < M; ++c) {
    s.nodal_total[c] = trans.nodal[B + c][total_col];
    for (uint64_t k = 0; k < L; ++k) s.edged_total[k * M + c] = trans.edged[k][B + c][total_col];
  }
}

uint64_t largest_degree(const SharedState& s) {
  uint64_t max_degree = 0;
  for (const LayerAdjacency& a : s.adjacency)
    for (uint64_t v = s.graph->node_begin; v < s.graph->node_end; ++v)
      max_degree = std::max<uint64_t>(max_degree, a.offset[v + 1] - a.offset[v]);
  return max_degree;
}

// A round stops at the first time beyond max_time, and also at TIME_NEVER
// or infinity whatever max_time is: no node can fire then.
inline bool beyond_limit(double t, double max_time) { return !(t <= max_time) || t >= TIME_NEVER; }

// A node's next time after time t for rate `rate`: a fresh draw, or
// TIME_NEVER for a rate under the threshold.
inline double next_time(RoundState& r, double rate, double t) {
  return rate > RATE_EPSILON ? t + waiting_time(r.rng, rate) : TIME_NEVER;
}

// The node's inducer weights on every layer, into the choice scratch list;
// in FACTORS mode times its susceptibility, which multiplies every
// edge-based rate of the node.
template <WeightMode Mode = WeightMode::PLAIN>
inline const double* node_weights(RoundState& r, const NodeRecord& h, uint32_t node, uint64_t L) {
  double* weight = r.scratch.weight.get();
  for (uint64_t k = 0; k < L; ++k) weight[k] = k == 0 ? h.weight0 : r.weight[k][node];
  if (Mode == WeightMode::FACTORS)
    for (uint64_t k = 0; k < L; ++k) weight[k] *= r.susceptibility[node];
  return weight;
}

// The total rate of a node in compartment status_begin + to whose inducer
// weights are weight[0 .. L - 1], under the rates in force: every layer
// takes part whatever the sign of its weight.
inline double entered_rate(const RoundState& r, uint64_t to, const double* weight, uint64_t L, uint64_t M) {
  double rate = r.nodal_total[to];
  for (uint64_t k = 0; k < L; ++k) rate += r.edged_total[k * M + to] * weight[k];
  return rate;
}

// Every node's first next time, one draw per node whose rate is above the
// threshold, in node order; then the heap, built bottom-up.
void draw_first_times(RoundState& r) {
  ReactionList& list = r.list;
  for (uint64_t v = list.b; v < list.end; ++v) {
    const double rate = r.records[v].rate;
    list.items[v].node = static_cast<uint32_t>(v);
    list.items[v].time = next_time(r, rate, 0);  // 0 + w is w exactly
  }
  reaction_list_build(list, r.records.get());
}

// The change of the layer's inducer weights that the event makes along the
// fired node's edges: -1 when it leaves the inducer compartment (tested
// first), +1 when it enters it, 0 when the layer is not concerned.
inline double layer_sign(const Event& ev, uint64_t inducer) {
  if (ev.from == inducer) return -1;
  if (ev.to == inducer) return 1;
  return 0;
}

// The same with [INFECTIOUSNESS]: the difference of the two compartments'
// infectiousness on layer k, in FACTORS mode times the node's infectivity.
// Without the sections it is -1, +1 or 0 as above.
template <WeightMode Mode>
inline double layer_change(const RoundState& r, const Event& ev, uint64_t k, uint64_t B, uint64_t M) {
  const double* row = r.infectiousness + k * M;
  const double change = row[ev.to - B] - row[ev.from - B];
  return Mode == WeightMode::FACTORS ? change * r.infectivity[ev.node] : change;
}

// The change of the layer's inducer weights along the fired node's edges,
// in the run's mode.
template <WeightMode Mode>
inline double weight_change(const TransParam& trans, const RoundState& r, const Event& ev, uint64_t k) {
  if constexpr (Mode == WeightMode::PLAIN)
    return layer_sign(ev, trans.inducer[k]);
  else
    return layer_change<Mode>(r, ev, k, trans.status_begin, trans.comp_num);
}

// The neighbours are scattered over the node records and the heap. Their
// lines are asked for ahead of use, so that the loads overlap each other and
// the fired node's own heap update instead of queueing one by one.
constexpr uint32_t PREFETCH_AHEAD = 8;  // records, during the weight pass

// The run of node's edges on layer k: on layer 0 from its record.
inline uint32_t edges_first(const SharedState& s, const RoundState& r, uint64_t k, uint32_t node) {
  return k == 0 ? r.records[node].first0 : s.adjacency[k].offset[node];
}
inline uint32_t edges_last(const SharedState& s, const RoundState& r, uint64_t k, uint32_t node) {
  return k == 0 ? r.records[node].last0 : s.adjacency[k].offset[uint64_t{node} + 1];
}

inline void prefetch_edges(const SharedState& s, const RoundState& r, uint64_t k, uint32_t node) {
  const LayerAdjacency& a = s.adjacency[k];
  const uint32_t first = edges_first(s, r, k, node);
  port::prefetch(a.dst.get() + first);
  if (a.weight) port::prefetch(a.weight.get() + first);
}

inline void prefetch_first_neighbours(const SharedState& s, const RoundState& r, uint64_t k, uint32_t node) {
  const LayerAdjacency& a = s.adjacency[k];
  const uint32_t first = edges_first(s, r, k, node), last = edges_last(s, r, k, node);
  for (uint32_t i = first; i < last && i < first + PREFETCH_AHEAD; ++i) {
    port::prefetch(r.records.get() + a.dst[i]);
    if (k != 0) port::prefetch(r.weight[k].get() + a.dst[i]);
  }
}

// What the next event reads first about the node that fires it.
inline void prefetch_next_root(const SharedState& s, const RoundState& r) {
  if (r.list.end <= r.list.b) return;
  const uint32_t v = r.list.items[r.list.b].node;
  port::prefetch(r.records.get() + v);
  for (uint64_t k = 1; k < s.graph->layer_num; ++k) {
    port::prefetch(r.weight[k].get() + v);
    port::prefetch(s.adjacency[k].offset.get() + v);
  }
}

// A neighbour's rate after a change of `change` in its rate: carried, or on
// the exact path (fragile rates) added up from its components.
template <bool Exact>
inline double changed_rate(const SharedState& s, const RoundState& r, uint32_t j, double old_rate,
                           double change) {
  if constexpr (Exact)
    if (s.rates_from_components) return rate_from_components(r, s.trans->comp_num, s.graph->layer_num, j);
  return old_rate + change;
}

// The total after a neighbour's rate went from old_rate to new_rate: on the
// exact path with the bound of its rounding (replace_in_total).
template <bool Exact>
inline void change_total(double& total, double& error, double new_rate, double old_rate, double change) {
  if constexpr (Exact) {
    const double sum = total + new_rate;
    total = sum - old_rate;
    error += (std::fabs(sum) + std::fabs(total)) * 0x1p-53;
  } else {
    total += change;
  }
}

// On the exact path, a summed weight of a layer of positive weights that
// lies under half the smallest weight is the residue of a sum that is truly
// 0 (residue_below is -infinity on other layers).
template <bool Exact>
inline void snap_residue(double& weight, double residue_below) {
  if constexpr (Exact)
    if (weight < residue_below) weight = 0;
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
// Layer0: the layer's weights are in the node records, else in the round's
// row of the layer. Susceptible: a neighbour's rate changes by its
// susceptibility times the change of its weight. Deferred: among scheduled
// actions of one time that include a move, the neighbours take their rates
// and keep their clocks for the last action of the time (defer_rate).
// Exact: the rates in force are fragile; the rates then follow the weights,
// not only the changes.
template <bool Weighted, bool Layer0, bool Susceptible, bool Deferred, bool Exact>
void update_neighbours(const SharedState& s, RoundState& r, uint64_t k, double sign, uint32_t node, double t) {
  const LayerAdjacency& a = s.adjacency[k];
  const double* susceptibility = r.susceptibility;
  const uint32_t* dst = a.dst.get();
  const double* edge_weight = a.weight.get();
  const double* edged_total = r.edged_total + k * s.trans->comp_num;
  double* far_weight = Layer0 ? nullptr : r.weight[k].get();
  NodeRecord* records = r.records.get();
  Reaction* items = r.list.items;
  const uint64_t b = r.list.b, end = r.list.end;
  PendingChange* pending = r.pending.get();

  uint32_t n = 0;
  const uint32_t first = edges_first(s, r, k, node), last = edges_last(s, r, k, node);
  for (uint32_t i = first; i < last; ++i) {
    if (i + PREFETCH_AHEAD < last) {
      port::prefetch(records + dst[i + PREFETCH_AHEAD]);
      if (!Layer0) port::prefetch(far_weight + dst[i + PREFETCH_AHEAD]);
    }
    const uint32_t j = dst[i];
    const double d = Weighted ? sign * edge_weight[i] : sign;
    if (Layer0)
      records[j].weight0 += d;
    else
      far_weight[j] += d;
    // Graded weights are sums of products that leave residues on an
    // unweighted layer too.
    snap_residue<Exact>(Layer0 ? records[j].weight0 : far_weight[j], s.residue_below[k]);
    const double change = (Susceptible ? d * susceptibility[j] : d) * edged_total[records[j].comp];
    // A neighbour whose compartment cannot be induced on this layer keeps
    // its rate, and so its next time: nothing to rescale.
    if (change == 0) continue;
    pending[n++] = {j, change};
    // The record is at hand now, and with it the heap position: ask for the
    // entry and for the entries its update will compare first (the parent
    // for a rising rate, the children for a falling one).
    const uint64_t p = records[j].pos;
    port::prefetch(items + p);
    if (change > 0)
      heap_prefetch_up(items, b, p);
    else
      heap_prefetch_down(items, b, end, p);
  }

  // The total is carried in a local: the same additions in the same order.
  double total_rate = r.total_rate, total_error = r.total_error;
  for (uint32_t q = 0; q < n; ++q) {
    const uint32_t j = pending[q].node;
    const double change = pending[q].change;
    NodeRecord& h = records[j];
    const double old_rate = h.rate;
    const double new_rate = changed_rate<Exact>(s, r, j, old_rate, change);
    change_total<Exact>(total_rate, total_error, new_rate, old_rate, change);
    if constexpr (Deferred) {
      defer_rate(r, j, new_rate);
      continue;
    }
    const uint32_t p = h.pos;
    const double old_time = items[p].time;
    double next;
    if (new_rate < RATE_EPSILON)
      next = TIME_NEVER;
    else if (old_rate < RATE_EPSILON || old_time >= TIME_NEVER)
      // No clock to rescale: the rate rises from zero, or it sat exactly at
      // the threshold, where the node got TIME_NEVER without a draw.
      next = t + waiting_time(r.rng, new_rate);
    else
      // The remaining waiting time shrinks or grows with the rate. The ratio
      // can overflow only where the rates span more than the doubles, which
      // makes them fragile: the exact path guards it.
      next = Exact ? rescaled_time(r.rng, old_time, t, old_rate, new_rate)
                   : (old_time - t) * (old_rate / new_rate) + t;
    items[p].time = next;
    // The heap order held before this change, so the entry moves only
    // towards its new time; a time that is not comparable takes the
    // general update.
    if (next < old_time)
      heap_sift_up(items, b, p, records);
    else if (next > old_time)
      heap_sift_down(items, b, end, p, records);
    else if (!(next == old_time))
      heap_update(items, b, end, p, records);
    h.rate = new_rate;
  }
  r.total_rate = total_rate;
  r.total_error = total_error;
}

template <bool Susceptible, bool Deferred, bool Exact>
void update_layer_as(const SharedState& s, RoundState& r, uint64_t k, double sign, uint32_t node, double t) {
  const bool weighted = s.graph->weighted != 0;
  if (k == 0) {
    if (weighted)
      update_neighbours<true, true, Susceptible, Deferred, Exact>(s, r, k, sign, node, t);
    else
      update_neighbours<false, true, Susceptible, Deferred, Exact>(s, r, k, sign, node, t);
  } else {
    if (weighted)
      update_neighbours<true, false, Susceptible, Deferred, Exact>(s, r, k, sign, node, t);
    else
      update_neighbours<false, false, Susceptible, Deferred, Exact>(s, r, k, sign, node, t);
  }
}

template <bool Susceptible, bool Deferred>
void update_layer(const SharedState& s, RoundState& r, uint64_t k, double sign, uint32_t node, double t) {
  if (r.fragile)
    update_layer_as<Susceptible, Deferred, true>(s, r, k, sign, node, t);
  else
    update_layer_as<Susceptible, Deferred, false>(s, r, k, sign, node, t);
}

// The failures of an output, with the system's reason when there is one.
void print_output_reason(const OutputFile& file) {
  if (file.error() != 0) console_printf("reason: %s\n", file.reason().c_str());
}

void fail_open(const std::string& path, const OutputFile& file) {
  console_printf("open output file[%s] faild\n", path.c_str());
  print_output_reason(file);
}

void fail_write(const std::string& path, const OutputFile& file) {
  console_printf("write output file[%s] failed\n", path.c_str());
  print_output_reason(file);
}

// Records the event: the interval table with several rounds, otherwise the
// population and the event line. False when the run must end with -1.
inline bool record_event(const SharedState& s, const RoundState& r, EventSink& sink, const Event& ev, double t,
                         double total_before) {
  if (sink.table) return interval_table_add(*sink.table, t, ev);
  NodeStatus& status = *sink.status;
  --status.population[ev.from];
  ++status.population[ev.to];
  if (sink.receiver) {
    sink.receiver->record(s, *r.trans, ev, t, total_before, status);
    return true;
  }
  write_event_line(*sink.log, t, total_before, ev, status);
  if (sink.annotate) write_inducer_sources(*s.graph, *r.trans, status, ev, *s.inducers, *sink.log);
  writer_put_char(*sink.log, '\n');
  return !sink.log->failed;
}

// Fires the node at the root at time t. False when the run must end with -1.
template <WeightMode Mode>
bool fire_event(const SharedState& s, RoundState& r, EventSink& sink, double t) {
  constexpr bool kSusceptible = Mode == WeightMode::FACTORS;
  const TransParam& trans = *s.trans;
  const uint64_t B = trans.status_begin, M = trans.comp_num, L = s.graph->layer_num;
  Event ev;
  ev.node = r.list.items[r.list.b].node;
  for (uint64_t k = 1; k < L; ++k) port::prefetch(s.adjacency[k].offset.get() + ev.node);
  NodeRecord& h = r.records[ev.node];
  const double* weight = node_weights<Mode>(r, h, ev.node, L);
  choose_transition_weights(B + h.comp, weight, L, *r.trans, ev, r.scratch, r.rng);
  ++r.event_count;
  if (sink.annotate) sink.status->status[ev.node] = ev.to;
  h.comp = static_cast<uint32_t>(ev.to - B);
  // A node that stays in its compartment changes no inducer weight.
  const bool moves = ev.from != ev.to;
  double* sign = r.sign.get();
  if (moves)
    for (uint64_t k = 0; k < L; ++k) {
      sign[k] = weight_change<Mode>(trans, r, ev, k);
      if (sign[k] != 0) prefetch_edges(s, r, k, ev.node);
    }
  if (log_level >= LOG_DEBUG) DEBUG("nrm", "event[%" PRIu64 "], time[%.4g]\n", r.event_count, t);
  if (r.fragile && !sink.table) settle_total(r);
  if (!record_event(s, r, sink, ev, t, r.total_rate)) return false;

  // The fired node's new rate and its next time.
  const double rate = entered_rate(r, ev.to - B, weight, L, M);
  const uint32_t p = h.pos;
  r.list.items[p].time = next_time(r, rate, t);
  // The neighbours' records are asked for before the fired node's entry
  // sinks through the heap, so that both wait for memory at the same time.
  if (moves)
    for (uint64_t k = 0; k < L; ++k)
      if (sign[k] != 0) prefetch_first_neighbours(s, r, k, ev.node);
  reaction_update<true>(r.list, r.records.get(), p);
  replace_in_total(r, rate, h.rate);
  h.rate = rate;

  if (moves)
    for (uint64_t k = 0; k < L; ++k)
      if (sign[k] != 0) update_layer<kSusceptible, false>(s, r, k, sign[k], ev.node, t);
  prefetch_next_root(s, r);
  return true;
}

// An action applies once the round reaches its time: before the next event
// at t, and also when no node can fire (next_time is infinite when no action
// is left). Then t becomes the earliest next time after the actions; false,
// with the failure in `end` and its time in t, when a moved node could not
// be recorded.
inline bool reach_actions(const SharedState& s, RoundState& r, EventSink& sink, double& t, RoundEnd& end) {
  if (!(r.schedule.next_time <= t)) return true;
  if (!apply_due_actions(s, r, sink, &t)) {
    end.failure = sink.table ? RoundFailure::INTERVAL : RoundFailure::WRITE;
    return false;
  }
  t = reaction_earliest(r.list, TIME_NEVER);
  return true;
}

}  // namespace

namespace {

template <WeightMode Mode>
void move_node_in(const SharedState& s, RoundState& r, const Event& ev, double t, bool deferred) {
  constexpr bool kSusceptible = Mode == WeightMode::FACTORS;
  const TransParam& trans = *s.trans;
  const uint64_t B = trans.status_begin, M = trans.comp_num, L = s.graph->layer_num;
  NodeRecord& h = r.records[ev.node];
  const double* weight = node_weights<Mode>(r, h, ev.node, L);
  h.comp = static_cast<uint32_t>(ev.to - B);
  const double rate = entered_rate(r, ev.to - B, weight, L, M);
  if (deferred) {
    defer_fresh(r, ev.node, rate);
  } else {
    const uint32_t p = h.pos;
    r.list.items[p].time = next_time(r, rate, t);
    reaction_update(r.list, r.records.get(), p);
  }
  replace_in_total(r, rate, h.rate);
  h.rate = rate;
  for (uint64_t k = 0; k < L; ++k) {
    const double sign = weight_change<Mode>(trans, r, ev, k);
    if (sign == 0) continue;
    if (deferred)
      update_layer<kSusceptible, true>(s, r, k, sign, ev.node, t);
    else
      update_layer<kSusceptible, false>(s, r, k, sign, ev.node, t);
  }
}

}  // namespace

void move_node(const SharedState& s, RoundState& r, const Event& ev, double t, bool deferred) {
  switch (s.mode) {
    case WeightMode::PLAIN: move_node_in<WeightMode::PLAIN>(s, r, ev, t, deferred); break;
    case WeightMode::GRADED: move_node_in<WeightMode::GRADED>(s, r, ev, t, deferred); break;
    case WeightMode::FACTORS: move_node_in<WeightMode::FACTORS>(s, r, ev, t, deferred); break;
  }
}

namespace {

// Everything one run_simulation call works with besides the states.
struct Run {
  ResultWriter out;
  ResultWriter rounds_out;
  IntervalTable table;
  double preprocess_time = 0;
  double simulation_start = 0;
};

// The final report; returns the run's result.
int finish(Run& run, const SimParam& sim, const NodeStatus& status, uint64_t last_events) {
  const bool several = sim.sim_rounds > 1;
  if (several)
    write_interval_table(run.table, status, sim.sim_rounds, run.out);
  else
    print_last_population(status);
  print_grouped("events number[ ", static_cast<int64_t>(last_events), " ]\n");
  print_duration("preprocess time cost[ ", run.preprocess_time, "]\n");
  print_duration("simulation time cost[ ", clock_seconds() - run.simulation_start, "]\n");

  TRACE("nrm", "Begin clean up\n");
  run.table.cells.clear();
  if (!run.rounds_out.file.is_open()) {
    const bool written = writer_close(run.out);
    if (!written) fail_write(sim.out_file, run.out.file);
    TRACE("nrm", "End clean up\n");
    return written ? 0 : -1;
  }
  // The rounds file first, the result file right after it: a new result
  // file always stands beside its own rounds file.
  const bool written = writer_close_pair(run.rounds_out, run.out);
  if (run.rounds_out.failed) fail_write(sim.rounds_file, run.rounds_out.file);
  if (run.out.failed) fail_write(sim.out_file, run.out.file);
  if (!written)
    for (const auto* kept : {&run.rounds_out, &run.out})
      if (!kept->failed && !kept->file.direct() && !kept->file.published())
        console_printf(
            "output file[%s] left as it was: the result file and the rounds file are replaced together\n",
            kept->path.c_str());
  TRACE("nrm", "End clean up\n");
  return written ? 0 : -1;
}

// The only round of a run (also with zero rounds): the event log.
int run_single_round(RoundState& round, const SharedState& shared, NodeStatus& status, const SimParam& sim,
                     Run& run) {
  rng_seed(round.rng, sim.random_seed, RNG_STREAM_SIMULATION);
  EventSink sink;
  sink.log = &run.out;
  sink.status = &status;
  sink.annotate = sim.show_inducer != 0;
  ProgressMeter meter;
  progress_init(meter, &round.event_count, run.simulation_start);
  TRACE("nrm", "Start simulation round [%zu/%zu]\n", size_t{1}, static_cast<size_t>(sim.sim_rounds));
  const RoundEnd end = run_round(shared, round, sink, meter, nullptr);
  round_state_store_status(round, shared, status);
  if (end.failure != RoundFailure::NONE) {
    interrupt_poll();
    if (end.failure == RoundFailure::WRITE)
      fail_write(sim.out_file, run.out.file);
    else
      print_round_failure(end, sim, run.table);
    writer_discard(run.out);
    return -1;
  }
  print_round_end(end, sim, 1);
  return finish(run, sim, status, end.events);
}

}  // namespace

std::atomic<bool> simulation_stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler sets the stop flag");

namespace {

// printf's "%.6g" of v, right-aligned in `width` like "%6g": std::to_chars
// formats as printf does in the "C" locale, while printf takes the road of
// multi-precision digits for a time as large as TIME_NEVER, which a run of
// many short rounds paid on every round's line.
char* put_g6(char* out, double v, int width) {
  char digits[32];
  const char* end = std::to_chars(digits, digits + sizeof digits, v, std::chars_format::general, 6).ptr;
  for (long pad = width - (end - digits); pad > 0; --pad) *out++ = ' ';
  return std::copy(const_cast<const char*>(digits), end, out);
}

char* put_u64(char* out, uint64_t v) { return std::to_chars(out, out + 20, v).ptr; }

char* put_text(char* out, const char* text) {
  while (*text) *out++ = *text++;
  return out;
}

}  // namespace

size_t format_round_end(char* line, const RoundEnd& end, const SimParam& sim, uint64_t round) {
  char* p = line;
  if (end.by_time) {
    p = put_g6(put_text(p, "T ["), end.time, 0);
    p = put_g6(put_text(p, "] \treach limit ["), sim.max_time, 6);
    p = put_u64(put_text(p, "], stop at ["), end.events);
    p = put_text(p, "] events.\t");
  } else {
    p = put_u64(put_text(p, "N ["), end.events);
    p = put_u64(put_text(p, "] \treach limit ["), sim.max_events);
    p = put_text(p, "], stop.\t");
  }
  p = put_u64(put_text(p, "stop simulation round ["), round);
  p = put_u64(put_text(p, "/"), sim.sim_rounds);
  p = put_text(p, "]\n");
  return static_cast<size_t>(p - line);
}

void print_round_end(const RoundEnd& end, const SimParam& sim, uint64_t round) {
  char line[ROUND_END_LINE_BYTES];
  console_write(line, format_round_end(line, end, sim, round));
}

void print_round_failure(const RoundEnd& end, const SimParam& sim, const IntervalTable& table) {
  switch (end.failure) {
    case RoundFailure::NONE:
    case RoundFailure::STOPPED: break;
    case RoundFailure::WRITE: console_printf("write output file[%s] failed\n", sim.out_file.c_str()); break;
    case RoundFailure::INTERVAL: print_interval_error(table, end.time); break;
    case RoundFailure::NO_MEMORY:
      console_printf("Memory allocation failure for the lines of [ROUNDS_FILE], size[%zu]\n",
                     static_cast<size_t>(round_lines_bytes(table, table.cells.size(), sim.sim_rounds)));
      break;
  }
}

void enter_node_records(SharedState& s, const NodeStatus& status, MatrixF64& inducer_weight,
                        Array<double>& rate, double total_rate) {
  const Graph& graph = *s.graph;
  const uint64_t n = graph.node_end, L = graph.layer_num;
  s.initial_records = alloc_huge<NodeRecord>(n);
  if (!s.initial_records) fail_alloc(n * sizeof(NodeRecord));
  for (uint64_t v = 0; v < n; ++v) {
    NodeRecord& h = s.initial_records[v];
    h.rate = rate[v];
    h.weight0 = L > 0 ? inducer_weight[0][v] : 0;
    h.pos = 0;
    h.comp = v < graph.node_begin ? 0 : static_cast<uint32_t>(status.status[v] - s.trans->status_begin);
    h.first0 = L > 0 ? s.adjacency[0].offset[v] : 0;
    h.last0 = L > 0 ? s.adjacency[0].offset[v + 1] : 0;
  }
  s.initial_total_rate = total_rate;
  // From here the records hold the rates and the weights of layer 0.
  rate.reset();
  if (L > 0) inducer_weight[0].reset();
  s.initial_weight = std::move(inducer_weight);
}

namespace {

// A schedule that changes infectiousness or node factors needs the mode
// that reads them from the start.
WeightMode weight_mode(const TransParam& trans, const SimParam& sim) {
  if (!trans.susceptibility.empty() || schedule_changes_node_factors(sim)) return WeightMode::FACTORS;
  return trans.infectiousness.empty() && !schedule_changes_infectiousness(sim) ? WeightMode::PLAIN
                                                                               : WeightMode::GRADED;
}

// Factors of 1 for every node, which node actions then change.
void unit_factors(TransParam& trans, uint64_t node_end) {
  if (!try_resize(trans.susceptibility, node_end) || !try_resize(trans.infectivity, node_end))
    fail_alloc(node_end * 2 * sizeof(double));
  std::fill(trans.susceptibility.begin(), trans.susceptibility.end(), 1.0);
  std::fill(trans.infectivity.begin(), trans.infectivity.end(), 1.0);
}

// The rows [INFECTIOUSNESS] would hold for the inducer list: 1 at each
// layer's inducer, 0 elsewhere.
std::vector<double> inducer_rows(const TransParam& trans) {
  const uint64_t B = trans.status_begin, M = trans.comp_num;
  std::vector<double> rows;
  if (!try_resize(rows, trans.layer_num * M)) fail_alloc(trans.layer_num * M * sizeof(double));
  for (uint64_t k = 0; k < trans.layer_num; ++k) rows[k * M + trans.inducer[k] - B] = 1;
  return rows;
}

// The factors in force follow the rates in force (the round's copy under a
// schedule).
void point_at_factors(RoundState& r, const SharedState& s) {
  const TransParam& t = *r.trans;
  const bool graded = s.mode != WeightMode::PLAIN, factors = s.mode == WeightMode::FACTORS;
  r.infectiousness = graded ? t.infectiousness.data() : nullptr;
  r.susceptibility = factors ? t.susceptibility.data() : nullptr;
  r.infectivity = factors ? t.infectivity.data() : nullptr;
}

}  // namespace

void shared_state_init(SharedState& s, Graph& graph, TransParam& trans, const NodeStatus& status,
                       const SimParam& sim) {
  s.graph = &graph;
  s.trans = &trans;
  s.sim = &sim;
  check_model_ranges(graph, trans, status);
  s.adjacency = build_adjacency(graph);
  check_rate_bounds(graph, trans, sim, s.adjacency);
  // Nothing reads the stored edges once they are grouped by source.
  release_edge_arrays(graph);
  s.mode = weight_mode(trans, sim);
  // The weighted modes read every layer's row of infectiousness; node
  // factors alone keep the inducer list's meaning.
  if (s.mode != WeightMode::PLAIN && trans.infectiousness.empty()) trans.infectiousness = inducer_rows(trans);
  if (s.mode == WeightMode::FACTORS && trans.susceptibility.empty()) unit_factors(trans, graph.node_end);
  MatrixF64 inducer_weight;
  Array<double> rate;
  const double total_rate = init_weights_and_rates(graph, trans, status, s.adjacency, inducer_weight, rate);
  s.inducers = &s.adjacency;
  if (sim.show_inducer && graph.directed) {
    // On a directed network the edges leaving the fired node are those it
    // induces; its inducers are the sources of the edges that reach it.
    s.reverse = build_reverse_adjacency(s.adjacency, graph.node_end);
    s.inducers = &s.reverse;
  }
  flatten_rate_totals(s);
  s.max_degree = largest_degree(s);
  s.schedule_length = schedule_length(sim);
  exactness_init(s);
  enter_node_records(s, status, inducer_weight, rate, total_rate);
}

void round_state_init(RoundState& r, const SharedState& s) {
  const uint64_t n = s.graph->node_end, L = s.graph->layer_num;
  init_choice_scratch(r.scratch, *s.trans);
  r.pending = alloc_array<PendingChange>(s.max_degree);
  if (!r.pending) fail_alloc(s.max_degree * sizeof(PendingChange));
  r.sign = alloc_zeroed<double>(L);
  if (!r.sign) fail_alloc(L * 8);
  reaction_list_init(r.list, s.graph->node_begin, s.graph->node_end);
  round_schedule_init(r, s);
  point_at_factors(r, s);
  if (r.records) return;  // adopted
  r.records = alloc_huge<NodeRecord>(n);
  if (!r.records) fail_alloc(n * sizeof(NodeRecord));
  if (!try_resize(r.weight, L)) fail_alloc(L * 8);
  for (uint64_t k = 1; k < L; ++k) {
    r.weight[k] = alloc_huge<double>(n);
    if (!r.weight[k]) fail_alloc(n * 8);
  }
}

void round_state_reset(RoundState& r, const SharedState& s) {
  const uint64_t n = s.graph->node_end, L = s.graph->layer_num;
  std::copy_n(s.initial_records.get(), n, r.records.get());
  for (uint64_t k = 1; k < L; ++k) std::copy_n(s.initial_weight[k].get(), n, r.weight[k].get());
  r.total_rate = s.initial_total_rate;
  r.total_error = 0;
  r.event_count = 0;
  round_schedule_reset(r, s);
  point_at_factors(r, s);
}

void round_state_adopt(RoundState& r, SharedState& s) {
  r.records = std::move(s.initial_records);
  r.weight = std::move(s.initial_weight);
  r.total_rate = s.initial_total_rate;
  r.total_error = 0;
  r.event_count = 0;
}

namespace {

// The events of a round from its first time t on, in the run's mode.
template <WeightMode Mode>
void run_events(const SharedState& s, RoundState& r, EventSink& sink, ProgressMeter& meter,
                const std::atomic<bool>* stop, double t, RoundEnd& end) {
  const SimParam& sim = *s.sim;
  end.by_time = beyond_limit(t, sim.max_time);
  while (!end.by_time) {
    if (r.event_count >= sim.max_events) break;
    // A signal stops the round like the stop flags; the calling thread ends
    // the run once the workers are out of the way (interrupt_poll).
    if (interrupt_pending() || simulation_stop_requested.load(std::memory_order_relaxed) ||
        (stop && stop->load(std::memory_order_relaxed))) {
      end.failure = RoundFailure::STOPPED;
      break;
    }
    if (!fire_event<Mode>(s, r, sink, t)) {
      end.failure = sink.table ? RoundFailure::INTERVAL : RoundFailure::WRITE;
      break;
    }
    REACTION_LIST_ASSERT(r.list, r.records.get());
    progress_tick(meter);
    t = reaction_earliest(r.list, TIME_NEVER);
    // The round ends at its last event: the actions after it do not apply,
    // so that neither the table nor the event log holds a move the round
    // never reached.
    if (r.event_count < sim.max_events && !reach_actions(s, r, sink, t, end)) break;
    end.by_time = beyond_limit(t, sim.max_time);
  }
  end.time = t;
}

}  // namespace

RoundEnd run_round(const SharedState& s, RoundState& r, EventSink& sink, ProgressMeter& meter,
                   const std::atomic<bool>* stop) {
  RoundEnd end;
  draw_first_times(r);
  double t = reaction_earliest(r.list, TIME_NEVER);
  // A round that may fire no event applies no action either.
  if (s.sim->max_events > 0 && !reach_actions(s, r, sink, t, end)) {
    end.time = t;
    return end;
  }
  switch (s.mode) {
    case WeightMode::PLAIN: run_events<WeightMode::PLAIN>(s, r, sink, meter, stop, t, end); break;
    case WeightMode::GRADED: run_events<WeightMode::GRADED>(s, r, sink, meter, stop, t, end); break;
    case WeightMode::FACTORS: run_events<WeightMode::FACTORS>(s, r, sink, meter, stop, t, end); break;
  }
  end.events = r.event_count;
  return end;
}

void round_state_store_status(const RoundState& r, const SharedState& s, NodeStatus& status) {
  if (!r.records) return;
  for (uint64_t v = s.graph->node_begin; v < s.graph->node_end; ++v)
    status.status[v] = s.trans->status_begin + r.records[v].comp;
}

int run_simulation(Graph& graph, TransParam& trans, NodeStatus& status, SimParam& sim,
                   const ThreadOptions& options) {
  if (log_level > 1) {
    dump_trans_param(trans);
    dump_edges(graph);
    dump_status(status);
  }
  Run run;
  const double preprocess_start = clock_seconds();
  SharedState shared;
  shared_state_init(shared, graph, trans, status, sim);
  const bool several = sim.sim_rounds > 1;
  const bool rounds_file = several && !sim.rounds_file.empty();
  // The program refuses it before the loading; a caller of its own is
  // refused here.
  if (rounds_file && refuse_rounds_file_as_result(sim.out_file.c_str(), sim.rounds_file.c_str())) return -1;

  // The allocations of the run come before the result files are opened, so
  // that a lack of memory is reported as such. (The workers' states are
  // made once their number is known; the targets are replaced only by
  // complete files in any case.)
  RoundState single;
  if (!several) {
    round_state_adopt(single, shared);
    round_state_init(single, shared);
  } else {
    check_rounds_fit_table(sim, graph.node_num);
    interval_table_init(run.table, sim, trans);
  }
  if (!writer_reserve(run.out) || (rounds_file && !writer_reserve(run.rounds_out)))
    fatal("Memory allocation failure, size[%zu]\n", WRITER_BUFFER_BYTES);
  // Rank 0 alone writes the files; the others send it their rounds.
  const bool writes = ranks_rank() == 0;
  // An interrupt that ends the wait for a FIFO's reader ends the run as
  // anywhere else.
  if (writes && !writer_open(run.out, sim.out_file.c_str())) {
    interrupt_poll();
    fail_open(sim.out_file, run.out.file);
    return -1;
  }
  if (writes && rounds_file && !writer_open(run.rounds_out, sim.rounds_file.c_str())) {
    writer_discard(run.out);
    interrupt_poll();
    fail_open(sim.rounds_file, run.rounds_out.file);
    return -1;
  }
  if (several) TRACE("nrm", "save initial status success\n");
  run.preprocess_time = clock_seconds() - preprocess_start;
  print_duration("preprocess time cost[ ", run.preprocess_time, "]\n");
  // One round, or one line per event: rank 0 runs the rounds alone.
  if (!ranks_release(sim, several && log_level < LOG_DEBUG)) {
    if (writes) writer_discard(run.out);
    if (writes && rounds_file) writer_discard(run.rounds_out);
    return -1;
  }
  if (!several) {
    run.simulation_start = clock_seconds();
    return run_single_round(single, shared, status, sim, run);
  }

  const uint32_t workers = choose_workers(shared, status, options);
  run.simulation_start = clock_seconds();
  RoundEnd last;
  if (run_rounds(shared, status, workers, run.table, rounds_file && writes ? &run.rounds_out : nullptr, last) !=
      0) {
    interrupt_poll();
    if (writes) writer_discard(run.out);
    if (writes && rounds_file) writer_discard(run.rounds_out);
    return -1;
  }
  if (!writes) return 0;
  return finish(run, sim, status, last.events);
}
