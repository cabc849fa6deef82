// [SCHEDULE]: one action per data line, TIME ACTION ARGUMENTS, checked
// whole before anything runs and echoed one line per action.
//
// Every field must convert entirely ("0.5x" is no rate, "2.0" no
// compartment), since a half-read action would change the epidemic in a way
// nobody asked for; a refused line is shown with its reason.
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "console.h"
#include "para.h"

namespace {

constexpr const char* kSection = "[SCHEDULE]";
// Characters of a refused line shown in its message.
constexpr size_t kShownChars = 200;

bool is_blank(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::vector<std::string> split_fields(const char* line) {
  std::vector<std::string> fields;
  const char* p = line;
  for (;;) {
    while (*p && is_blank(static_cast<unsigned char>(*p))) ++p;
    if (!*p) break;
    const char* start = p;
    while (*p && !is_blank(static_cast<unsigned char>(*p))) ++p;
    fields.emplace_back(start, static_cast<size_t>(p - start));
  }
  return fields;
}

// The refusal of one line: its number among the data lines, its text and
// the reason.
struct LineContext {
  uint64_t number;
  std::string text;

  [[noreturn]] void refuse(const std::string& reason) const {
    fatal("error: section%s line[%zu] [%s]: %s\n", kSection, static_cast<size_t>(number),
          text.substr(0, kShownChars).c_str(), reason.c_str());
  }
};

// A number that fills its field; false when it does not.
bool whole_double(const std::string& field, double& value) {
  const char* text = field.c_str();
  char* end = nullptr;
  value = strtod(text, &end);
  return end != text && *end == '\0';
}

// A non-negative finite number (a time, a rate, a factor).
double read_amount(const LineContext& line, const std::string& field, const char* what) {
  double value = 0;
  if (!whole_double(field, value)) line.refuse(std::string(what) + "[" + field + "] is not a number");
  if (!std::isfinite(value)) line.refuse(std::string(what) + "[" + field + "] is not finite");
  if (value < 0) line.refuse(std::string(what) + "[" + field + "] is negative");
  return value;
}

// An unsigned decimal integer that fills its field, without a sign.
bool whole_unsigned(const std::string& field, uint64_t& value) {
  if (field.empty() || !(field[0] >= '0' && field[0] <= '9')) return false;
  const char* text = field.c_str();
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = strtoull(text, &end, 10);
  if (*end != '\0' || errno == ERANGE) return false;
  value = v;
  return true;
}

uint64_t read_compartment(const LineContext& line, const std::string& field, const TransParam& trans,
                          const char* what) {
  const uint64_t B = trans.status_begin, M = trans.comp_num;
  uint64_t id = 0;
  if (!whole_unsigned(field, id) || id < B || id - B >= M) {
    char range[96];
    snprintf(range, sizeof range, "[%" PRIu64 ", %" PRIu64 "]", B, B + M - 1);
    line.refuse(std::string(what) + " compartment[" + field + "] is not a compartment id in " + range);
  }
  return id;
}

uint64_t read_layer(const LineContext& line, const std::string& field, uint64_t layer_num) {
  uint64_t k = 0;
  if (!whole_unsigned(field, k) || k >= layer_num) {
    char range[64];
    snprintf(range, sizeof range, "[0, %" PRIu64 "]", layer_num - 1);
    line.refuse("layer[" + field + "] is not a layer in " + range + " ([DATA_FILE] order)");
  }
  return k;
}

struct ActionForm {
  const char* name;
  ActionKind kind;
  size_t arguments;
  const char* usage;
};

constexpr ActionForm kForms[] = {
    {"nodal", ActionKind::nodal, 3, "TIME nodal FROM TO RATE"},
    {"edged", ActionKind::edged, 4, "TIME edged LAYER FROM TO RATE"},
    {"scale", ActionKind::scale, 2, "TIME scale LAYER FACTOR"},
    {"move", ActionKind::move, 3, "TIME move COUNT FROM TO"},
};

ScheduleAction parse_action(const LineContext& line, const TransParam& trans, uint64_t layer_num) {
  const std::vector<std::string> f = split_fields(line.text.c_str());
  if (f.size() < 2) line.refuse("expects TIME ACTION ARGUMENTS");
  ScheduleAction a;
  a.line = line.number;
  a.time = read_amount(line, f[0], "time");
  const ActionForm* form = nullptr;
  for (const ActionForm& candidate : kForms)
    if (f[1] == candidate.name) form = &candidate;
  if (!form) line.refuse("unknown action[" + f[1] + "], expected nodal, edged, scale or move");
  if (f.size() != form->arguments + 2)
    line.refuse(std::to_string(f.size()) + " fields, expected " + std::to_string(form->arguments + 2) + ": " +
                form->usage);
  a.kind = form->kind;
  switch (a.kind) {
    case ActionKind::nodal:
      a.from = read_compartment(line, f[2], trans, "FROM");
      a.to = read_compartment(line, f[3], trans, "TO");
      a.value = read_amount(line, f[4], "rate");
      break;
    case ActionKind::edged:
      a.layer = read_layer(line, f[2], layer_num);
      a.from = read_compartment(line, f[3], trans, "FROM");
      a.to = read_compartment(line, f[4], trans, "TO");
      a.value = read_amount(line, f[5], "rate");
      break;
    case ActionKind::scale:
      a.layer = read_layer(line, f[2], layer_num);
      a.value = read_amount(line, f[3], "factor");
      break;
    case ActionKind::move:
      if (!whole_unsigned(f[2], a.count)) line.refuse("count[" + f[2] + "] is not an unsigned integer");
      a.from = read_compartment(line, f[3], trans, "FROM");
      a.to = read_compartment(line, f[4], trans, "TO");
      if (a.from == a.to) line.refuse("a move needs two different compartments");
      break;
  }
  return a;
}

}  // namespace

std::vector<ScheduleAction> read_schedule(FILE* file, const TransParam& trans, uint64_t layer_num) {
  std::vector<ScheduleAction> actions;
  if (!has_section(file, kSection)) return actions;
  seek_section(file, kSection);
  char buffer[LINE_BUFFER_SIZE];
  uint64_t number = 0;
  int length;
  while ((length = read_line(file, buffer)) != 0 && buffer[0] != '[') {
    if (buffer[0] == '#') continue;
    ++number;
    const LineContext line{number, buffer};
    if (length < 0) line.refuse("the line is too long");
    ScheduleAction a = parse_action(line, trans, layer_num);
    if (!actions.empty() && a.time < actions.back().time) {
      char reason[128];
      snprintf(reason, sizeof reason, "time[%.17g] is earlier than the time of the line before[%.17g]", a.time,
               actions.back().time);
      line.refuse(reason);
    }
    actions.push_back(a);
  }
  return actions;
}

void print_schedule(const std::vector<ScheduleAction>& actions, double max_time) {
  if (actions.empty()) return;
  printf("%s\t\t[%zu actions]\n", kSection, actions.size());
  for (const ScheduleAction& a : actions) {
    printf("  [%.6g]", a.time);
    switch (a.kind) {
      case ActionKind::nodal:
        printf(" nodal rate[%" PRIu64 " -> %" PRIu64 "] becomes [%.6g]", a.from, a.to, a.value);
        break;
      case ActionKind::edged:
        printf(" edged rate[%" PRIu64 " -> %" PRIu64 "] of layer[%" PRIu64 "] becomes [%.6g]", a.from, a.to,
               a.layer, a.value);
        break;
      case ActionKind::scale:
        printf(" scale layer[%" PRIu64 "] to [%.6g] times its configured rates", a.layer, a.value);
        break;
      case ActionKind::move:
        printf(" move [%" PRIu64 "] nodes [%" PRIu64 " -> %" PRIu64 "]", a.count, a.from, a.to);
        break;
    }
    // Beyond the end of every round: shown, and said to do nothing.
    if (!(a.time <= max_time)) printf(" (after [MAX_TIME]: not applied)");
    printf("\n");
  }
}
