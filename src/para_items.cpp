// The item readers: scalars, line items, the inducer list and the rate
// matrices. Each one either returns its value or prints what is wrong and
// ends the process with status -1.
//
// A rate is converted as the standard formatted input converts it (a field
// that starts with a number and goes on with letters gives the number). An
// integer must fill its field: "1e6" or "0x10" would otherwise be taken for
// 1 or 0 without a word. A field that does not convert, or an integer
// beyond 64 bits, stops the run with a message naming the section and the
// text found, instead of leaving a value undefined.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "console.h"
#include "para.h"

namespace {

// Characters kept of a field or line shown in a message.
constexpr size_t kShownChars = 200;

bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The next field of the file, after white space and line feeds, as the
// formatted input would take it (at most LINE_KEEP_CHARS characters).
std::string next_field(FILE* file) {
  int c = read_char(file);
  while (c != EOF && is_blank(c)) c = read_char(file);
  std::string field;
  while (c != EOF && !is_blank(c)) {
    if (field.size() < LINE_KEEP_CHARS) field.push_back(static_cast<char>(c));
    c = read_char(file);
  }
  if (c != EOF) ungetc(c, file);
  return field;
}

// The field that failed to convert and the rest of its line, for a message
// that shows what stands where a number belongs (a word, a comment line).
std::string shown_text(FILE* file, const std::string& field) {
  std::string text = field.substr(0, kShownChars);
  int c = read_char(file);
  while (c != EOF && c != '\n') {
    if (text.size() < kShownChars) text.push_back(static_cast<char>(c));
    c = read_char(file);
  }
  while (!text.empty() && is_blank(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

int64_t parse_signed(FILE* file, const char* section) {
  std::string field = next_field(file);
  const char* text = field.c_str();
  char* end = nullptr;
  errno = 0;
  long long value = strtoll(text, &end, 10);
  if (end == text || *end != '\0')
    fatal("error: section%s expects an integer, found [%s]\n", section, shown_text(file, field).c_str());
  if (errno == ERANGE) fatal("error: section%s value[%s] is out of range\n", section, field.c_str());
  return value;
}

// Unsigned as "%zu" converts it, a leading minus sign included.
uint64_t parse_unsigned(FILE* file, const char* section, const char* what) {
  std::string field = next_field(file);
  const char* text = field.c_str();
  char* end = nullptr;
  errno = 0;
  unsigned long long value = strtoull(text, &end, 10);
  if (end == text || *end != '\0')
    fatal("error: section%s expects %s, found [%s]\n", section, what, shown_text(file, field).c_str());
  if (errno == ERANGE) fatal("error: section%s value[%s] is out of range\n", section, field.c_str());
  return value;
}

// The count test shared by every item: absent, or present without a data line.
void require_item(FILE* file, const char* section) {
  if (count_section_lines(file, section) <= 0) fatal("missing config item in section[%s]\n", section);
}

// Reads rows B .. E-1 of one matrix from the data lines that follow, each
// row's total in column E. `data_line` numbers the data lines of the section
// from 1 across all calls, as the shape messages do.
void read_matrix_rows(FILE* file, const char* section, RateMatrix& matrix, uint64_t begin, uint64_t end,
                      char* line, uint64_t& data_line) {
  for (uint64_t r = begin; r < end; ++r) {
    int length;
    do length = read_line(file, line);
    while (length != 0 && line[0] == '#');
    // The shape test has passed, so the data line is there; guard anyway
    // against a file that changed under the program.
    if (length <= 0 || line[0] == '[') fatal("error: get %s failed\n", section);
    ++data_line;
    RateRow row = matrix[r];
    const char* cursor = line;
    double sum = 0;
    for (uint64_t c = begin; c < end; ++c) {
      const char* field = cursor;
      if (scan_next(&cursor, "%lf ", &row[c]) != 1) {
        size_t width = strcspn(field, " \t\v\f\r\n");
        fatal("error: section%s line[%zu] column[%zu] expects a rate, found [%.*s]\n", section,
              static_cast<size_t>(data_line), static_cast<size_t>(c - begin + 1),
              static_cast<int>(std::min(width, kShownChars)), field);
      }
      if (!(row[c] >= 0) || std::isinf(row[c])) {
        size_t width = strcspn(field, " \t\v\f\r\n");
        fatal("error: section%s line[%zu] column[%zu] rate[%.*s] is negative or not finite\n", section,
              static_cast<size_t>(data_line), static_cast<size_t>(c - begin + 1),
              static_cast<int>(std::min(width, kShownChars)), field);
      }
      sum += row[c];
    }
    // Finite rates can still add up to more than the largest double; the
    // engine draws from the total, which must stay a number.
    if (std::isinf(sum))
      fatal("error: section%s line[%zu] rates of row[%zu] add up to a total that is not finite\n", section,
            static_cast<size_t>(data_line), static_cast<size_t>(r));
    row[end] = sum;
  }
}

void print_matrix_rows(const RateMatrix& matrix, uint64_t begin, uint64_t end) {
  for (uint64_t r = begin; r < end; ++r) {
    for (uint64_t c = begin; c < end; ++c) console_printf("%.2g\t", matrix[r][c]);
    console_printf("\n");
  }
}

}  // namespace

void check_rate_table_size(uint64_t comp_num, uint64_t status_begin) {
  uint64_t bytes = 0;
  // B + M + 1 entries per row must not wrap, nor their byte count.
  if (status_begin > UINT64_MAX - comp_num - 1 || comp_num == UINT64_MAX ||
      !array_bytes<double>(status_begin + comp_num + 1, &bytes))
    fatal("error: [STATUS_BEGIN][%zu] with [%zu] compartments is too large for the rate tables\n",
          static_cast<size_t>(status_begin), static_cast<size_t>(comp_num));
}

int64_t read_integer_item(FILE* file, const char* section) {
  require_item(file, section);
  seek_section(file, section);
  int64_t value = parse_signed(file, section);
  console_printf("%s\t\t[%lld]\n", section, static_cast<long long>(value));
  return value;
}

uint64_t read_unsigned_item(FILE* file, const char* section) {
  require_item(file, section);
  seek_section(file, section);
  std::string field = next_field(file);
  if (field[0] == '-') fatal("error: section%s value[%s] must not be negative\n", section, field.c_str());
  const char* text = field.c_str();
  char* end = nullptr;
  errno = 0;
  unsigned long long value = strtoull(text, &end, 10);
  if (end == text || *end != '\0')
    fatal("error: section%s expects an unsigned integer, found [%s]\n", section,
          shown_text(file, field).c_str());
  if (errno == ERANGE) fatal("error: section%s value[%s] is out of range\n", section, field.c_str());
  console_printf("%s\t\t[%llu]\n", section, value);
  return value;
}

uint64_t read_count_item(FILE* file, const char* section) {
  require_item(file, section);
  seek_section(file, section);
  std::string field = next_field(file);
  const char* text = field.c_str();
  const bool negative = text[0] == '-';
  char* end = nullptr;
  errno = 0;
  long long below = 0;
  unsigned long long value = 0;
  if (negative)
    below = strtoll(text, &end, 10);
  else
    value = strtoull(text, &end, 10);
  if (end == text || *end != '\0')
    fatal("error: section%s expects an integer, found [%s]\n", section, shown_text(file, field).c_str());
  if (errno == ERANGE) fatal("error: section%s value[%s] is out of range\n", section, field.c_str());
  if (negative) {
    console_printf("%s\t\t[%lld]\n", section, below);
    if (below < 0) fatal("error: section%s value[%lld] must not be negative\n", section, below);
    return 0;
  }
  console_printf("%s\t\t[%llu]\n", section, value);
  return value;
}

double read_max_time(FILE* file) {
  const char* section = "[MAX_TIME]";
  require_item(file, section);
  seek_section(file, section);
  std::string field = next_field(file);
  const char* text = field.c_str();
  char* end = nullptr;
  double value = strtod(text, &end);
  if (end == text)
    fatal("error: section%s expects a number, found [%s]\n", section, shown_text(file, field).c_str());
  // A round runs until the time passes the limit: a limit that is not a
  // number would end every round at once, a negative one before any event.
  if (std::isnan(value)) fatal("error: section%s value[%s] is not a number\n", section, field.c_str());
  if (value < 0) fatal("error: section%s value[%s] must not be negative\n", section, field.c_str());
  console_printf("%s\t\t[%.4g]\n", section, value);
  return value;
}

std::string read_string_item(FILE* file, const char* section) {
  require_item(file, section);
  seek_section(file, section);
  char line[LINE_BUFFER_SIZE];
  int length;
  do length = read_line(file, line);
  while (length != 0 && line[0] == '#');
  if (length <= 0 || line[0] == '[') fatal("error: get %s failed\n", section);
  console_printf("%s\t\t[%s]\n", section, line);
  return std::string(line, static_cast<size_t>(length));
}

std::vector<uint64_t> read_inducer_list(FILE* file, uint64_t layer_num) {
  const char* section = "[INDUCER_LIST]";
  if (check_section_shape(file, section, 1, layer_num) != 0)
    fatal("error: expecting 1 by %zu array for %s\n", static_cast<size_t>(layer_num), section);
  std::vector<uint64_t> inducer;
  bool allocated = try_resize(inducer, layer_num);
  require_item(file, section);
  seek_section(file, section);
  console_printf("%s\n", section);
  if (!allocated)
    fatal("error: Memory allocation failure for inducer list, size[%zu]\n",
          static_cast<size_t>(layer_num * sizeof(uint64_t)));
  // All values are read before the line is echoed, so that a value that
  // does not convert is reported on a line of its own.
  for (uint64_t l = 0; l < layer_num; ++l) inducer[l] = parse_unsigned(file, section, "a compartment id");
  for (uint64_t l = 0; l < layer_num; ++l) console_printf("  %zu", static_cast<size_t>(inducer[l]));
  console_printf("\n");
  return inducer;
}

RateMatrix read_nodal_matrix(FILE* file, uint64_t comp_num, uint64_t status_begin) {
  const char* section = "[NODAL_TRAN_MATRIX]";
  check_rate_table_size(comp_num, status_begin);
  const uint64_t end = status_begin + comp_num;
  RateMatrix nodal;
  if (!nodal.init(status_begin, end))
    fatal("Memory allocation failure for nodal transisition matrix , size[%zu]\n",
          static_cast<size_t>(comp_num * sizeof(double*)));
  for (uint64_t r = status_begin; r < end; ++r) {
    if (!nodal.alloc_row(r))
      fatal("Memory allocation failure for nodal transisition matrix row[%zu], size[%zu]\n",
            static_cast<size_t>(r), static_cast<size_t>(nodal.row_bytes()));
  }
  if (check_section_shape(file, section, comp_num, comp_num) != 0)
    fatal("read nodal transition rate matrix failed.\n");
  require_item(file, section);
  seek_section(file, section);
  char line[LINE_BUFFER_SIZE];
  uint64_t data_line = 0;
  read_matrix_rows(file, section, nodal, status_begin, end, line, data_line);
  console_printf("%s\n", section);
  print_matrix_rows(nodal, status_begin, end);
  return nodal;
}

std::vector<RateMatrix> read_edged_matrices(FILE* file, uint64_t comp_num, uint64_t layer_num,
                                            uint64_t status_begin) {
  const char* section = "[EDGED_TRAN_MATRIX]";
  check_rate_table_size(comp_num, status_begin);
  const uint64_t end = status_begin + comp_num;
  std::vector<RateMatrix> edged;
  if (!try_resize(edged, layer_num))
    fatal("Memory allocation failure for edge based transisition, size[%zu]\n",
          static_cast<size_t>(layer_num * sizeof(void*)));
  for (uint64_t l = 0; l < layer_num; ++l) {
    if (!edged[l].init(status_begin, end))
      fatal("Memory allocation failure for edge based transisition matrix layer[%zu], size[%zu]\n",
            static_cast<size_t>(l), static_cast<size_t>(comp_num * sizeof(double*)));
    for (uint64_t r = status_begin; r < end; ++r) {
      // The size shown leaves out the row's total entry.
      if (!edged[l].alloc_row(r))
        fatal("Memory allocation failure for edge based transisition matrix layer[%zu], row[%zu], size[%zu]\n",
              static_cast<size_t>(l), static_cast<size_t>(r),
              static_cast<size_t>(edged[l].row_bytes() - sizeof(double)));
    }
  }
  if (check_section_shape(file, section, layer_num * comp_num, comp_num) != 0)
    fatal("read edge based transition rate matrix failed.\n");
  require_item(file, section);
  seek_section(file, section);
  char line[LINE_BUFFER_SIZE];
  uint64_t data_line = 0;
  for (uint64_t l = 0; l < layer_num; ++l)
    read_matrix_rows(file, section, edged[l], status_begin, end, line, data_line);
  console_printf("%s\n", section);
  for (uint64_t l = 0; l < layer_num; ++l) {
    print_matrix_rows(edged[l], status_begin, end);
    console_printf("\n");
  }
  return edged;
}
