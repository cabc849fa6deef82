// The network scan: the node range, the weighted flag and the edge count of
// every layer, found by reading each edge file once.
#include "para_network.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstring>

#include "console.h"
#include "para.h"
#include "para_number_reader.h"

int read_data_line(FILE* file, char* buffer) {
  int length;
  do length = read_line(file, buffer);
  while (length > 0 && buffer[0] == '#');
  if (length == 0) buffer[0] = '\0';
  return length;
}

void fatal_id_limit(int64_t id, const char* written) {
  if (written) {
    // Its digits grouped by three, as print_grouped shows a value.
    const char* digits = written + (*written == '+' || *written == '-');
    const size_t n = strlen(digits);
    console_printf("[ %.*s", static_cast<int>(digits - written), written);
    for (size_t i = 0; i < n; ++i) console_printf("%s%c", i > 0 && (n - i) % 3 == 0 ? "," : "", digits[i]);
    console_printf(" ] exceed max ");
  } else {
    print_grouped("[ ", id, id == INT64_MAX ? " or more ] exceed max " : " ] exceed max ");
  }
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
// Characters kept of a field shown in a message.
constexpr size_t kShownChars = 64;

struct IdRange {
  uint32_t smallest = 2147483647;  // never above 2^31 - 1, even when every id is
  uint32_t largest = 0;
  bool any = false;
};

// Counts the edges of one file from its first edge on, widening `range`.
// The count ends at the end of the file or at the first edge that is not
// complete; when a field that is not a number ends it, a line names the
// field, so that the edges left out behind it do not go unnoticed.
uint64_t scan_edges(NumberReader& reader, bool weighted, uint64_t layer, const char* path, IdRange& range) {
  const double start = clock_seconds();
  uint64_t count = 0;
  uint64_t next_report = kScanReport;
  for (;;) {
    int64_t ends[2];
    double weight;
    int got = read_int64(reader, &ends[0]);
    if (got == 1) got = read_int64(reader, &ends[1]);
    if (got == 1 && weighted) got = read_double(reader, &weight);
    if (got == 0) {
      const uint64_t line = reader.line;
      console_printf(
          "edge scan of file[%s] stops at line[%zu] token[%s], which is not a number; the edges before it are "
          "used\n",
          path, static_cast<size_t>(line), read_field_text(reader, kShownChars).c_str());
    }
    if (got != 1) break;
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
    InputFile input =
        open_input_or_exit(path, "read layer[%zu] network file[%s] error\n", static_cast<size_t>(i), path);
    FILE* file = input.get();

    // The columns are those of the first line that is not a comment, taken
    // as every data line is: a line over the length limit ends the comment
    // skipping even when it begins with "#", and only its kept characters
    // are counted.
    char first[LINE_BUFFER_SIZE];
    read_data_line(file, first);
    const int64_t columns = static_cast<int64_t>(count_fields(first));
    if (columns != 2 && columns != 3) {
      console_printf("wrong column number[%d] in file[%s]\n",
                     static_cast<int>(std::min<int64_t>(columns, INT_MAX)), path);
      return -1;
    }
    weighted = columns == 3;

    skip_comment_lines(file);
    NumberReader reader;
    if (!reader_open(reader, file))
      fatal("Memory allocation failure for read buffer, size[%zu]\n", reader.capacity + 1);
    const uint64_t count = scan_edges(reader, weighted, i, path, range);
    graph.edge_num[i] = count;
    console_printf("layer %zu edges", static_cast<size_t>(i));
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
