// The readers of the per-compartment and per-node factors of the inducer
// weights: [INFECTIOUSNESS] in the configuration, and the file [NODE_FILE]
// names. Each returns its values or prints what is wrong, naming the line,
// and ends the process with status -1.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "console.h"
#include "para.h"
#include "para_fields.h"

namespace {

// Characters kept of a field or line shown in a message.
constexpr size_t kShownChars = 200;

// A number that fills its field, as strtod reads it; false for anything
// else ("1.5x", a word).
bool parse_number(const std::string& field, double* value) {
  const char* text = field.c_str();
  char* end = nullptr;
  *value = strtod(text, &end);
  return end != text && *end == '\0';
}

// A node id that fills its field, in 32 bits; false for anything else.
bool parse_node(const std::string& field, uint64_t* node) {
  const char* text = field.c_str();
  if (!(text[0] >= '0' && text[0] <= '9')) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = strtoull(text, &end, 10);
  if (*end != '\0' || errno == ERANGE) return false;
  *node = value;
  return true;
}

bool usable_factor(double value) { return value >= 0 && !std::isinf(value); }

std::string shown(const std::string& text) { return text.substr(0, kShownChars); }

// The next line of the file, without its line feed (its first
// LINE_KEEP_CHARS characters); false at the end of the file.
bool next_line(FILE* file, std::string& text) {
  text.clear();
  int c = read_char(file);
  if (c == EOF) return false;
  while (c != EOF && c != '\n') {
    if (text.size() < LINE_KEEP_CHARS) text.push_back(static_cast<char>(c));
    c = read_char(file);
  }
  return true;
}

// One data line of the node file into the factor lists; `listed` tells the
// nodes of earlier lines (their susceptibility is set, never negative).
void take_node_line(const std::string& path, uint64_t line, const std::string& text, const Graph& graph,
                    TransParam& trans) {
  const std::vector<std::string> fields = split_fields(text.c_str());
  uint64_t node = 0;
  double factor[2] = {0, 0};
  if (fields.size() != 3 || !parse_node(fields[0], &node) || !parse_number(fields[1], &factor[0]) ||
      !parse_number(fields[2], &factor[1])) {
    std::string trimmed = text;
    while (!trimmed.empty() && is_field_blank(trimmed.back())) trimmed.pop_back();
    fatal("error: [NODE_FILE] file[%s] line[%zu] expects NODE SUSCEPTIBILITY INFECTIVITY, found [%s]\n",
          path.c_str(), static_cast<size_t>(line),
          shown(trimmed.substr(trimmed.find_first_not_of(" \t"))).c_str());
  }
  if (node < graph.node_begin || node >= graph.node_end)
    fatal("error: [NODE_FILE] file[%s] line[%zu] node[%s] is outside the node range [%u - %u]\n", path.c_str(),
          static_cast<size_t>(line), shown(fields[0]).c_str(), graph.node_begin, graph.node_end - 1);
  if (trans.susceptibility[node] >= 0)
    fatal("error: [NODE_FILE] file[%s] line[%zu] node[%zu] is listed twice\n", path.c_str(),
          static_cast<size_t>(line), static_cast<size_t>(node));
  const char* names[2] = {"susceptibility", "infectivity"};
  for (int i = 0; i < 2; ++i)
    if (!usable_factor(factor[i]))
      fatal("error: [NODE_FILE] file[%s] line[%zu] %s[%s] of node[%zu] is negative or not finite\n",
            path.c_str(), static_cast<size_t>(line), names[i], shown(fields[1 + i]).c_str(),
            static_cast<size_t>(node));
  trans.susceptibility[node] = factor[0];
  trans.infectivity[node] = factor[1];
}

}  // namespace

std::vector<double> read_infectiousness(FILE* file, uint64_t comp_num, uint64_t layer_num) {
  const char* section = "[INFECTIOUSNESS]";
  std::vector<double> table;
  if (!has_section(file, section)) return table;
  if (layer_num > UINT64_MAX / (comp_num ? comp_num : 1) || !try_resize(table, layer_num * comp_num))
    fatal("error: Memory allocation failure for %s, [%zu] layers of [%zu] compartments\n", section,
          static_cast<size_t>(layer_num), static_cast<size_t>(comp_num));
  seek_section(file, section);
  char line[LINE_BUFFER_SIZE];
  uint64_t data_line = 0;
  int length;
  while ((length = read_line(file, line)) != 0 && line[0] != '[') {
    if (line[0] == '#') continue;
    ++data_line;
    if (length < 0) fatal("error: section%s line[%zu] is too long\n", section, static_cast<size_t>(data_line));
    if (data_line > layer_num)
      fatal("error: section%s line[%zu] is one line too many: [DATA_FILE] has [%zu] layers, one line each\n",
            section, static_cast<size_t>(data_line), static_cast<size_t>(layer_num));
    const std::vector<std::string> fields = split_fields(line);
    if (fields.size() != comp_num)
      fatal("error: section%s line[%zu] holds [%zu] weights, expected [%zu]: one per compartment\n", section,
            static_cast<size_t>(data_line), fields.size(), static_cast<size_t>(comp_num));
    for (uint64_t c = 0; c < comp_num; ++c) {
      double value = 0;
      if (!parse_number(fields[c], &value))
        fatal("error: section%s line[%zu] column[%zu] expects a weight, found [%s]\n", section,
              static_cast<size_t>(data_line), static_cast<size_t>(c + 1), shown(fields[c]).c_str());
      if (!usable_factor(value))
        fatal("error: section%s line[%zu] column[%zu] weight[%s] is negative or not finite\n", section,
              static_cast<size_t>(data_line), static_cast<size_t>(c + 1), shown(fields[c]).c_str());
      table[(data_line - 1) * comp_num + c] = value;
    }
  }
  if (data_line < layer_num)
    fatal("error: section%s holds [%zu] lines, expected [%zu]: one per layer of [DATA_FILE]\n", section,
          static_cast<size_t>(data_line), static_cast<size_t>(layer_num));
  return table;
}

void print_infectiousness(const std::vector<double>& table, uint64_t comp_num, uint64_t layer_num) {
  console_printf("[INFECTIOUSNESS]\n");
  for (uint64_t k = 0; k < layer_num; ++k) {
    for (uint64_t c = 0; c < comp_num; ++c) console_printf("%.2g\t", table[k * comp_num + c]);
    console_printf("\n");
  }
}

void read_node_factors(FILE* config, const Graph& graph, TransParam& trans) {
  if (!has_section(config, "[NODE_FILE]")) return;
  const std::string path = read_string_item(config, "[NODE_FILE]");
  InputFile file = open_input_or_exit(path.c_str(), "Read file[%s] error\n", path.c_str());
  // Unlisted nodes are marked by a negative factor until the file is read.
  if (!try_resize(trans.susceptibility, graph.node_end) || !try_resize(trans.infectivity, graph.node_end))
    fatal("Memory allocation failure for the node factors of [NODE_FILE], size[%zu]\n",
          static_cast<size_t>(uint64_t{graph.node_end} * 2 * sizeof(double)));
  std::fill(trans.susceptibility.begin(), trans.susceptibility.end(), -1.0);
  std::string text;
  uint64_t line = 0, listed = 0;
  while (next_line(file.get(), text)) {
    ++line;
    const size_t first = text.find_first_not_of(" \t\v\f\r");
    if (first == std::string::npos || text[first] == '#') continue;
    take_node_line(path, line, text, graph, trans);
    ++listed;
  }
  for (uint32_t v = 0; v < graph.node_end; ++v)
    if (trans.susceptibility[v] < 0) {
      trans.susceptibility[v] = 1;
      trans.infectivity[v] = 1;
    }
  console_printf("[node factors]\t\t[%zu] nodes listed\n", static_cast<size_t>(listed));
}
