// The scheduled actions of a round: the round's copy of the rates, the
// cursor over the actions, and the application of each kind.
//
// An action finds its nodes by one pass over the node records (compartment
// and weight, read in order) and updates only the nodes whose rate changes,
// each by one heap update: the reaction list is never rebuilt.
#include "nrm_schedule.h"

#include <algorithm>
#include <limits>

#include "console.h"
#include "nrm_engine.h"

namespace {

constexpr double kNoAction = std::numeric_limits<double>::infinity();

[[noreturn]] void fail_alloc(uint64_t bytes) {
  fatal("Memory allocation failure, size[%zu]\n", static_cast<size_t>(bytes));
}

bool moves_nodes(const SimParam& sim, size_t length) {
  for (size_t i = 0; i < length; ++i)
    if (sim.schedule[i].kind == ActionKind::move) return true;
  return false;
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
  const uint64_t M = s.trans->comp_num, L = s.graph->layer_num;
  const NodeRecord& h = r.records[v];
  const double susceptibility = r.susceptibility ? r.susceptibility[v] : 1.0;
  double rate = r.nodal_total[h.comp];
  for (uint64_t k = 0; k < L; ++k)
    rate += r.edged_total[k * M + h.comp] * (susceptibility * (k == 0 ? h.weight0 : r.weight[k][v]));
  return rate;
}

// Gives node v its new rate at time t, with a next time exact for it.
void give_rate(RoundState& r, uint32_t v, double new_rate, double t) {
  NodeRecord& h = r.records[v];
  const double old_rate = h.rate;
  if (new_rate == old_rate) return;
  const uint32_t p = h.pos;
  const double old_time = r.list.items[p].time;
  double next;
  if (new_rate < RATE_EPSILON)
    next = TIME_NEVER;
  else if (old_rate < RATE_EPSILON || old_time >= TIME_NEVER)
    next = t + waiting_time(r.rng, new_rate);  // no clock to rescale
  else
    next = (old_time - t) * (old_rate / new_rate) + t;
  r.list.items[p].time = next;
  reaction_update(r.list, r.records.get(), p);
  r.total_rate = (new_rate + r.total_rate) - old_rate;
  h.rate = new_rate;
}

// After the totals changed: every node in a compartment flagged in
// `changed` takes its rate in force; with layer >= 0 only the nodes that
// have inducer weight on that layer (the others' rates did not change).
void retime_changed(const SharedState& s, RoundState& r, int64_t layer, double t) {
  const uint8_t* changed = r.schedule.changed.get();
  const uint64_t M = s.trans->comp_num;
  if (std::find(changed, changed + M, uint8_t{1}) == changed + M) return;  // no total changed
  const uint64_t k = layer < 0 ? 0 : static_cast<uint64_t>(layer);
  for (uint64_t v = r.list.b; v < r.list.end; ++v) {
    const NodeRecord& h = r.records[v];
    if (!changed[h.comp]) continue;
    if (layer >= 0 && (k == 0 ? h.weight0 : r.weight[k][v]) == 0) continue;
    give_rate(r, static_cast<uint32_t>(v), rate_in_force(s, r, static_cast<uint32_t>(v)), t);
  }
}

void apply_rate_action(const SharedState& s, RoundState& r, const ScheduleAction& a) {
  RoundSchedule& own = r.schedule;
  const uint64_t B = s.trans->status_begin, M = s.trans->comp_num;
  uint8_t* changed = own.changed.get();
  std::fill_n(changed, M, uint8_t{0});
  int64_t layer = -1;
  if (a.kind == ActionKind::nodal) {
    own.rates.nodal[a.from][a.to] = a.value;
    const double total = row_total(own.rates.nodal, a.from);
    own.rates.nodal[a.from][B + M] = total;
    changed[a.from - B] = total != own.nodal_total[a.from - B];
    own.nodal_total[a.from - B] = total;
  } else {
    layer = static_cast<int64_t>(a.layer);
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
      double& flat = own.edged_total[a.layer * M + c - B];
      changed[c - B] = total != flat;
      flat = total;
    }
  }
  retime_changed(s, r, layer, a.time);
}

// A moved node goes where an event would: the interval table, the receiver,
// or a line of the event log with the move marker. False when it cannot.
bool record_move(const SharedState& s, const RoundState& r, EventSink& sink, const Event& ev, double t) {
  if (sink.table) return interval_table_add(*sink.table, t, ev);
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
    move_node(s, r, ev, a.time);
  }
  return true;
}

}  // namespace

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
  if (moves_nodes(*s.sim, s.schedule_length)) bytes += uint64_t{s.graph->node_end} * sizeof(uint32_t);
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
    shape_like(own.rates.nodal, trans.nodal);
    if (!try_resize(own.rates.edged, L)) fail_alloc(L * sizeof(RateMatrix));
    for (uint64_t k = 0; k < L; ++k) shape_like(own.rates.edged[k], trans.edged[k]);
    own.nodal_total = alloc_array<double>(M);
    own.edged_total = alloc_array<double>(L * M);
    own.changed = alloc_array<uint8_t>(M);
    if (!own.nodal_total || !own.edged_total || !own.changed) fail_alloc((L + 1) * M * 8);
    if (moves_nodes(*s.sim, s.schedule_length)) {
      own.candidates = alloc_array<uint32_t>(s.graph->node_end);
      if (!own.candidates) fail_alloc(uint64_t{s.graph->node_end} * 4);
    }
  }
  round_schedule_reset(r, s);
}

void round_schedule_reset(RoundState& r, const SharedState& s) {
  RoundSchedule& own = r.schedule;
  point_at_rates(r, s);
  own.next = 0;
  own.next_time = kNoAction;
  if (s.schedule_length == 0) return;
  const TransParam& trans = *s.trans;
  const uint64_t M = trans.comp_num, L = s.graph->layer_num;
  copy_rows(own.rates.nodal, trans.nodal);
  for (uint64_t k = 0; k < L; ++k) copy_rows(own.rates.edged[k], trans.edged[k]);
  std::copy_n(s.nodal_total.get(), M, own.nodal_total.get());
  std::copy_n(s.edged_total.get(), L * M, own.edged_total.get());
  own.next_time = s.sim->schedule[0].time;
}

bool apply_due_actions(const SharedState& s, RoundState& r, EventSink& sink, double* failed_at) {
  RoundSchedule& own = r.schedule;
  const std::vector<ScheduleAction>& actions = s.sim->schedule;
  bool ok = true;
  while (ok && own.next < s.schedule_length) {
    const ScheduleAction& a = actions[own.next];
    if (!(a.time <= reaction_earliest(r.list, TIME_NEVER))) break;
    ++own.next;
    if (log_level >= LOG_DEBUG) DEBUG("nrm", "action[%zu], time[%.4g]\n", static_cast<size_t>(a.line), a.time);
    if (a.kind == ActionKind::move) {
      ok = apply_move(s, r, sink, a);
      if (!ok) *failed_at = a.time;
    } else {
      apply_rate_action(s, r, a);
    }
  }
  own.next_time = own.next < s.schedule_length ? actions[own.next].time : kNoAction;
  REACTION_LIST_ASSERT(r.list, r.records.get());
  return ok;
}
