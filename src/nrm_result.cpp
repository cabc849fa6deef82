// The result file: the event log of a single round with its optional
// inducer annotation, the interval table of several rounds, and the last
// moment population line; the lines of the rounds file.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "console.h"
#include "nrm.h"

void write_event_line(ResultWriter& out, double time, double total_rate, const Event& event,
                      const NodeStatus& status) {
  // The fixed part of the line is assembled here and handed over at once;
  // the populations follow, a few at a time.
  char line[2 * 330 + 3 * 24 + 8];  // format_fixed6 needs 330 bytes of room
  char* p = line;
  p += format_fixed6(p, time);
  *p++ = ' ';
  p += format_fixed6(p, total_rate);
  *p++ = ' ';
  p = std::to_chars(p, p + 24, event.node).ptr;
  *p++ = ' ';
  p = std::to_chars(p, p + 24, event.from).ptr;
  *p++ = ' ';
  p = std::to_chars(p, p + 24, event.to).ptr;
  writer_put(out, line, static_cast<size_t>(p - line));
  const uint64_t end = status.status_begin + status.comp_num;
  p = line;
  for (uint64_t c = status.status_begin; c < end; ++c) {
    *p++ = ' ';
    p = std::to_chars(p, p + 12, status.population[c]).ptr;
    if (p - line > static_cast<ptrdiff_t>(sizeof line) - 16) {
      writer_put(out, line, static_cast<size_t>(p - line));
      p = line;
    }
  }
  writer_put(out, line, static_cast<size_t>(p - line));
}

void write_inducer_sources(const Graph& graph, const TransParam& trans, const NodeStatus& status,
                           const Event& event, const std::vector<LayerAdjacency>& inducers, ResultWriter& out) {
  bool opened = false, first = true;
  visit_inducer_sources(
      graph, trans, status, event, inducers,
      [&] {
        writer_put_str(out, opened ? "],[" : " [");
        opened = true;
        first = true;
      },
      [&](uint32_t j) {
        if (!first) writer_put_char(out, ',');
        writer_put_u64(out, j);
        first = false;
      });
  writer_put_char(out, ']');
}

void interval_table_init(IntervalTable& table, const SimParam& sim, const TransParam& trans) {
  const uint64_t cols =
      sim.interval_num == std::numeric_limits<uint64_t>::max() ? sim.interval_num : sim.interval_num + 1;
  // A row whose size does not even fit 64 bits is no request the memory
  // check could weigh; the others are refused there when they do not fit.
  uint64_t row_bytes = 0;
  if (sim.interval_num == std::numeric_limits<uint64_t>::max() || !array_bytes<int64_t>(cols, &row_bytes))
    fatal(
        "error: section[INTERVAL_NUM] value[%llu] is too large: a row of the interval table, [INTERVAL_NUM] + "
        "1 "
        "counts of 8 bytes, does not fit 64 bits\n",
        static_cast<unsigned long long>(sim.interval_num));
  table.cells = alloc_matrix_i64(trans.comp_num, cols);
  table.interval_num = sim.interval_num;
  table.max_time = sim.max_time;
  table.status_begin = trans.status_begin;
}

void check_rounds_fit_table(const SimParam& sim, uint64_t nodes) {
  if (sim.sim_rounds <= 1) return;
  const uint64_t most = static_cast<uint64_t>(INT64_MAX) / std::max<uint64_t>(nodes, 1);
  if (sim.sim_rounds > most)
    fatal(
        "error: section[SIM_ROUNDS] value[%llu] is too large for the averaged table of [%llu] nodes, whose "
        "sums "
        "over the rounds must fit 64 bits: at most [%llu] rounds\n",
        static_cast<unsigned long long>(sim.sim_rounds), static_cast<unsigned long long>(nodes),
        static_cast<unsigned long long>(most));
}

bool interval_table_add(IntervalTable& table, double time, const Event& event, bool move) {
  const double n = static_cast<double>(table.interval_num);
  const double quotient = time / table.max_time * n;
  if (table.interval_num == 0 || !(time <= table.max_time)) return false;
  // An event at max_time itself belongs to the last interval, and so does
  // one that rounding carries to the upper bound, or 0 / 0 when max_time
  // and the time are both 0.
  uint64_t b = quotient >= 0 && quotient < n ? static_cast<uint64_t>(quotient) : table.interval_num - 1;
  if (b >= table.interval_num) b = table.interval_num - 1;
  --table.cells[event.from - table.status_begin][b];
  ++table.cells[event.to - table.status_begin][b];
  if (table.measures) [[unlikely]]
    measure_event(table, b, time, event, move);
  return true;
}

void print_interval_error(const IntervalTable& table, double time) {
  const double quotient = time / table.max_time * static_cast<double>(table.interval_num);
  const size_t shown = quotient >= 0 && quotient < 1.8e19 ? static_cast<size_t>(quotient) : 0;
  console_printf("fatal error, wrong interval point value[%zu], max[%zu]\n", shown,
                 static_cast<size_t>(table.interval_num));
}

void interval_table_merge(IntervalTable& into, const IntervalTable& from) {
  for (uint64_t r = 0; r < into.cells.size(); ++r)
    for (uint64_t j = 0; j < into.interval_num; ++j) into.cells[r][j] += from.cells[r][j];
  for (uint64_t c = 0; c < into.flows.size() && c < from.flows.size(); ++c)
    for (uint64_t j = 0; j < into.interval_num; ++j) into.flows[c][j] += from.flows[c][j];
}

void interval_table_clear(IntervalTable& table) {
  for (Array<int64_t>& row : table.cells) std::fill_n(row.get(), table.interval_num, int64_t{0});
  for (Array<int64_t>& row : table.flows) std::fill_n(row.get(), table.interval_num, int64_t{0});
}

void append_round_lines(std::string& text, uint64_t round, const IntervalTable& round_table,
                        const NodeStatus& status) {
  const uint64_t B = status.status_begin, M = status.comp_num;
  const double step = round_table.max_time / static_cast<double>(round_table.interval_num);
  char number[330];
  char head[24];
  const size_t head_len = static_cast<size_t>(std::to_chars(head, head + sizeof head, round).ptr - head);
  std::vector<int64_t> count(M);
  for (uint64_t r = 0; r < M; ++r) count[r] = status.population[B + r];
  for (uint64_t j = 0; j <= round_table.interval_num; ++j) {
    // The populations at time 0, then at the end of each interval.
    if (j > 0)
      for (uint64_t r = 0; r < M; ++r) count[r] += round_table.cells[r][j - 1];
    text.append(head, head_len);
    text.push_back(' ');
    text.append(number, format_fixed6(number, static_cast<double>(j) * step));
    for (uint64_t r = 0; r < M; ++r) {
      text.push_back(' ');
      text.append(number, static_cast<size_t>(std::to_chars(number, number + 24, count[r]).ptr - number));
    }
    text.push_back('\n');
  }
}

uint64_t round_lines_bytes(const IntervalTable& table, uint64_t comp_num, uint64_t rounds) {
  char number[330];
  // The widest round number and time, and counts of up to ten digits.
  const uint64_t line = std::to_chars(number, number + 24, rounds).ptr - number + 1 +
                        format_fixed6(number, table.max_time) + comp_num * 11 + 1;
  if (table.interval_num >= std::numeric_limits<uint64_t>::max() / line)
    return std::numeric_limits<uint64_t>::max();
  return line * (table.interval_num + 1);
}

void write_interval_table(IntervalTable& table, const NodeStatus& status, uint64_t sim_rounds,
                          ResultWriter& out) {
  const uint64_t B = status.status_begin, M = status.comp_num;
  const double rounds = static_cast<double>(sim_rounds);
  const double step = table.max_time / static_cast<double>(table.interval_num);
  writer_put_str(out, "0.0");
  for (uint64_t c = B; c < B + M; ++c) {
    writer_put_char(out, ' ');
    writer_put_fixed6(out, static_cast<double>(status.population[c]));
  }
  for (uint64_t j = 0; j < table.interval_num; ++j) {
    writer_put_char(out, '\n');
    writer_put_fixed6(out, static_cast<double>(j + 1) * step);
    writer_put_char(out, ' ');
    for (uint64_t r = 0; r < M; ++r) {
      int64_t* row = table.cells[r].get();
      // Cells become running sums: the population at the end of interval j,
      // summed over the rounds.
      if (j == 0)
        row[0] += static_cast<int64_t>(status.population[B + r]) * static_cast<int64_t>(sim_rounds);
      else
        row[j] += row[j - 1];
      writer_put_fixed6(out, static_cast<double>(row[j]) / rounds);
      writer_put_char(out, ' ');
    }
  }
}

void print_last_population(const NodeStatus& status) {
  console_printf("last moment population[ ");
  for (uint64_t c = status.status_begin; c < status.status_begin + status.comp_num; ++c)
    print_grouped(" ", static_cast<int64_t>(status.population[c]), "");
  console_printf(" ]\n");
}
