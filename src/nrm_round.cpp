// The event loop of one round: the event step, the neighbour walk, the
// scheduled moves and the round itself.
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "console.h"
#include "durations.h"
#include "interrupt.h"
#include "nrm.h"
#include "nrm_engine.h"
#include "nrm_heap.h"
#include "nrm_measures.h"
#include "port.h"

namespace {

// A round stops at the first time beyond max_time, and also at TIME_NEVER
// or infinity whatever max_time is: no node can fire then.
inline bool beyond_limit(double t, double max_time) { return !(t <= max_time) || t >= TIME_NEVER; }

// A node's next time after time t for rate `rate`: a fresh draw, or
// TIME_NEVER for a rate under the threshold.
inline double next_time(RoundState& r, double rate, double t) {
  return rate > RATE_EPSILON ? t + waiting_time(r.rng, rate) : TIME_NEVER;
}

// The deadline of a node that enters compartment status_begin + to at time
// t: t plus a sojourn drawn from the compartment's law in force, or
// TIME_NEVER for a compartment without one.
inline double entry_deadline(RoundState& r, uint64_t to, double t) {
  const Duration& d = r.trans->duration[to];
  if (d.form == DurationForm::exponential) return TIME_NEVER;
  return std::min(t + sample_sojourn(r.rng, d), TIME_NEVER);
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
// threshold, in node order; then the heap, built bottom-up. With [DURATION]
// every node enters its compartment at time 0: its deadline is drawn after
// its induced time.
void draw_first_times(RoundState& r) {
  ReactionList& list = r.list;
  for (uint64_t v = list.b; v < list.end; ++v) {
    const double rate = r.records[v].rate;
    list.items[v].node = static_cast<uint32_t>(v);
    list.items[v].time = next_time(r, rate, 0);  // 0 + w is w exactly
    if (r.later)
      list.items[v].time = set_clocks(r.later[v], list.items[v].time, entry_deadline(r, r.records[v].comp, 0));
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
// Durations: only the induced clock is rescaled; the deadline stays where
// the neighbour's entry put it. Exact: the rates in force are fragile; the
// rates then follow the weights, not only the changes.
template <bool Weighted, bool Layer0, bool Susceptible, bool Deferred, bool Durations, bool Exact>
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
  double* later = r.later.get();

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
    const double old_key = items[p].time;
    const double old_time = Durations ? induced_of(old_key, later[j]) : old_key;
    double next;
    if (new_rate < RATE_EPSILON)
      next = TIME_NEVER;
    else if (old_rate < RATE_EPSILON || old_time >= TIME_NEVER)
      // No clock to rescale: the rate rises from zero, or it sat exactly at
      // the threshold, where the node got TIME_NEVER without a draw.
      next = t + waiting_time(r.rng, new_rate);
    else
      // The remaining waiting time of the induced clock shrinks or grows
      // with the rate. The ratio can overflow only where the rates span
      // more than the doubles, which makes them fragile: the exact path
      // guards it.
      next = Exact ? rescaled_time(r.rng, old_time, t, old_rate, new_rate)
                   : (old_time - t) * (old_rate / new_rate) + t;
    if constexpr (Durations) next = set_clocks(later[j], next, deadline_of(old_key, later[j]));
    items[p].time = next;
    // The heap order held before this change, so the entry moves only
    // towards its new time; a time that is not comparable takes the
    // general update.
    if (next < old_key)
      heap_sift_up(items, b, p, records);
    else if (next > old_key)
      heap_sift_down(items, b, end, p, records);
    else if (!(next == old_key))
      heap_update(items, b, end, p, records);
    h.rate = new_rate;
  }
  r.total_rate = total_rate;
  r.total_error = total_error;
}

template <bool Susceptible, bool Deferred, bool Durations, bool Exact>
void update_layer_as(const SharedState& s, RoundState& r, uint64_t k, double sign, uint32_t node, double t) {
  const bool weighted = s.graph->weighted != 0;
  if (k == 0) {
    if (weighted)
      update_neighbours<true, true, Susceptible, Deferred, Durations, Exact>(s, r, k, sign, node, t);
    else
      update_neighbours<false, true, Susceptible, Deferred, Durations, Exact>(s, r, k, sign, node, t);
  } else {
    if (weighted)
      update_neighbours<true, false, Susceptible, Deferred, Durations, Exact>(s, r, k, sign, node, t);
    else
      update_neighbours<false, false, Susceptible, Deferred, Durations, Exact>(s, r, k, sign, node, t);
  }
}

template <bool Susceptible, bool Deferred, bool Durations = false>
void update_layer(const SharedState& s, RoundState& r, uint64_t k, double sign, uint32_t node, double t) {
  if (r.fragile)
    update_layer_as<Susceptible, Deferred, Durations, true>(s, r, k, sign, node, t);
  else
    update_layer_as<Susceptible, Deferred, Durations, false>(s, r, k, sign, node, t);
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
  if (sink.infector)
    write_infector(*sink.log, draw_infector(*s.graph, *r.trans, status, ev, *s.inducers, *sink.infector));
  else if (sink.annotate)
    write_inducer_sources(*s.graph, *r.trans, status, ev, *s.inducers, *sink.log);
  writer_put_char(*sink.log, '\n');
  return !sink.log->failed;
}

// Fires the node at the root at time t. False when the run must end with -1.
//
// Durations: the node fired by its deadline takes the split of its nodal
// row, else the edge-based transitions (a compartment with a law has no
// nodal rates). Either way it enters a compartment: a fresh induced time and
// a fresh deadline, drawn in that order.
template <WeightMode Mode, bool Durations = false>
bool fire_event(const SharedState& s, RoundState& r, EventSink& sink, double t) {
  constexpr bool kSusceptible = Mode == WeightMode::FACTORS;
  const TransParam& trans = *s.trans;
  const uint64_t B = trans.status_begin, M = trans.comp_num, L = s.graph->layer_num;
  Event ev;
  ev.node = r.list.items[r.list.b].node;
  for (uint64_t k = 1; k < L; ++k) port::prefetch(s.adjacency[k].offset.get() + ev.node);
  NodeRecord& h = r.records[ev.node];
  const double* weight = node_weights<Mode>(r, h, ev.node, L);
  if (Durations && deadline_is_key(r.later[ev.node]))
    choose_split(B + h.comp, *r.trans, ev, r.scratch, r.rng);
  else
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
  if constexpr (Durations)
    r.list.items[p].time = set_clocks(r.later[ev.node], r.list.items[p].time, entry_deadline(r, ev.to - B, t));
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
      if (sign[k] != 0) update_layer<kSusceptible, false, Durations>(s, r, k, sign[k], ev.node, t);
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

// Durations: the moved node enters its compartment with a fresh deadline,
// in the heap at once; a deferred induced clock is set beside it when the
// actions of the time are done.
template <WeightMode Mode, bool Durations>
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
    if constexpr (Durations) {
      const uint32_t p = h.pos;
      double& key = r.list.items[p].time;
      key = set_clocks(r.later[ev.node], induced_of(key, r.later[ev.node]), entry_deadline(r, ev.to - B, t));
      reaction_update(r.list, r.records.get(), p);
    }
  } else {
    const uint32_t p = h.pos;
    r.list.items[p].time = next_time(r, rate, t);
    if constexpr (Durations)
      r.list.items[p].time =
          set_clocks(r.later[ev.node], r.list.items[p].time, entry_deadline(r, ev.to - B, t));
    reaction_update(r.list, r.records.get(), p);
  }
  replace_in_total(r, rate, h.rate);
  h.rate = rate;
  for (uint64_t k = 0; k < L; ++k) {
    const double sign = weight_change<Mode>(trans, r, ev, k);
    if (sign == 0) continue;
    if (deferred)
      update_layer<kSusceptible, true, Durations>(s, r, k, sign, ev.node, t);
    else
      update_layer<kSusceptible, false, Durations>(s, r, k, sign, ev.node, t);
  }
}

}  // namespace

namespace {

template <bool Durations>
void move_node_as(const SharedState& s, RoundState& r, const Event& ev, double t, bool deferred) {
  switch (s.mode) {
    case WeightMode::PLAIN: move_node_in<WeightMode::PLAIN, Durations>(s, r, ev, t, deferred); break;
    case WeightMode::GRADED: move_node_in<WeightMode::GRADED, Durations>(s, r, ev, t, deferred); break;
    case WeightMode::FACTORS: move_node_in<WeightMode::FACTORS, Durations>(s, r, ev, t, deferred); break;
  }
}

}  // namespace

void move_node(const SharedState& s, RoundState& r, const Event& ev, double t, bool deferred) {
  if (s.durations)
    move_node_as<true>(s, r, ev, t, deferred);
  else
    move_node_as<false>(s, r, ev, t, deferred);
}

std::atomic<bool> simulation_stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler sets the stop flag");

namespace {

// The events of a round from its first time t on, in the run's mode.
template <WeightMode Mode, bool Durations>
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
    if (!fire_event<Mode, Durations>(s, r, sink, t)) {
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

template <bool Durations>
void run_events_as(const SharedState& s, RoundState& r, EventSink& sink, ProgressMeter& meter,
                   const std::atomic<bool>* stop, double t, RoundEnd& end) {
  switch (s.mode) {
    case WeightMode::PLAIN: run_events<WeightMode::PLAIN, Durations>(s, r, sink, meter, stop, t, end); break;
    case WeightMode::GRADED: run_events<WeightMode::GRADED, Durations>(s, r, sink, meter, stop, t, end); break;
    case WeightMode::FACTORS:
      run_events<WeightMode::FACTORS, Durations>(s, r, sink, meter, stop, t, end);
      break;
  }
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
  if (s.durations)
    run_events_as<true>(s, r, sink, meter, stop, t, end);
  else
    run_events_as<false>(s, r, sink, meter, stop, t, end);
  end.events = r.event_count;
  return end;
}

void round_state_store_status(const RoundState& r, const SharedState& s, NodeStatus& status) {
  if (!r.records) return;
  for (uint64_t v = s.graph->node_begin; v < s.graph->node_end; ++v)
    status.status[v] = s.trans->status_begin + r.records[v].comp;
}
