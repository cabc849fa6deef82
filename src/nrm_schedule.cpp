// The scheduled actions of a round: the round's copy of the rates, the
// cursor over the actions, and the application of each kind.
//
// An action finds its nodes by one pass over the node records (compartment
// and weight, read in order) and updates only the nodes whose rate changes,
// each by one heap update: the reaction list is never rebuilt.
#include "nrm_schedule.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include "console.h"
#include "nrm_engine.h"

namespace {

constexpr double kNoAction = std::numeric_limits<double>::infinity();
// RoundSchedule::hazard of a node no action of the time has touched, and of
// one without a clock.
constexpr double kUntouched = std::numeric_limits<double>::quiet_NaN();
constexpr double kNoClock = -1;

[[noreturn]] void fail_alloc(uint64_t bytes) {
  fatal("Memory allocation failure, size[%zu]\n", static_cast<size_t>(bytes));
}

bool holds_kind(const SimParam& sim, size_t length, ActionKind kind) {
  for (size_t i = 0; i < length; ++i)
    if (sim.schedule[i].kind == kind) return true;
  return false;
}

bool moves_nodes(const SimParam& sim, size_t length) { return holds_kind(sim, length, ActionKind::move); }

// Infectiousness and node actions change inducer weights, which the rate
// actions leave alone.
bool changes_weights(ActionKind kind) { return kind == ActionKind::infectiousness || kind == ActionKind::node; }

bool changes_weights(const SimParam& sim, size_t length) {
  return holds_kind(sim, length, ActionKind::infectiousness) || holds_kind(sim, length, ActionKind::node);
}

size_t node_actions(const SimParam& sim, size_t length) {
  size_t n = 0;
  for (size_t i = 0; i < length; ++i) n += sim.schedule[i].kind == ActionKind::node;
  return n;
}

// A matrix shaped as `from`, its entries left unset.
void shape_like(RateMatrix& to, const RateMatrix& from) {
  if (!to.init(from.row_begin(), from.row_end())) fail_alloc((from.row_end() - from.row_begin()) * 8);
  for (uint64_t row = from.row_begin(); row < from.row_end(); ++row)
    if (!to.alloc_row(row)) fail_alloc(to.row_bytes());
}

void copy_rows(RateMatrix& to, const RateMatrix& from) {
  const uint64_t n = from.row_end() - from.row_begin() + 1;
  for (uint64_t row = from.row_begin(); row < from.row_end(); ++row)
    std::copy_n(from[row].columns(), n, to[row].columns());
}

// The row's total again, added in column order as the configuration reader
// adds it, so that restoring the configured rates restores the total bit for
// bit.
double row_total(const RateMatrix& m, uint64_t row) {
  const uint64_t M = m.row_end() - m.row_begin();
  const double* r = m[row].columns();
  double sum = 0;
  for (uint64_t c = 0; c < M; ++c) sum += r[c];
  return sum;
}

void point_at_rates(RoundState& r, const SharedState& s) {
  if (s.schedule_length == 0) {
    r.trans = s.trans;
    r.nodal_total = s.nodal_total.get();
    r.edged_total = s.edged_total.get();
  } else {
    r.trans = &r.schedule.rates;
    r.nodal_total = r.schedule.nodal_total.get();
    r.edged_total = r.schedule.edged_total.get();
  }
}

// The node's rate from its compartment and weights under the rates in
// force, added as the event step adds it.
double rate_in_force(const SharedState& s, const RoundState& r, uint32_t v) {
  return rate_from_components(r, s.trans->comp_num, s.graph->layer_num, v);
}

// Gives node v its new rate at time t, with a next time exact for it. The
// caller adds the rates up again afterwards.
void give_rate(RoundState& r, uint32_t v, double new_rate, double t) {
  NodeRecord& h = r.records[v];
  const double old_rate = h.rate;
  if (new_rate == old_rate) return;
  const uint32_t p = h.pos;
  const double old_time = induced_time(r, v);
  double next;
  if (new_rate < RATE_EPSILON)
    next = TIME_NEVER;
  else if (old_rate < RATE_EPSILON || old_time >= TIME_NEVER)
    next = t + waiting_time(r.rng, new_rate);  // no clock to rescale
  else
    next = rescaled_time(r.rng, old_time, t, old_rate, new_rate);
  set_induced(r, v, next);
  reaction_update(r.list, r.records.get(), p);
  h.rate = new_rate;
}

// Whether node v's rate follows a changed total: changed[c] flags the nodal
// total of compartment c, changed[M + k M + c] its edge-based total on layer
// k, which concerns only the nodes with inducer weight on k (the others'
// rates did not change). `layers` lists the layers with a flag set.
bool follows_change(const RoundState& r, const uint8_t* changed, uint64_t M,
                    const std::vector<uint64_t>& layers, uint64_t v) {
  const NodeRecord& h = r.records[v];
  if (changed[h.comp]) return true;
  for (const uint64_t k : layers)
    if (changed[M + k * M + h.comp] && (k == 0 ? h.weight0 : r.weight[k][v]) != 0) return true;
  return false;
}

// Sets the rates of a rate action into the round's copy and its flat
// totals.
void set_rates(const SharedState& s, RoundState& r, const ScheduleAction& a) {
  RoundSchedule& own = r.schedule;
  const uint64_t B = s.trans->status_begin, M = s.trans->comp_num;
  // A compartment with a law: the split of its end changes, and the law of
  // the nodes that enter it afterwards; no rate does.
  if (a.kind == ActionKind::duration) {
    own.rates.duration[a.from - B] = a.sojourn;
    return;
  }
  if (a.kind == ActionKind::nodal && has_law(own.rates, a.from)) {
    own.rates.split[(a.from - B) * M + a.to - B] = a.value;
    return;
  }
  if (a.kind == ActionKind::nodal) {
    own.rates.nodal[a.from][a.to] = a.value;
    const double total = row_total(own.rates.nodal, a.from);
    own.rates.nodal[a.from][B + M] = total;
    own.nodal_total[a.from - B] = total;
    return;
  }
  RateMatrix& m = own.rates.edged[a.layer];
  const RateMatrix& configured = s.trans->edged[a.layer];
  for (uint64_t c = B; c < B + M; ++c) {
    if (a.kind == ActionKind::edged) {
      if (c != a.from) continue;
      m[c][a.to] = a.value;
    } else {
      for (uint64_t j = B; j < B + M; ++j) m[c][j] = a.value * configured[c][j];
    }
    const double total = row_total(m, c);
    m[c][B + M] = total;
    own.edged_total[a.layer * M + c - B] = total;
  }
}

void save_start_totals(const SharedState& s, RoundState& r) {
  RoundSchedule& own = r.schedule;
  const uint64_t M = s.trans->comp_num, L = s.graph->layer_num;
  std::copy_n(own.nodal_total.get(), M, own.start_total.get());
  std::copy_n(own.edged_total.get(), L * M, own.start_total.get() + M);
}

// Flags the totals that differ from those save_start_totals kept, and lists
// the layers with a flag in `layers`; false when every total is as it was.
bool flag_changes(const SharedState& s, RoundState& r, std::vector<uint64_t>& layers) {
  RoundSchedule& own = r.schedule;
  const uint64_t M = s.trans->comp_num, L = s.graph->layer_num;
  uint8_t* changed = own.changed.get();
  bool any = false;
  for (uint64_t c = 0; c < M; ++c) any |= (changed[c] = own.nodal_total[c] != own.start_total[c]);
  layers.clear();
  for (uint64_t k = 0; k < L; ++k) {
    bool layer_changed = false;
    for (uint64_t c = 0; c < M; ++c) {
      const uint64_t i = M + k * M + c;
      layer_changed |= (changed[i] = own.edged_total[k * M + c] != own.start_total[i]);
    }
    if (layer_changed) layers.push_back(k);
    any |= layer_changed;
  }
  return any;
}

// Node v's rate follows the weight and factor changes of the actions of a
// time (bit 1 of its flag; bit 2 marks a node whose infectivity before them
// is kept).
constexpr uint8_t kFollows = 1, kInfectivityKept = 2;

void mark(RoundSchedule& own, uint32_t v) {
  if (own.marked[v] & kFollows) return;
  own.marked[v] |= kFollows;
  own.marked_nodes[own.marked_count++] = v;
}

// Adds d times each edge's weight (1 without weights) to the inducer weight
// on layer k of every node v's edges reach, and flags them.
void spread(const SharedState& s, RoundState& r, uint64_t k, uint32_t v, double d) {
  const LayerAdjacency& a = s.adjacency[k];
  for (uint32_t i = a.offset[v]; i < a.offset[uint64_t{v} + 1]; ++i) {
    const uint32_t j = a.dst[i];
    const double change = a.weight ? d * a.weight[i] : d;
    if (k == 0)
      r.records[j].weight0 += change;
    else
      r.weight[k][j] += change;
    mark(r.schedule, j);
  }
}

// The infectiousness actions of [first, last): the rows in force take their
// values, then every node in a compartment whose infectiousness on a layer
// differs from before them changes its neighbours' weights there by the
// difference times its infectivity, in one pass over the nodes. A weight
// raised a millionfold and set back at the same time changes nothing.
void change_infectiousness(const SharedState& s, RoundState& r, const ScheduleAction* first,
                           const ScheduleAction* last) {
  RoundSchedule& own = r.schedule;
  const uint64_t B = s.trans->status_begin, M = s.trans->comp_num, L = s.graph->layer_num;
  double* rows = own.rates.infectiousness.data();
  double* change = own.infectiousness_change.get();
  std::copy_n(rows, L * M, change);
  for (const ScheduleAction* a = first; a != last; ++a)
    if (a->kind == ActionKind::infectiousness) rows[a->layer * M + a->from - B] = a->value;
  bool any = false;
  for (uint64_t i = 0; i < L * M; ++i) any |= (change[i] = rows[i] - change[i]) != 0;
  if (!any) return;
  for (uint64_t v = r.list.b; v < r.list.end; ++v) {
    const uint32_t c = r.records[v].comp;
    const double f = r.infectivity ? r.infectivity[v] : 1.0;
    for (uint64_t k = 0; k < L; ++k)
      if (change[k * M + c] != 0 && f != 0) spread(s, r, k, static_cast<uint32_t>(v), change[k * M + c] * f);
  }
}

// The node actions of [first, last), after the infectiousness ones: each
// node takes the factors of its last action; its own rate follows its
// susceptibility, and its neighbours' weights the difference of its
// infectivity times the infectiousness of its compartment in force.
void change_node_factors(const SharedState& s, RoundState& r, const ScheduleAction* first,
                         const ScheduleAction* last) {
  RoundSchedule& own = r.schedule;
  TransParam& factors = own.rates;
  const uint64_t M = s.trans->comp_num, L = s.graph->layer_num;
  std::vector<std::pair<uint32_t, double>>& before = own.infectivity_before;
  before.clear();
  for (const ScheduleAction* a = first; a != last; ++a) {
    if (a->kind != ActionKind::node) continue;
    const uint32_t v = static_cast<uint32_t>(a->node);
    if (!(own.marked[v] & kInfectivityKept)) {
      own.marked[v] |= kInfectivityKept;
      before.emplace_back(v, factors.infectivity[v]);
    }
    factors.susceptibility[v] = a->value;
    factors.infectivity[v] = a->infectivity;
    mark(own, v);
  }
  for (const auto& [v, was] : before) {
    own.marked[v] &= static_cast<uint8_t>(~kInfectivityKept);
    const double d = factors.infectivity[v] - was;
    if (d == 0) continue;
    const double* row = r.infectiousness + r.records[v].comp;
    for (uint64_t k = 0; k < L; ++k)
      if (row[k * M] != 0) spread(s, r, k, v, d * row[k * M]);
  }
}

void change_weights(const SharedState& s, RoundState& r, const ScheduleAction* first,
                    const ScheduleAction* last) {
  change_infectiousness(s, r, first, last);
  change_node_factors(s, r, first, last);
}

bool holds_weight_action(const ScheduleAction* first, const ScheduleAction* last) {
  for (const ScheduleAction* a = first; a != last; ++a)
    if (changes_weights(a->kind)) return true;
  return false;
}

// Actions of one time without a move, some of which change weights or
// factors: every rate set and every weight changed by the net change of
// the time, then each node whose rate follows takes its rate after all of
// them, its clock rescaled once; the rates are added up again.
void apply_weight_actions(const SharedState& s, RoundState& r, const ScheduleAction* first,
                          const ScheduleAction* last) {
  RoundSchedule& own = r.schedule;
  save_start_totals(s, r);
  for (const ScheduleAction* a = first; a != last; ++a)
    if (!changes_weights(a->kind)) set_rates(s, r, *a);
  const bool rates = flag_changes(s, r, own.layers);
  change_weights(s, r, first, last);
  const bool fragile = r.fragile = rates_fragile(s, r.nodal_total, r.edged_total);
  const uint64_t M = s.trans->comp_num;
  const double t = first->time;
  if (rates) {
    for (uint64_t v = r.list.b; v < r.list.end; ++v) {
      // As after rate actions: no residue is left to fragile rates.
      const bool snapped = fragile && snap_residues(s, r, static_cast<uint32_t>(v));
      if (snapped || (own.marked[v] & kFollows) || follows_change(r, own.changed.get(), M, own.layers, v))
        give_rate(r, static_cast<uint32_t>(v), rate_in_force(s, r, static_cast<uint32_t>(v)), t);
    }
  } else {
    // The rates are as fragile as before: only the changed weights can hold
    // a new residue.
    for (uint64_t i = 0; i < own.marked_count; ++i) {
      if (fragile) snap_residues(s, r, own.marked_nodes[i]);
      give_rate(r, own.marked_nodes[i], rate_in_force(s, r, own.marked_nodes[i]), t);
    }
  }
  for (uint64_t i = 0; i < own.marked_count; ++i) own.marked[own.marked_nodes[i]] = 0;
  own.marked_count = 0;
  r.total_rate = summed_rates(r);
  r.total_error = 0;
}

// An infectiousness or node action among actions of its time that include
// a move: the weights changed, and every node whose rate follows takes it,
// its clock deferred.
void defer_weight_action(const SharedState& s, RoundState& r, const ScheduleAction& a) {
  RoundSchedule& own = r.schedule;
  change_weights(s, r, &a, &a + 1);
  const bool fragile = r.fragile = rates_fragile(s, r.nodal_total, r.edged_total);
  for (uint64_t i = 0; i < own.marked_count; ++i) {
    const uint32_t v = own.marked_nodes[i];
    if (fragile) snap_residues(s, r, v);
    const double rate = rate_in_force(s, r, v);
    replace_in_total(r, rate, r.records[v].rate);
    defer_rate(r, v, rate);
    own.marked[v] = 0;
  }
  own.marked_count = 0;
}

// Rate actions of one time without a move: every rate set, then one pass
// that gives each node whose rate follows a change its rate after all of
// them, rescaling its clock once, and adds the rates up.
void apply_rate_actions(const SharedState& s, RoundState& r, const ScheduleAction* first,
                        const ScheduleAction* last) {
  save_start_totals(s, r);
  for (const ScheduleAction* a = first; a != last; ++a) set_rates(s, r, *a);
  std::vector<uint64_t>& layers = r.schedule.layers;
  if (!flag_changes(s, r, layers)) return;  // the rates end as they were
  const bool fragile = r.fragile = rates_fragile(s, r.nodal_total, r.edged_total);
  const uint64_t M = s.trans->comp_num;
  const uint8_t* changed = r.schedule.changed.get();
  const double t = first->time;
  double total = 0;
  for (uint64_t v = r.list.b; v < r.list.end; ++v) {
    // Residues that rates before were too small to feel are not left to
    // fragile ones (a residue of 1e-17 times a layer scaled by 1e300).
    const bool snapped = fragile && snap_residues(s, r, static_cast<uint32_t>(v));
    if (snapped || follows_change(r, changed, M, layers, v))
      give_rate(r, static_cast<uint32_t>(v), rate_in_force(s, r, static_cast<uint32_t>(v)), t);
    total += r.records[v].rate;
  }
  r.total_rate = total;
  r.total_error = 0;
}

// A rate action among actions of its time that include a move: the rates
// set, and every node whose rate follows takes it, its clock deferred.
void defer_rate_action(const SharedState& s, RoundState& r, const ScheduleAction& a) {
  save_start_totals(s, r);
  set_rates(s, r, a);
  std::vector<uint64_t>& layers = r.schedule.layers;
  if (!flag_changes(s, r, layers)) return;
  const bool fragile = r.fragile = rates_fragile(s, r.nodal_total, r.edged_total);
  const uint64_t M = s.trans->comp_num;
  const uint8_t* changed = r.schedule.changed.get();
  for (uint64_t v = r.list.b; v < r.list.end; ++v) {
    const bool snapped = fragile && snap_residues(s, r, static_cast<uint32_t>(v));
    if (!snapped && !follows_change(r, changed, M, layers, v)) continue;
    const double rate = rate_in_force(s, r, static_cast<uint32_t>(v));
    replace_in_total(r, rate, r.records[v].rate);
    defer_rate(r, static_cast<uint32_t>(v), rate);
  }
}

// After the last action of the time: every touched node takes the next time
// of its hazard under its rate now, the one rescale of its clock. The
// hazard of a clock is its rate times its remaining wait, exponential of mean
// 1 and independent of the other clocks given the state (memorylessness); no
// time passes between the actions, so it is still that after the rates
// changed any number of times, and hazard / rate is an exact wait for the
// final rate. A clock kept through a rate that was zero for no time is kept
// for the same reason.
void settle_deferred(RoundState& r, double t) {
  RoundSchedule& own = r.schedule;
  for (uint64_t i = 0; i < own.touched_count; ++i) {
    const uint32_t v = own.touched[i];
    double& hazard = own.hazard[v];
    const NodeRecord& h = r.records[v];
    double next = TIME_NEVER;
    if (h.rate >= RATE_EPSILON && hazard >= 0) {
      next = hazard / h.rate + t;
      // As in rescaled_time: a hazard beyond the doubles holds only rounding.
      if (!(next < TIME_NEVER)) next = t + waiting_time(r.rng, h.rate);
    }
    const uint32_t p = h.pos;
    set_induced(r, v, next);
    reaction_update(r.list, r.records.get(), p);
    hazard = kUntouched;
  }
  own.touched_count = 0;
  own.deferring = false;
}

// A moved node goes where an event would: the interval table, the receiver,
// or a line of the event log with the move marker. False when it cannot.
bool record_move(const SharedState& s, RoundState& r, EventSink& sink, const Event& ev, double t) {
  if (sink.table) return interval_table_add(*sink.table, t, ev, true);
  settle_total(r);
  NodeStatus& status = *sink.status;
  --status.population[ev.from];
  ++status.population[ev.to];
  if (sink.annotate) status.status[ev.node] = ev.to;
  if (sink.receiver) {
    sink.receiver->record_move(s, *r.trans, ev, t, r.total_rate, status);
    return true;
  }
  write_event_line(*sink.log, t, r.total_rate, ev, status);
  writer_put_str(*sink.log, " move\n");
  return !sink.log->failed;
}

// COUNT nodes drawn uniformly from those in FROM (all of them when fewer),
// by a partial shuffle of the candidates in node order, moved one by one in
// the order drawn.
bool apply_move(const SharedState& s, RoundState& r, EventSink& sink, const ScheduleAction& a) {
  const uint32_t from = static_cast<uint32_t>(a.from - s.trans->status_begin);
  uint32_t* candidates = r.schedule.candidates.get();
  uint64_t n = 0;
  for (uint64_t v = r.list.b; v < r.list.end; ++v)
    if (r.records[v].comp == from) candidates[n++] = static_cast<uint32_t>(v);
  const uint64_t moved = std::min(a.count, n);
  for (uint64_t i = 0; i < moved; ++i) {
    std::swap(candidates[i], candidates[i + rng_below(r.rng, n - i)]);
    Event ev;
    ev.node = candidates[i];
    ev.from = a.from;
    ev.to = a.to;
    if (!record_move(s, r, sink, ev, a.time)) return false;
    move_node(s, r, ev, a.time, r.schedule.deferring);
  }
  return true;
}

// Whether the actions [first, last) hold a move.
bool holds_move(const ScheduleAction* first, const ScheduleAction* last) {
  for (const ScheduleAction* a = first; a != last; ++a)
    if (a->kind == ActionKind::move) return true;
  return false;
}

// The end of the actions that share the time of actions[first].
size_t time_end(const std::vector<ScheduleAction>& actions, size_t first, size_t length) {
  size_t last = first + 1;
  while (last < length && actions[last].time == actions[first].time) ++last;
  return last;
}

// Whether some time of the first `length` actions has a move and another
// action: the rounds then need the deferred clocks.
bool defers_clocks(const SimParam& sim, size_t length) {
  for (size_t i = 0; i < length;) {
    const size_t j = time_end(sim.schedule, i, length);
    if (j - i > 1 && holds_move(&sim.schedule[i], &sim.schedule[i] + (j - i))) return true;
    i = j;
  }
  return false;
}

// The actions [first, last), which share their time, as one change. False
// when a moved node cannot be recorded; the clocks are settled all the same.
bool apply_actions_of_a_time(const SharedState& s, RoundState& r, EventSink& sink, const ScheduleAction* first,
                             const ScheduleAction* last) {
  if (log_level >= LOG_DEBUG)
    for (const ScheduleAction* a = first; a != last; ++a)
      DEBUG("nrm", "action[%zu], time[%.4g]\n", static_cast<size_t>(a->line), a->time);
  if (!holds_move(first, last)) {
    if (holds_weight_action(first, last))
      apply_weight_actions(s, r, first, last);
    else
      apply_rate_actions(s, r, first, last);
    return true;
  }
  if (last - first == 1) return apply_move(s, r, sink, *first);
  r.schedule.deferring = true;
  bool ok = true, rates = false;
  for (const ScheduleAction* a = first; ok && a != last; ++a) {
    if (a->kind == ActionKind::move) {
      ok = apply_move(s, r, sink, *a);
    } else if (changes_weights(a->kind)) {
      defer_weight_action(s, r, *a);
      rates = true;
    } else {
      defer_rate_action(s, r, *a);
      rates = true;
    }
  }
  settle_deferred(r, first->time);
  if (rates) {
    r.total_rate = summed_rates(r);
    r.total_error = 0;
  }
  return ok;
}

}  // namespace

uint64_t round_schedule_deferral_bytes(const SharedState& s) {
  if (!defers_clocks(*s.sim, s.schedule_length)) return 0;
  return uint64_t{s.graph->node_end} * (sizeof(double) + sizeof(uint32_t));
}

// The first change of v among the actions of a time: v joins the touched
// nodes with the remaining hazard of its clock. Its pending time is still
// that of its rate until now, which no action of the time has rescaled.
namespace {
double& touch(RoundState& r, uint32_t v) {
  RoundSchedule& own = r.schedule;
  double& hazard = own.hazard[v];
  if (!std::isnan(hazard)) return hazard;
  own.touched[own.touched_count++] = v;
  const NodeRecord& h = r.records[v];
  const double time = induced_time(r, v);
  hazard = h.rate < RATE_EPSILON || time >= TIME_NEVER ? kNoClock : (time - own.time) * h.rate;
  return hazard;
}
}  // namespace

void defer_rate(RoundState& r, uint32_t v, double new_rate) {
  double& hazard = touch(r, v);
  // A fresh clock where an immediate change would draw one: the draws keep
  // the order of the actions.
  if (hazard < 0 && new_rate >= RATE_EPSILON) hazard = -std::log(rng_uniform_open(r.rng));
  r.records[v].rate = new_rate;
}

void defer_fresh(RoundState& r, uint32_t v, double rate) {
  double& hazard = touch(r, v);
  hazard = rate > RATE_EPSILON ? -std::log(rng_uniform_open(r.rng)) : kNoClock;
}

bool schedule_changes_infectiousness(const SimParam& sim) {
  return holds_kind(sim, schedule_length(sim), ActionKind::infectiousness);
}

bool schedule_changes_node_factors(const SimParam& sim) {
  return holds_kind(sim, schedule_length(sim), ActionKind::node);
}

size_t schedule_length(const SimParam& sim) {
  size_t n = 0;
  while (n < sim.schedule.size() && sim.schedule[n].time <= sim.max_time) ++n;
  return n;
}

uint64_t round_schedule_bytes(const SharedState& s) {
  if (s.schedule_length == 0) return 0;
  const uint64_t M = s.trans->comp_num, L = s.graph->layer_num;
  uint64_t bytes = (L + 1) * M * ((M + 1) * sizeof(double) + sizeof(Array<double>));  // the matrices
  bytes += L * (sizeof(RateMatrix) + sizeof(uint64_t));                               // layers, inducers
  bytes += (L + 1) * M * sizeof(double) + M * sizeof(uint8_t);                        // totals, flags
  const TransParam& t = *s.trans;
  bytes += (t.infectiousness.size() + t.susceptibility.size() + t.infectivity.size()) * sizeof(double);
  bytes += t.duration.size() * sizeof(Duration) + t.split.size() * sizeof(double);
  if (moves_nodes(*s.sim, s.schedule_length)) bytes += uint64_t{s.graph->node_end} * sizeof(uint32_t);
  if (changes_weights(*s.sim, s.schedule_length))
    bytes += uint64_t{s.graph->node_end} * (sizeof(uint8_t) + sizeof(uint32_t)) + L * M * sizeof(double) +
             node_actions(*s.sim, s.schedule_length) * sizeof(std::pair<uint32_t, double>);
  return bytes;
}

void round_schedule_init(RoundState& r, const SharedState& s) {
  RoundSchedule& own = r.schedule;
  if (s.schedule_length > 0) {
    const TransParam& trans = *s.trans;
    const uint64_t M = trans.comp_num, L = s.graph->layer_num;
    own.rates.comp_num = M;
    own.rates.layer_num = trans.layer_num;
    own.rates.status_begin = trans.status_begin;
    own.rates.inducer = trans.inducer;
    own.rates.infectiousness = trans.infectiousness;
    own.rates.susceptibility = trans.susceptibility;
    own.rates.infectivity = trans.infectivity;
    own.rates.duration = trans.duration;
    own.rates.split = trans.split;
    shape_like(own.rates.nodal, trans.nodal);
    if (!try_resize(own.rates.edged, L)) fail_alloc(L * sizeof(RateMatrix));
    for (uint64_t k = 0; k < L; ++k) shape_like(own.rates.edged[k], trans.edged[k]);
    own.nodal_total = alloc_array<double>(M);
    own.edged_total = alloc_array<double>(L * M);
    own.changed = alloc_array<uint8_t>((L + 1) * M);
    own.start_total = alloc_array<double>((L + 1) * M);
    if (!own.nodal_total || !own.edged_total || !own.changed || !own.start_total) fail_alloc((L + 1) * M * 8);
    if (!try_resize(own.layers, L)) fail_alloc(L * 8);
    own.layers.clear();
    const uint64_t n = s.graph->node_end;
    if (moves_nodes(*s.sim, s.schedule_length)) {
      own.candidates = alloc_array<uint32_t>(n);
      if (!own.candidates) fail_alloc(n * 4);
    }
    if (defers_clocks(*s.sim, s.schedule_length)) {
      own.hazard = alloc_array<double>(n);
      own.touched = alloc_array<uint32_t>(n);
      if (!own.hazard || !own.touched) fail_alloc(n * 12);
      std::fill_n(own.hazard.get(), n, kUntouched);
    }
    if (changes_weights(*s.sim, s.schedule_length)) {
      own.marked = alloc_zeroed<uint8_t>(n);
      own.marked_nodes = alloc_array<uint32_t>(n);
      own.infectiousness_change = alloc_array<double>(L * M);
      if (!own.marked || !own.marked_nodes || !own.infectiousness_change) fail_alloc(n * 5 + L * M * 8);
      const size_t node_lines = node_actions(*s.sim, s.schedule_length);
      try {
        own.infectivity_before.reserve(node_lines);
      } catch (const std::exception&) {
        fail_alloc(node_lines * sizeof(std::pair<uint32_t, double>));
      }
    }
  }
  round_schedule_reset(r, s);
}

void round_schedule_reset(RoundState& r, const SharedState& s) {
  RoundSchedule& own = r.schedule;
  point_at_rates(r, s);
  r.fragile = s.initial_fragile;
  own.next = 0;
  own.next_time = kNoAction;
  if (s.schedule_length == 0) return;
  const TransParam& trans = *s.trans;
  const uint64_t M = trans.comp_num, L = s.graph->layer_num;
  copy_rows(own.rates.nodal, trans.nodal);
  std::copy(trans.duration.begin(), trans.duration.end(), own.rates.duration.begin());
  std::copy(trans.split.begin(), trans.split.end(), own.rates.split.begin());
  for (uint64_t k = 0; k < L; ++k) copy_rows(own.rates.edged[k], trans.edged[k]);
  std::copy_n(s.nodal_total.get(), M, own.nodal_total.get());
  std::copy_n(s.edged_total.get(), L * M, own.edged_total.get());
  // Only infectiousness and node actions change the factors, whose
  // scratch they have. In place: the round's pointers to the factors in
  // force stay valid.
  if (own.marked) {
    std::copy(trans.infectiousness.begin(), trans.infectiousness.end(), own.rates.infectiousness.begin());
    std::copy(trans.susceptibility.begin(), trans.susceptibility.end(), own.rates.susceptibility.begin());
    std::copy(trans.infectivity.begin(), trans.infectivity.end(), own.rates.infectivity.begin());
  }
  own.next_time = s.sim->schedule[0].time;
}

bool apply_due_actions(const SharedState& s, RoundState& r, EventSink& sink, double* failed_at) {
  RoundSchedule& own = r.schedule;
  const std::vector<ScheduleAction>& actions = s.sim->schedule;
  bool ok = true;
  while (ok && own.next < s.schedule_length) {
    const ScheduleAction& a = actions[own.next];
    if (!(a.time <= reaction_earliest(r.list, TIME_NEVER))) break;
    const size_t last = time_end(actions, own.next, s.schedule_length);
    own.time = a.time;
    ok = apply_actions_of_a_time(s, r, sink, &a, &a + (last - own.next));
    if (!ok) *failed_at = a.time;
    own.next = last;
  }
  own.next_time = own.next < s.schedule_length ? actions[own.next].time : kNoAction;
  REACTION_LIST_ASSERT(r.list, r.records.get());
  return ok;
}
