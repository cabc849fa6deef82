// The initial status file in its three forms, told apart by the number of
// non-blank lines: one compartment id per node; one line of node counts per
// compartment, placed at random; a default compartment and exceptions.
//
// Every value is tested against its range before it is used as an index:
// compartment ids in [B, B + M), node ids in [node_begin, node_end). After a
// successful parse population[c] is exactly the number of nodes whose status
// is c.
#include <algorithm>
#include <cinttypes>
#include <string>
#include <vector>

#include "console.h"
#include "para.h"
#include "para_number_reader.h"

namespace {

constexpr size_t kShownChars = 64;

struct StatusFile {
  FILE* file;
  const Graph& graph;
  NodeStatus& st;
  uint64_t begin;  // B
  uint64_t end;    // B + M
  NumberReader reader;
};

bool in_compartments(const StatusFile& s, int64_t c) {
  return c >= 0 && static_cast<uint64_t>(c) >= s.begin && static_cast<uint64_t>(c) < s.end;
}

void restart(StatusFile& s) {
  rewind_input(s.file);
  if (!reader_open(s.reader, s.file))
    fatal("Memory allocation failure for read buffer, size[%zu]\n", s.reader.capacity + 1);
}

int64_t count_lines(FILE* file) {
  rewind_input(file);
  char line[LINE_BUFFER_SIZE];
  int64_t lines = 0;
  while (read_line(file, line) != 0) ++lines;
  return lines;
}

int64_t parse_one_per_node(StatusFile& s, int64_t lines) {
  DEBUG("para", "Status file mode [1]\n");
  restart(s);
  for (uint64_t n = s.graph.node_begin; n < s.graph.node_end; ++n) {
    int64_t c;
    // A field that is not a whole integer ("x", "1.5") counts as missing,
    // as the end of the file does.
    if (read_int64_field(s.reader, &c) != 1) {
      console_printf("fatal error, missing initial status for node [%zu] and all above\n",
                     static_cast<size_t>(n));
      return -1;
    }
    if (!in_compartments(s, c))
      fatal("status[%" PRId64 "] of node[%zu] in status file line[%zu] out of range[%zu/%zu]\n", c,
            static_cast<size_t>(n), static_cast<size_t>(s.reader.line), static_cast<size_t>(s.begin),
            static_cast<size_t>(s.end));
    s.st.status[n] = static_cast<uint64_t>(c);
    ++s.st.population[c];
  }
  return lines;
}

// The counts line; a negative count marks the one compartment that takes
// the nodes the others leave over.
int64_t parse_counts(StatusFile& s, Rng& rng, int64_t lines) {
  DEBUG("para", "Status file mode [2]\n");
  restart(s);
  const uint64_t comps = s.end - s.begin;
  const uint64_t nodes = s.graph.node_num;
  // Far above any node count, so the saturated total still compares right.
  constexpr uint64_t kTotalCap = uint64_t{1} << 62;
  std::vector<uint64_t> counts(comps, 0);
  uint64_t total = 0, dynamic = 0, negatives = 0;
  int64_t last = 0;
  for (uint64_t k = 0; k < comps; ++k) {
    int64_t v;
    const int got = read_int64_field(s.reader, &v);
    if (got == 0)
      fatal(
          "Fatal error! wrong status config, count [%s] of compartment [%zu] is not a number; a status file of "
          "one line holds the node number of each compartment\n",
          read_field_text(s.reader, kShownChars).c_str(), static_cast<size_t>(s.begin + k));
    if (got < 0) {
      // The line holds fewer counts than compartments: the rest take the
      // last count, which must then be a real count.
      if (k == 0) fatal("Fatal error! wrong status config, no count in the status file\n");
      if (last < 0)
        fatal("Fatal error! wrong status config, no count for compartment [%zu] and the last count [%" PRId64
              "] is negative\n",
              static_cast<size_t>(s.begin + k), last);
      for (; k < comps; ++k) {
        counts[k] = static_cast<uint64_t>(last);
        total = std::min(total + counts[k], kTotalCap);
      }
      break;
    }
    last = v;
    if (v < 0) {
      ++negatives;
      dynamic = k;
    } else {
      counts[k] = static_cast<uint64_t>(v);
      total = std::min(total + counts[k], kTotalCap);
    }
  }
  if (negatives > 1)
    fatal("Fatal error! wrong status config, only one or less compartment can be dynamic(negative)\n");
  if (total > nodes) fatal("Fatal error! wrong status config, configure exceed node number\n");
  if (negatives == 0 && total < nodes)
    fatal("Fatal error! wrong status config, if total number is uncertain, spcify one compartment as -1\n");
  if (negatives == 1) counts[dynamic] = nodes - total;

  place_counts(s.graph, s.st, counts, rng);
  return lines;
}

[[noreturn]] void fatal_not_number(StatusFile& s, const char* expected) {
  const size_t line = static_cast<size_t>(s.reader.line);
  fatal("status file line[%zu] value [%s] error, should be %s\n", line,
        read_field_text(s.reader, kShownChars).c_str(), expected);
}

int64_t parse_default(StatusFile& s, int64_t lines) {
  DEBUG("para", "Status file mode [3]\n");
  restart(s);
  if (read_field_text(s.reader, 8) != "default") fatal(" check status file, read manual\n");
  rewind_input(s.file);
  if (count_columns(s.file) != 2) fatal(" check status file, read manual\n");

  restart(s);
  read_field_text(s.reader, 8);
  int64_t d;
  if (read_int64_field(s.reader, &d) != 1) fatal_not_number(s, "the default status");
  if (!in_compartments(s, d))
    fatal("default status[%" PRId64 "] in status file line[%zu] out of range[%zu/%zu]\n", d,
          static_cast<size_t>(s.reader.line), static_cast<size_t>(s.begin), static_cast<size_t>(s.end));
  for (uint64_t n = s.graph.node_begin; n < s.graph.node_end; ++n) s.st.status[n] = static_cast<uint64_t>(d);
  s.st.population[d] = s.graph.node_num;

  // The exceptions are read as a stream of pairs, one pair per line after
  // the first. A node listed again takes its later status; it leaves the
  // compartment it was in, so the counts follow the statuses.
  for (int64_t k = 1; k < lines; ++k) {
    int64_t v, c;
    int got = read_int64_field(s.reader, &v);
    if (got < 0)
      fatal("status file ends before exception [%zu] of [%zu], missing a node id\n", static_cast<size_t>(k),
            static_cast<size_t>(lines - 1));
    if (got == 0) fatal_not_number(s, "a node id");
    got = read_int64_field(s.reader, &c);
    char expected[64];
    snprintf(expected, sizeof expected, "the status of node[%" PRId64 "]", v);
    if (got < 0)
      fatal("status file ends before exception [%zu] of [%zu], missing %s\n", static_cast<size_t>(k),
            static_cast<size_t>(lines - 1), expected);
    if (got == 0) fatal_not_number(s, expected);
    if (v < static_cast<int64_t>(s.graph.node_begin) || v >= static_cast<int64_t>(s.graph.node_end))
      fatal("node[%" PRId64 "] in status file line[%zu] out of range[%u/%u]\n", v,
            static_cast<size_t>(s.reader.line), s.graph.node_begin, s.graph.node_end);
    if (!in_compartments(s, c))
      fatal("status[%" PRId64 "] of node[%" PRId64 "] in status file line[%zu] out of range[%zu/%zu]\n", c, v,
            static_cast<size_t>(s.reader.line), static_cast<size_t>(s.begin), static_cast<size_t>(s.end));
    --s.st.population[s.st.status[v]];
    s.st.status[v] = static_cast<uint64_t>(c);
    ++s.st.population[c];
  }
  return lines;
}

}  // namespace

void place_counts(const Graph& graph, NodeStatus& st, const std::vector<uint64_t>& counts, Rng& rng) {
  const uint64_t comps = counts.size(), begin = st.status_begin, nodes = graph.node_num;
  uint64_t majority = 0, best = 0;
  for (uint64_t k = 0; k < comps; ++k)
    if (counts[k] > best) best = counts[k], majority = k;
  for (uint64_t n = graph.node_begin; n < graph.node_end; ++n) st.status[n] = begin + majority;
  // Every node is a candidate. While compartment k still needs nodes, at
  // least counts[majority] >= counts[k] majority nodes are left, so the
  // draws end.
  for (uint64_t k = 0; k < comps; ++k) {
    if (k == majority) continue;
    for (uint64_t moved = 0; moved < counts[k];) {
      const uint64_t node = graph.node_begin + rng_below(rng, nodes);
      if (st.status[node] != begin + majority) continue;
      st.status[node] = begin + k;
      ++moved;
    }
  }
  for (uint64_t k = 0; k < comps; ++k) st.population[begin + k] = static_cast<uint32_t>(counts[k]);
}

int64_t parse_status(FILE* file, const Graph& graph, NodeStatus& st, Rng& rng) {
  const uint64_t begin = st.status_begin, end = st.status_begin + st.comp_num;
  if (end < begin)
    fatal("Arithematic overflow population list, size [%zu]+[%zu]\n", static_cast<size_t>(begin),
          static_cast<size_t>(st.comp_num));
  st.status = alloc_array<uint64_t>(graph.node_end);
  if (!st.status)
    fatal("Memory allocation failure for status list, size[%zu]\n",
          static_cast<size_t>(uint64_t{graph.node_end} * sizeof(uint64_t)));
  // Counts are addressed by compartment id; those below B are never read, so
  // only the model's own are zeroed and the rest of the list stays untouched.
  st.population = alloc_array<uint32_t>(end);
  if (!st.population)
    fatal("Memory allocation failure for population list, size[%zu]\n",
          static_cast<size_t>(end * sizeof(uint32_t)));
  std::fill(st.population.get() + begin, st.population.get() + end, 0u);

  StatusFile s{file, graph, st, begin, end, {}};
  const int64_t lines = count_lines(file);
  if (lines == static_cast<int64_t>(graph.node_num)) return parse_one_per_node(s, lines);
  if (lines == 1) return parse_counts(s, rng, lines);
  return parse_default(s, lines);
}
