// The network stages of the run: the network description, the edge arrays
// and the loading of the edge files into them.
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

#include "console_dump.h"
#include "dazov_nrm.h"
#include "para.h"
#include "para_network.h"
#include "para_number_reader.h"

namespace {

const char kNetworkInfo[] = "[NETWORK_INFO]";
const char kDataFile[] = "[DATA_FILE]";

// The engine addresses each layer's edges with 32-bit offsets.
constexpr uint64_t kMaxLayerEdges = 4294967295;
constexpr uint64_t kLoadReport = 10000000;
// Dropped edges of a layer shown one by one; a wrong node range could
// otherwise print a line for each of 10^8 edges.
constexpr uint64_t kShownDrops = 10;

// A data line of [NETWORK_INFO] that does not hold what it should.
[[noreturn]] void fatal_info_line(size_t line, const char* text, const char* expected) {
  fatal("section%s line[%zu] [%s] error, should be %s, exit.\n", kNetworkInfo, line, text, expected);
}

// Whether a conversion stopped at the end of its field: "1e6" or "0x10"
// must not be taken for 1 or 0.
bool at_field_end(const char* stop) {
  return *stop == '\0' || *stop == ' ' || (*stop >= '\t' && *stop <= '\r');
}

// Signed integer at *cursor as "%lld" converts it; false when none, or when
// the field goes on after the digits. The field as written goes to *field,
// when given, for a message that must show it: a value beyond 64 bits
// saturates, as strtoll does.
bool take_int64(const char** cursor, int64_t* value, std::string* field = nullptr) {
  char* stop = nullptr;
  long long v = strtoll(*cursor, &stop, 10);
  if (stop == *cursor || !at_field_end(stop)) return false;
  if (field) {
    const char* start = *cursor;
    while (*start == ' ' || (*start >= '\t' && *start <= '\r')) ++start;
    field->assign(start, static_cast<size_t>(stop - start));
  }
  *cursor = stop;
  *value = v;
  return true;
}

// A count as "%zu" converts it, but without the wrap-around of a negative
// number into a huge one; values above 2^64 - 1 saturate.
bool take_count(const char* text, uint64_t* value) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  if (*p == '-') return false;
  char* stop = nullptr;
  unsigned long long v = strtoull(p, &stop, 10);
  if (stop == p || !at_field_end(stop)) return false;
  *value = v;
  return true;
}

// A count with thousands separators; counts of 2^63 and more do not fit
// print_grouped's signed argument, so their last group is printed apart.
void print_count(const char* prefix, uint64_t count, const char* suffix) {
  if (count <= static_cast<uint64_t>(INT64_MAX)) {
    print_grouped(prefix, static_cast<int64_t>(count), suffix);
    return;
  }
  print_grouped(prefix, static_cast<int64_t>(count / 1000), "");
  console_printf(",%03u%s", static_cast<unsigned>(count % 1000), suffix);
}

void read_info_section(FILE* config, Graph& graph) {
  if (count_section_lines(config, kNetworkInfo) <= 0)
    fatal("missing config item in section[%s]\n", kNetworkInfo);
  seek_section(config, kNetworkInfo);
  char line[LINE_BUFFER_SIZE];

  read_data_line(config, line);
  const char* cursor = line;
  int64_t flag = 0;
  if (!take_int64(&cursor, &flag)) fatal_info_line(1, line, "the weighted flag");
  // Any non-zero flag means weighted, also one that does not fit 32 bits.
  graph.weighted = flag == 0 ? 0u : (flag >= INT32_MIN && flag <= INT32_MAX ? static_cast<uint32_t>(flag) : 1u);

  read_data_line(config, line);
  cursor = line;
  int64_t smallest = 0, largest = 0;
  std::string largest_field;
  if (!take_int64(&cursor, &smallest) || !take_int64(&cursor, &largest, &largest_field))
    fatal_info_line(2, line, "the smallest and the largest node id");
  if (largest > MAX_NODE_ID) fatal_id_limit(largest, largest_field.c_str());
  if (smallest < 0)
    fatal("wrong node range in section%s: smallest id [%" PRId64 "] is negative, exit.\n", kNetworkInfo,
          smallest);
  if (largest < smallest)
    fatal("wrong node range in section%s: largest id [%" PRId64 "] below smallest id [%" PRId64 "], exit.\n",
          kNetworkInfo, largest, smallest);
  check_range_end(largest);
  graph.node_begin = static_cast<uint32_t>(smallest);
  graph.node_end = static_cast<uint32_t>(largest + 1);
  graph.node_num = static_cast<uint32_t>(largest - smallest + 1);

  if (!try_resize(graph.edge_num, graph.layer_num))
    fatal("Memory allocation failure for edges number list, size[%zu]\n",
          static_cast<size_t>(graph.layer_num * sizeof(uint64_t)));
  for (uint64_t i = 0; i < graph.layer_num; ++i) {
    read_data_line(config, line);
    if (!take_count(line, &graph.edge_num[i])) {
      char expected[64];
      snprintf(expected, sizeof expected, "the edge number of layer[%zu]", static_cast<size_t>(i));
      fatal_info_line(static_cast<size_t>(i + 3), line, expected);
    }
    console_printf(" layer[%zu],", static_cast<size_t>(i));
    print_count(" [", graph.edge_num[i], " ]edges\n");
  }
}

}  // namespace

void read_network_info(FILE* config, Graph& graph) {
  const int64_t lines = count_section_lines(config, kNetworkInfo);
  if (lines >= static_cast<int64_t>(graph.layer_num) + 2) {
    read_info_section(config, graph);
    return;
  }
  console_printf("Analysis network info automaticly\n");
  if (count_section_lines(config, kDataFile) <= 0) fatal("missing config item in section[%s]\n", kDataFile);
  seek_section(config, kDataFile);
  if (scan_network(config, graph) < 0) fatal_exit();
}

// --- Edge arrays --------------------------------------------------------------

namespace {

template <class E>
void alloc_layers(Graph& graph, std::vector<Array<E>>& layers) {
  if (!try_resize(layers, graph.layer_num))
    fatal("Memory allocation failure for network list, size[%zu]\n",
          static_cast<size_t>(graph.layer_num * sizeof(E*)));
  const int factor = 2 - graph.directed;
  for (uint64_t i = 0; i < graph.layer_num; ++i) {
    const uint64_t count = graph.edge_num[i];
    uint64_t bytes = 0;
    if (count > UINT64_MAX / factor || !array_bytes<E>(count * factor, &bytes))
      fatal(" Arithematic overflow layer[%zu], size [%d]*[%zu]\n", static_cast<size_t>(i), factor,
            static_cast<size_t>(count));
    layers[i] = alloc_array<E>(count * factor);
    if (!layers[i])
      fatal("Memory allocation failure for layer[%zu], size[%zu]\n", static_cast<size_t>(i),
            static_cast<size_t>(bytes));
    if (count * factor > kMaxLayerEdges)
      fatal("too many edges for layer[%zu], size [%d]*[%zu] exceeds max [%zu] edges of a layer\n",
            static_cast<size_t>(i), factor, static_cast<size_t>(count), static_cast<size_t>(kMaxLayerEdges));
  }
}

}  // namespace

void init_graph(Graph& graph) {
  TRACE("dazov_nrm", "Init graph begin\n");
  graph.edges.clear();
  graph.wedges.clear();
  if (graph.weighted)
    alloc_layers(graph, graph.wedges);
  else
    alloc_layers(graph, graph.edges);
  TRACE("dazov_nrm", "Init graph end\n");
  print_graph_summary(graph);
}

// --- Loading ------------------------------------------------------------------

namespace {

void print_load_progress(double start, uint64_t layer, uint64_t done, uint64_t total) {
  print_duration("[", clock_seconds() - start, " ]\t");
  console_printf("layer[%zu] ", static_cast<size_t>(layer + 1));
  print_grouped("[ ", static_cast<int64_t>(done), "/");
  print_grouped("", static_cast<int64_t>(total), " ] edges get\n");
}

// Reads `count` edges into `edges` and returns how many were kept. An edge
// with an end outside the node range is dropped; the first kShownDrops are
// reported, and then the count of the others. For an
// undirected layer the reverse copy of the k-th kept edge goes to
// count + k, so that a second pass is never needed; after a drop the reverse
// block is moved down to sit right after the kept edges.
template <class E>
uint64_t load_layer(NumberReader& reader, const Graph& graph, uint64_t layer, E* edges, uint64_t count,
                    double start, const char* path) {
  constexpr bool kWeighted = std::is_same_v<E, WeightedEdge>;
  const int64_t lo = graph.node_begin, hi = graph.node_end;
  const bool undirected = !graph.directed;
  uint64_t kept = 0, dropped = 0;
  for (uint64_t j = 0; j < count;) {
    if (j > 0) print_load_progress(start, layer, j, count);
    const uint64_t stop = std::min(count, j + kLoadReport);
    for (; j < stop; ++j) {
      int64_t src, dst;
      double weight = 0;
      int got = read_int64(reader, &src);
      if (got == 1) got += read_int64(reader, &dst) == 1;
      if (kWeighted && got == 2) got += read_double(reader, &weight) == 1;
      if (got != (kWeighted ? 3 : 2)) {
        if (kWeighted) fatal("Error! Expecting 3 columns, getting %d\n", got);
        fatal("Error! Expecting 2 columns, getting %d\n", got);
      }
      // A weight that is not finite would make every rate it reaches NaN or
      // infinite, and the run would go on to write them.
      if (kWeighted && !std::isfinite(weight))
        fatal("weight[%g] of layer[%zu] edge[%zu] in file[%s] line[%zu] is not finite, exit.\n", weight,
              static_cast<size_t>(layer), static_cast<size_t>(j), path, static_cast<size_t>(reader.line));
      const bool src_in = src >= lo && src < hi, dst_in = dst >= lo && dst < hi;
      if (!src_in || !dst_in) {
        if (++dropped <= kShownDrops)
          for (int64_t id : {src, dst})
            if (id < lo || id >= hi)
              console_printf("node[%" PRId64 "of layer[%zu]edge[%zu] out of range[%u/%u]\n", id,
                             static_cast<size_t>(layer), static_cast<size_t>(j), graph.node_begin,
                             graph.node_end);
        continue;
      }
      E& e = edges[kept];
      e.src = static_cast<uint32_t>(src);
      e.dst = static_cast<uint32_t>(dst);
      if constexpr (kWeighted) e.weight = weight;
      if (undirected) {
        E& back = edges[count + kept];
        back = e;
        back.src = e.dst;
        back.dst = e.src;
      }
      ++kept;
    }
  }
  if (dropped > kShownDrops) {
    print_grouped("[ ", static_cast<int64_t>(dropped - kShownDrops), " ] more edges of ");
    console_printf("layer[%zu] with a node out of range[%u/%u] dropped\n", static_cast<size_t>(layer),
                   graph.node_begin, graph.node_end);
  }
  print_load_progress(start, layer, count, count);
  if (undirected && kept < count) memmove(edges + kept, edges + count, kept * sizeof(E));
  return kept;
}

template <class E>
void load_layer_file(FILE* file, Graph& graph, uint64_t layer, E* edges, double start) {
  NumberReader reader;
  if (!reader_open(reader, file))
    fatal("Memory allocation failure for read buffer, size[%zu]\n", reader.capacity + 1);
  const uint64_t kept = load_layer(reader, graph, layer, edges, graph.edge_num[layer], start, input_name(file));
  graph.edge_num[layer] = graph.directed ? kept : 2 * kept;
}

}  // namespace

void load_edges(FILE* config, Graph& graph) {
  console_printf("Reading network...\n");
  const double start = clock_seconds();
  if (count_section_lines(config, kDataFile) <= 0) fatal("missing config item in section[%s]\n", kDataFile);
  seek_section(config, kDataFile);
  char path[LINE_BUFFER_SIZE];
  for (uint64_t i = 0; i < graph.layer_num; ++i) {
    DEBUG("dazov_nrm", "Read layer[%d]\n", static_cast<int>(i + 1));
    read_data_line(config, path);
    InputFile input = open_input_or_exit(path, "Read file[%s] error\n", path);
    FILE* file = input.get();
    skip_comment_lines(file);
    if (graph.weighted) {
      DEBUG("dazov_nrm", "Read weighted network\n");
      load_layer_file(file, graph, i, graph.wedges[i].get(), start);
    } else {
      DEBUG("dazov_nrm", "Read unweighted network\n");
      load_layer_file(file, graph, i, graph.edges[i].get(), start);
    }
  }
  print_duration("initial time cost[ ", clock_seconds() - start, " ]\n");
}
