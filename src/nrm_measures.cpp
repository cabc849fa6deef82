/*
 * Counts transitions per interval, follows the compartment populations of a round, turns both into
 * text, and draws which clock caused a fired transition. flow_columns_init has to run first,
 * because interval_table_count_flows sizes its rows by the pairs found there and measure_event
 * looks up its column in the same tables. round_peaks_reset sets the starting counts that
 * measure_event then moves along event by event, and append_summary_line reads them once the round
 * is over. draw_infector stands apart from the table and works from the rates and the graph alone.
 */
#include "nrm_measures.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "console.h"
#include "nrm.h"

namespace {

bool any_edged_rate(const TransParam& trans, uint64_t a, uint64_t b) {
  for (const RateMatrix& m : trans.edged)
    if (m[a][b] > 0) return true;
  return false;
}

void append_number(std::string& text, uint64_t v) {
  // to_chars writes no terminator, so the length comes from the pointer it returns; 20 digits of a
  // 64-bit value fit.
  char digits[24];
  text.append(digits, static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, v).ptr - digits));
}

void append_signed(std::string& text, int64_t v) {
  char digits[24];
  text.append(digits, static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, v).ptr - digits));
}

void append_fixed6(std::string& text, double v) {
  // The largest double has 309 digits before the point; with a sign, the point and six decimals
  // that makes 317 characters.
  char number[330];
  text.append(number, format_fixed6(number, v));
}

}  // namespace

bool counts_flows(const SimParam& sim) {
  return sim.sim_rounds > 1 && (!sim.flow_file.empty() || !sim.round_flows_file.empty());
}

bool writes_summary(const SimParam& sim) { return sim.sim_rounds > 1 && !sim.summary_file.empty(); }

void flow_columns_init(FlowColumns& columns, const TransParam& trans, const SimParam& sim) {
  const uint64_t B = trans.status_begin, M = trans.comp_num;
  columns = FlowColumns{};
  columns.status_begin = B;
  columns.comp_num = M;
  // Leaving here keeps pairs empty, so active() is false and interval_table_count_flows adds no
  // rows.
  if (!counts_flows(sim) || M == 0) return;
  // The pairs as they can fire: the configured rates and those the rate
  // actions set; the moves as the schedule names them.
  std::vector<char> fires(M * M, 0), moves(M * M, 0);
  for (uint64_t a = 0; a < M; ++a)
    for (uint64_t b = 0; b < M; ++b)
      fires[a * M + b] = a != b && (trans.nodal[B + a][B + b] > 0 || any_edged_rate(trans, B + a, B + b));
  for (const ScheduleAction& act : sim.schedule) {
    // The tests against B come before the subtractions, which would wrap around for a smaller id.
    if (act.from < B || act.to < B || act.from - B >= M || act.to - B >= M || act.from == act.to) continue;
    const uint64_t at = (act.from - B) * M + (act.to - B);
    if (act.kind == ActionKind::move) moves[at] = 1;
    // An action can only add a column: one that sets a rate to 0 leaves the pair's column in
    // place, as the pair may fire before it.
    if ((act.kind == ActionKind::nodal || act.kind == ActionKind::edged) && act.value > 0) fires[at] = 1;
  }
  columns.event_column.assign(M * M, 0);
  columns.move_column.assign(M * M, 0);
  // Pushing first makes the stored number 1 + the column, which leaves 0 free for "none". With B =
  // 1 and M = 3, cell 5 is the pair 1 + 5 / 3 = 2 to 1 + 5 % 3 = 3.
  for (int pass = 0; pass < 2; ++pass)
    for (uint64_t at = 0; at < M * M; ++at) {
      if (!(pass == 0 ? fires : moves)[at]) continue;
      columns.pairs.push_back({B + at / M, B + at % M, pass == 1});
      (pass == 0 ? columns.event_column : columns.move_column)[at] =
          static_cast<uint32_t>(columns.pairs.size());
    }
}

void interval_table_count_flows(IntervalTable& table, const FlowColumns& columns) {
  if (!columns.active()) return;
  table.flows = alloc_matrix_i64(columns.pairs.size(), table.interval_num + 1);
  // The table keeps the address and no copy, so the columns must outlive it and stay where they
  // are.
  table.columns = &columns;
  table.measures = true;
}

void round_peaks_reset(RoundPeaks& peaks, const NodeStatus& status) {
  const uint64_t B = status.status_begin, M = status.comp_num;
  peaks.status_begin = B;
  peaks.now.resize(M);
  for (uint64_t c = 0; c < M; ++c) peaks.now[c] = status.population[B + c];
  peaks.peak = peaks.now;
  peaks.peak_time.assign(M, 0.0);
  peaks.last_time = 0;
}

// Expects both compartments within the status_begin and comp_num of the columns and peaks, which
// index the arrays unchecked, and calls in time order, since last_time is simply overwritten.
void measure_event(IntervalTable& table, uint64_t b, double time, const Event& event, bool move) {
  if (const FlowColumns* columns = table.columns) {
    const uint64_t at =
        (event.from - columns->status_begin) * columns->comp_num + (event.to - columns->status_begin);
    const uint32_t column = (move ? columns->move_column : columns->event_column)[at];
    if (column != 0) ++table.flows[column - 1][b];
  }
  if (RoundPeaks* peaks = table.peaks) {
    // Taking one away before adding one means that equal compartments leave the count as it was
    // and set no peak.
    --peaks->now[event.from - peaks->status_begin];
    int64_t& now = ++peaks->now[event.to - peaks->status_begin];
    const uint64_t c = event.to - peaks->status_begin;
    // The first time the count reaches its largest: only a rise can set it.
    if (now > peaks->peak[c]) {
      peaks->peak[c] = now;
      peaks->peak_time[c] = time;
    }
    peaks->last_time = time;
  }
}

std::string flow_header(const FlowColumns& columns, const char* lead) {
  std::string text = "#";
  text += lead;
  for (const FlowColumns::Pair& p : columns.pairs) {
    text += p.move ? " move:" : " ";
    append_number(text, p.from);
    text += "->";
    append_number(text, p.to);
  }
  return text;
}

void write_flow_table(const IntervalTable& table, const FlowColumns& columns, uint64_t sim_rounds,
                      ResultWriter& out) {
  const std::string header = flow_header(columns, "time");
  writer_put(out, header.data(), header.size());
  const double rounds = static_cast<double>(sim_rounds);
  const double step = table.max_time / static_cast<double>(table.interval_num);
  // Each row is labelled with the end of its interval: a max_time of 10 in 5 intervals gives 2, 4,
  // up to 10. The extra last cell of each row is not written.
  for (uint64_t j = 0; j < table.interval_num; ++j) {
    writer_put_char(out, '\n');
    writer_put_fixed6(out, static_cast<double>(j + 1) * step);
    for (uint64_t c = 0; c < table.flows.size(); ++c) {
      writer_put_char(out, ' ');
      writer_put_fixed6(out, static_cast<double>(table.flows[c][j]) / rounds);
    }
  }
  writer_put_char(out, '\n');
}

void append_round_flow_lines(std::string& text, uint64_t round, const IntervalTable& round_table) {
  const double step = round_table.max_time / static_cast<double>(round_table.interval_num);
  for (uint64_t j = 0; j < round_table.interval_num; ++j) {
    append_number(text, round);
    text.push_back(' ');
    append_fixed6(text, static_cast<double>(j + 1) * step);
    for (const Array<int64_t>& row : round_table.flows) {
      text.push_back(' ');
      append_signed(text, row[j]);
    }
    text.push_back('\n');
  }
}

// For 100 rounds, a max_time of 50 and 2 columns, a line takes 3 + 1 + 9 + 2 * 21 + 1 = 56 bytes.
// Both calls may share the buffer, as only their lengths are used.
uint64_t round_flow_lines_bytes(const IntervalTable& table, uint64_t columns, uint64_t rounds) {
  char number[330];
  // The widest round number and time, and counts of up to twenty digits.
  const uint64_t line = std::to_chars(number, number + 24, rounds).ptr - number + 1 +
                        format_fixed6(number, table.max_time) + columns * 21 + 1;
  // Returns the largest value instead of letting the product wrap to a small size.
  if (table.interval_num >= std::numeric_limits<uint64_t>::max() / line)
    return std::numeric_limits<uint64_t>::max();
  return line * table.interval_num;
}

const char* round_end_word(bool by_time, double end_time) {
  if (!by_time) return "max_events";
  // The next time is that of a node that cannot fire: no node could.
  return end_time >= TIME_NEVER ? "no_event" : "max_time";
}

std::string summary_header(const NodeStatus& status) {
  std::string text = "#round end_time end events";
  const uint64_t B = status.status_begin, M = status.comp_num;
  // The outer loop runs over the fields, so the columns come in three blocks; append_summary_line
  // has to write its values in the same order.
  for (const char* field : {" final_", " peak_", " peak_time_"})
    for (uint64_t c = B; c < B + M; ++c) {
      text += field;
      append_number(text, c);
    }
  return text;
}

void append_summary_line(std::string& text, uint64_t round, bool by_time, double end_time, uint64_t events,
                         double max_time, const RoundPeaks& peaks) {
  const char* word = round_end_word(by_time, end_time);
  append_number(text, round);
  text.push_back(' ');
  // A round that reached [MAX_TIME] ends there; the others at their last
  // event (or move).
  append_fixed6(text, by_time && end_time < TIME_NEVER ? max_time : peaks.last_time);
  text.push_back(' ');
  text += word;
  text.push_back(' ');
  append_number(text, events);
  for (int64_t n : peaks.now) {
    text.push_back(' ');
    append_signed(text, n);
  }
  for (int64_t n : peaks.peak) {
    text.push_back(' ');
    append_signed(text, n);
  }
  for (double t : peaks.peak_time) {
    text.push_back(' ');
    append_fixed6(text, t);
  }
  text.push_back('\n');
}

namespace {

// Calls visit(weight, layer, node) for every clock that can fire the
// transition, the nodal one with layer -1, until a call returns true.
template <class Visit>
void visit_clocks(const Graph& graph, const TransParam& rates, const NodeStatus& status, const Event& event,
                  const std::vector<LayerAdjacency>& inducers, Visit visit) {
  // draw_infector walks this twice and compares the sums, so the order and the weights must depend
  // on nothing but the arguments.
  const uint64_t B = rates.status_begin, M = rates.comp_num;
  const double nodal = rates.nodal[event.from][event.to];
  if (nodal > 0 && visit(nodal, -1, -1)) return;
  const double susceptibility = rates.susceptibility.empty() ? 1.0 : rates.susceptibility[event.node];
  for (uint64_t k = 0; k < graph.layer_num; ++k) {
    const double edged = rates.edged[k][event.from][event.to] * susceptibility;
    if (!(edged > 0)) continue;
    const LayerAdjacency& a = inducers[k];
    // The id is widened before adding 1, so the largest 32-bit id does not wrap to 0.
    const uint32_t first = a.offset[event.node], last = a.offset[uint64_t{event.node} + 1];
    const double* row = rates.infectiousness.empty() ? nullptr : rates.infectiousness.data() + k * M;
    for (uint32_t e = first; e < last; ++e) {
      const uint32_t j = a.dst[e];
      // A loop of the node itself counts in the compartment it fires from.
      const uint64_t c = j == event.node ? event.from : status.status[j];
      // Without an infectiousness table, only neighbours in the layer's inducer compartment count,
      // each with 1.
      const double infectious = row ? row[c - B] : (c == rates.inducer[k] ? 1.0 : 0.0);
      if (infectious == 0) continue;
      const double f = rates.infectivity.empty() ? 1.0 : rates.infectivity[j];
      const double w = edged * (a.weight ? a.weight[e] : 1.0) * infectious * f;
      if (w > 0 && visit(w, static_cast<int64_t>(k), static_cast<int64_t>(j))) return;
    }
  }
}

}  // namespace

// Two passes over the clocks spare a list of their weights: the first adds them up, the second
// stops at the chosen one.
Infector draw_infector(const Graph& graph, const TransParam& rates, const NodeStatus& status,
                       const Event& event, const std::vector<LayerAdjacency>& inducers, Rng& rng) {
  double total = 0;
  uint64_t count = 0;
  Infector only;
  visit_clocks(graph, rates, status, event, inducers, [&](double w, int64_t k, int64_t j) {
    total += w;
    ++count;
    only = {j, k};
    return false;
  });
  // With no clock at all the result keeps -1 for both fields. No number is drawn here, so how far
  // rng advances depends on the number of clocks.
  if (count <= 1) return only;
  // The first clock whose running sum passes u x total; rounding can leave
  // u x total at the sum's end, where the last clock takes it.
  const double target = rng_uniform(rng) * total;
  double sum = 0;
  Infector chosen;
  // Weights 1 and 3 with u = 0.5 give a target of 2: the sum 1 does not pass it, 4 does, so the
  // second clock is chosen.
  visit_clocks(graph, rates, status, event, inducers, [&](double w, int64_t k, int64_t j) {
    sum += w;
    chosen = {j, k};
    return target < sum;
  });
  return chosen;
}

// A nodal transition shows as " [-1],[-1]".
void write_infector(ResultWriter& out, const Infector& infector) {
  writer_put_str(out, " [");
  writer_put_i64(out, infector.node);
  writer_put_str(out, "],[");
  writer_put_i64(out, infector.layer);
  writer_put_char(out, ']');
}
