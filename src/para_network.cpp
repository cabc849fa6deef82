// The network scan: the node range, the weighted flag and the edge count of
// every layer, found by reading each edge file once.
#include <algorithm>
#include <climits>
#include <cinttypes>

#include "console.h"
#include "para.h"
#include "para_network.h"
#include "para_number_reader.h"

int read_data_line(FILE* file, char* buffer) {
  int length;
  do length = read_line(file, buffer);
  while (length > 0 && buffer[0] == '#');
  if (length == 0) buffer[0] = '\0';
  return length;
}

void fatal_id_limit(int64_t id) {
  print_grouped("[ ", id, " ] exceed max ");
  print_grouped("[ ", MAX_NODE_ID, " ], exit.\n");
  fatal_exit();
}

void check_range_end(int64_t largest) {
  if (largest < MAX_NODE_ID) return;
  print_grouped("node range end [ ", largest + 1, " ] exceed max ");
  print_grouped("[ ", MAX_NODE_ID, " ], exit.\n");
  fatal_exit();
}

namespace {

constexpr uint64_t kScanReport = 5000000;

struct IdRange {
  uint32_t smallest = 2147483647;  // never above 2^31 - 1, even when every id is
  uint32_t largest = 0;
  bool any = false;
};

// Counts the edges of one file from its first edge on, widening `range`.
// The count ends at the end of the file or at the first edge that is not
// complete, without a message.
uint64_t scan_edges(NumberReader& reader, bool weighted, uint64_t layer, const char* path,
                    IdRange& range) {
  const double start = clock_seconds();
  uint64_t count = 0;
  uint64_t next_report = kScanReport;
  for (;;) {
    int64_t ends[2];
    double weight;
    if (read_int64(reader, &ends[0]) != 1 || read_int64(reader, &ends[1]) != 1) break;
    if (weighted && read_double(reader, &weight) != 1) break;
    if (count == next_report) {
      print_duration("[ ", clock_seconds() - start, " ]");
      print_grouped(", [ ", static_cast<int64_t>(count), " ] edges detected\n");
      next_report += kScanReport;
    }
    for (int64_t id : ends)
      if (id > MAX_NODE_ID) fatal_id_limit(id);
    for (int64_t id : ends)
      if (id < 0)
        fatal("negative node id [%" PRId64 "] in layer[%zu] edge[%zu] of file[%s], exit.\n", id,
              static_cast<size_t>(layer), static_cast<size_t>(count), path);
    for (int64_t id : ends) {
      const uint32_t v = static_cast<uint32_t>(id);
      range.smallest = std::min(range.smallest, v);
      range.largest = std::max(range.largest, v);
    }
    range.any = true;
    ++count;
  }
  return count;
}

}  // namespace

int scan_network(FILE* config, Graph& graph) {
  if (!try_resize(graph.edge_num, graph.layer_num))
    fatal("Memory allocation failure for edges number list, size[%zu]\n",
          static_cast<size_t>(graph.layer_num * sizeof(uint64_t)));
  IdRange range;
  bool weighted = false;
  char path[LINE_BUFFER_SIZE];
  for (uint64_t i = 0; i < graph.layer_num; ++i) {
    read_data_line(config, path);
    InputFile input = open_input(path);
    if (!input) fatal("read layer[%zu] network file[%s] error\n", static_cast<size_t>(i), path);
    FILE* file = input.get();

    skip_comment_lines(file);
    const int64_t columns = count_columns(file);
    if (columns != 2 && columns != 3) {
      printf("wrong column number[%d] in file[%s]\n", static_cast<int>(std::min<int64_t>(columns, INT_MAX)),
             path);
      return -1;
    }
    weighted = columns == 3;

    skip_comment_lines(file);
    NumberReader reader;
    if (!reader_open(reader, file))
      fatal("Memory allocation failure for read buffer, size[%zu]\n", reader.capacity + 1);
    const uint64_t count = scan_edges(reader, weighted, i, path, range);
    graph.edge_num[i] = count;
    printf("layer %zu edges", static_cast<size_t>(i));
    print_grouped("\t\t[ ", static_cast<int64_t>(count), " ]\n");
  }

  if (!range.any) fatal("no edge found in the edge files, the node range is unknown, exit.\n");
  check_range_end(range.largest);
  graph.node_begin = range.smallest;
  graph.node_end = range.largest + 1;
  graph.node_num = range.largest - range.smallest + 1;
  graph.weighted = weighted ? 1 : 0;
  return 0;
}
