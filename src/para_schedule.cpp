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
#include "durations.h"
#include "para.h"
#include "para_fields.h"

namespace {

// Turns the data lines of the section into a time-ordered vector of ScheduleAction and holds the
// rules an action must meet. read_schedule passes each data line to parse_action, which converts
// the fields and then calls schedule_action_problem; schedule_problem applies the same checks to a
// vector that is already built. split_problem needs the whole sequence, so it runs after the
// single actions have passed, and node ids wait for check_schedule_nodes, which needs the graph.
// The checks return a reason, empty when there is none, while the reading side reports through
// refuse or fatal.
constexpr const char* kSection = "[SCHEDULE]";
// The syntax of the fields: a number, or an unsigned decimal integer without
// a sign, that fills its field. What the values may be is the business of
// schedule_action_problem, which also serves actions made without text.
double read_number(const LineContext& line, const std::string& field, const char* what) {
  double value = 0;
  if (!whole_double(field, value)) line.refuse(std::string(what) + "[" + field + "] is not a number");
  return value;
}

// Both ends are inclusive, hence the - 1: status_begin 1 with comp_num 4 gives "[1, 4]".
std::string compartment_range(const TransParam& trans) {
  char range[96];
  snprintf(range, sizeof range, "[%" PRIu64 ", %" PRIu64 "]", trans.status_begin,
           trans.status_begin + trans.comp_num - 1);
  return range;
}

std::string layer_range(uint64_t layer_num) {
  char range[96];
  snprintf(range, sizeof range, "[0, %" PRIu64 "] ([DATA_FILE] order)", layer_num - 1);
  return range;
}

// Refuses only a field that does not convert. A well-formed id outside the range passes here and
// is refused by schedule_action_problem, so the id must not serve as an index before that call.
uint64_t read_compartment(const LineContext& line, const std::string& field, const TransParam& trans,
                          const char* what) {
  uint64_t id = 0;
  if (!whole_unsigned(field, id))
    line.refuse((*what ? std::string(what) + " " : std::string()) + "compartment[" + field +
                "] is not a compartment id in " + compartment_range(trans));
  return id;
}

uint64_t read_layer(const LineContext& line, const std::string& field, uint64_t layer_num) {
  uint64_t k = 0;
  if (!whole_unsigned(field, k))
    line.refuse("layer[" + field + "] is not a layer in " + layer_range(layer_num));
  return k;
}

// One fixed-length action. arguments counts the fields after TIME and ACTION, so a line must have
// arguments + 2 fields.
struct ActionForm {
  const char* name;
  ActionKind kind;
  size_t arguments;
  const char* usage;
};

// The order of the arguments in each usage text must match the order in which parse_action
// consumes them. duration has no entry because its field count depends on the law; parse_action
// handles it before searching this table.
constexpr ActionForm kForms[] = {
    {"nodal", ActionKind::nodal, 3, "TIME nodal FROM TO RATE"},
    {"edged", ActionKind::edged, 4, "TIME edged LAYER FROM TO RATE"},
    {"scale", ActionKind::scale, 2, "TIME scale LAYER FACTOR"},
    {"move", ActionKind::move, 3, "TIME move COUNT FROM TO"},
    {"infectiousness", ActionKind::infectiousness, 3, "TIME infectiousness LAYER COMPARTMENT WEIGHT"},
    {"node", ActionKind::node, 3, "TIME node NODE SUSCEPTIBILITY INFECTIVITY"},
};

// Decides both whether parse_action reads a LAYER field and whether schedule_action_problem tests
// a.layer against layer_num, so a new kind with a layer has to be added here.
bool has_layer(ActionKind kind) {
  return kind == ActionKind::edged || kind == ActionKind::scale || kind == ActionKind::infectiousness;
}

// The actions that name the compartments FROM and TO.
bool has_from_to(ActionKind kind) {
  return kind == ActionKind::nodal || kind == ActionKind::edged || kind == ActionKind::move;
}

// Names ScheduleAction::value in messages. The default serves nodal and edged; move and duration
// do not get here, as both callers deal with them earlier.
const char* value_name(ActionKind kind) {
  switch (kind) {
    case ActionKind::scale: return "factor";
    case ActionKind::infectiousness: return "weight";
    case ActionKind::node: return "susceptibility";
    default: return "rate";
  }
}

// Builds one action from a line, by one of two paths: duration with its variable tail, or a form
// from kForms. Both end in schedule_action_problem. The code after each refusal uses what was just
// tested (f[1], form), so it relies on refuse not returning.
ScheduleAction parse_action(const LineContext& line, const TransParam& trans, uint64_t layer_num) {
  const std::vector<std::string> f = split_fields(line.text.c_str());
  if (f.size() < 2) line.refuse("expects TIME ACTION ARGUMENTS");
  ScheduleAction a;
  a.line = line.number;
  a.time = read_number(line, f[0], "time");
  if (f[1] == "duration") {
    // TIME duration COMPARTMENT DISTRIBUTION PARAMETERS: as many fields as
    // the law takes.
    a.kind = ActionKind::duration;
    // The four fields are TIME, duration, COMPARTMENT and DISTRIBUTION. How many parameters must
    // follow is left to parse_duration_fields, which starts at field 3, the distribution.
    if (f.size() < 4) line.refuse("expects TIME duration COMPARTMENT DISTRIBUTION PARAMETERS");
    a.from = a.to = read_compartment(line, f[2], trans, "the");
    const std::string law = parse_duration_fields(f, 3, &a.sojourn);
    if (!law.empty()) line.refuse(law);
    const std::string problem = schedule_action_problem(a, trans, layer_num);
    if (!problem.empty()) line.refuse(problem);
    return a;
  }
  const ActionForm* form = nullptr;
  for (const ActionForm& candidate : kForms)
    if (f[1] == candidate.name) form = &candidate;
  if (!form)
    line.refuse("unknown action[" + f[1] +
                "], expected nodal, edged, scale, move, infectiousness, node or duration");
  // This exact count keeps the f[i++] reads below inside the vector. For edged it is 4 + 2 = 6
  // fields, f[0] to f[5].
  if (f.size() != form->arguments + 2)
    line.refuse(std::to_string(f.size()) + " fields, expected " + std::to_string(form->arguments + 2) + ": " +
                form->usage);
  a.kind = form->kind;
  // The arguments in the order of the forms above.
  size_t i = 2;
  // i advances only for the fields that the kind has. "5 edged 0 1 2 0.3" takes the layer from
  // f[2], FROM from f[3], TO from f[4] and the rate from f[5].
  if (has_layer(a.kind)) a.layer = read_layer(line, f[i++], layer_num);
  // i has already moved on when the message is built, so it names f[2] directly; neither move nor
  // node has a layer, so their first argument is always there.
  if (a.kind == ActionKind::move && !whole_unsigned(f[i++], a.count))
    line.refuse("count[" + f[2] + "] is not an unsigned integer");
  // Its range is the network's, checked once the network is known.
  if (a.kind == ActionKind::node && !whole_unsigned(f[i++], a.node))
    line.refuse("node[" + f[2] + "] is not a node id");
  if (a.kind == ActionKind::infectiousness) a.from = read_compartment(line, f[i++], trans, "");
  if (has_from_to(a.kind)) {
    a.from = read_compartment(line, f[i++], trans, "FROM");
    a.to = read_compartment(line, f[i++], trans, "TO");
  }
  // A move carries its number in count and leaves value unread. For node, value is the
  // susceptibility and the next field the infectivity.
  if (a.kind != ActionKind::move) a.value = read_number(line, f[i++], value_name(a.kind));
  if (a.kind == ActionKind::node) a.infectivity = read_number(line, f[i++], "infectivity");
  const std::string problem = schedule_action_problem(a, trans, layer_num);
  if (!problem.empty()) line.refuse(problem);
  return a;
}

// Accepts zero and every finite positive value. Finiteness is tested first because a NaN compares
// false with 0 and would pass the sign test.
std::string amount_problem(double value, const char* what) {
  char text[64];
  snprintf(text, sizeof text, "%.17g", value);
  if (!std::isfinite(value)) return std::string(what) + "[" + text + "] is not finite";
  if (value < 0) return std::string(what) + "[" + text + "] is negative";
  return "";
}

// The splits of the compartments with a law along the schedule: a nodal
// action on one changes its split, which must keep a positive total. The
// index of the first action that leaves none goes to *at.
std::string split_problem(const std::vector<ScheduleAction>& actions, const TransParam& trans, size_t* at) {
  if (trans.duration.empty()) return "";
  const uint64_t B = trans.status_begin, M = trans.comp_num;
  std::vector<double> split = trans.split;
  // Without a configured split the nodal rows serve as the starting split. The table is row-major
  // with ids shifted by B: for B = 1 and M = 3, the entry 2 -> 3 is at 1 * 3 + 3 - 1 = 5.
  if (split.empty()) {
    split.assign(M * M, 0);
    for (uint64_t c = 0; c < M; ++c)
      for (uint64_t b = 0; b < M; ++b) split[c * M + b] = trans.nodal[B + c][B + b];
  }
  // Changes accumulate in schedule order, and the row is judged after each action. With a row of
  // 0.3 and 0.1, setting the first to 0 leaves 0.1 and passes; setting the second to 0 as well is
  // reported at that second action. A later action that restores the total does not help, even at
  // the same time.
  for (size_t i = 0; i < actions.size(); ++i) {
    const ScheduleAction& a = actions[i];
    if (a.kind != ActionKind::nodal || !has_law(trans, a.from)) continue;
    split[(a.from - B) * M + a.to - B] = a.value;
    double total = 0;
    for (uint64_t b = 0; b < M; ++b) total += split[(a.from - B) * M + b];
    // Written as a negation so that a NaN total is refused too.
    if (!(total > 0)) {
      *at = i;
      return "compartment[" + std::to_string(a.from) +
             "] has a duration, and its nodal row, the split at the end of a sojourn, would have no positive "
             "total";
    }
  }
  return "";
}

// Seventeen digits keep nearby times apart: 0.3 and 0.1 + 0.2 would both print as 0.3 with six
// digits.
std::string out_of_order(double time, double before) {
  char reason[128];
  snprintf(reason, sizeof reason, "time[%.17g] is earlier than the time of the line before[%.17g]", time,
           before);
  return reason;
}

}  // namespace

// Returns the first problem found, or an empty string. The tests run from time to layer to the
// fields of the kind, and the order matters: a.layer and a.from are used for lookups only after
// their range tests. A node id is not judged here but in schedule_node_problem.
std::string schedule_action_problem(const ScheduleAction& a, const TransParam& trans, uint64_t layer_num) {
  std::string problem = amount_problem(a.time, "time");
  if (!problem.empty()) return problem;
  if (has_layer(a.kind) && a.layer >= layer_num)
    return "layer[" + std::to_string(a.layer) + "] is not a layer in " + layer_range(layer_num);
  const uint64_t B = trans.status_begin, M = trans.comp_num;
  if (a.kind == ActionKind::duration) {
    // Testing a.from < B first keeps the unsigned subtraction from wrapping. With B = 1 and M = 3,
    // id 0 fails the first test and id 4 the second, as 4 - 1 >= 3.
    if (a.from < B || a.from - B >= M)
      return "compartment[" + std::to_string(a.from) + "] is not a compartment id in " +
             compartment_range(trans);
    if (!has_law(trans, a.from))
      return "compartment[" + std::to_string(a.from) +
             "] has no duration in [DURATION]: a duration action changes the law of one that has";
    if (a.sojourn.form == DurationForm::exponential)
      return "a duration action takes a law other than exponential";
    return duration_problem(a.sojourn);
  }
  if (a.kind == ActionKind::infectiousness && (a.from < B || a.from - B >= M))
    return "compartment[" + std::to_string(a.from) + "] is not a compartment id in " + compartment_range(trans);
  if (a.kind == ActionKind::node) {
    problem = amount_problem(a.value, "susceptibility");
    return problem.empty() ? amount_problem(a.infectivity, "infectivity") : problem;
  }
  if (has_from_to(a.kind)) {
    if (a.from < B || a.from - B >= M)
      return "FROM compartment[" + std::to_string(a.from) + "] is not a compartment id in " +
             compartment_range(trans);
    if (a.to < B || a.to - B >= M)
      return "TO compartment[" + std::to_string(a.to) + "] is not a compartment id in " +
             compartment_range(trans);
  }
  // Returns before the amount test because a move has no value. Its count is not limited here.
  if (a.kind == ActionKind::move) return a.from == a.to ? "a move needs two different compartments" : "";
  problem = amount_problem(a.value, value_name(a.kind));
  if (!problem.empty() || a.kind != ActionKind::scale) return problem;
  // A finite factor can still carry a configured rate, or a row's total,
  // beyond the largest double.
  const RateMatrix& m = trans.edged[a.layer];
  for (uint64_t c = m.row_begin(); c < m.row_end(); ++c) {
    double total = 0;
    // The sum is tested rather than each product: factor 1e300 on two rates of 1e8 gives two
    // finite products of 1e308, but their total exceeds the largest double, about 1.8e308.
    for (uint64_t d = m.row_begin(); d < m.row_end(); ++d) total += a.value * m[c][d];
    if (!std::isfinite(total)) {
      char text[64];
      snprintf(text, sizeof text, "%.17g", a.value);
      return std::string("factor[") + text + "] makes the rates of layer[" + std::to_string(a.layer) +
             "] from compartment[" + std::to_string(c) + "] infinite";
    }
  }
  return "";
}

// For a vector of actions rather than text. *at is written only when a reason is returned, and is
// then the index of the offending action.
std::string schedule_problem(const std::vector<ScheduleAction>& actions, const TransParam& trans,
                             uint64_t layer_num, size_t* at) {
  for (size_t i = 0; i < actions.size(); ++i) {
    std::string problem = schedule_action_problem(actions[i], trans, layer_num);
    // Equal times are allowed. Both times are finite by now, since each has passed
    // schedule_action_problem, so the comparison cannot be defeated by a NaN.
    if (problem.empty() && i > 0 && actions[i].time < actions[i - 1].time)
      problem = out_of_order(actions[i].time, actions[i - 1].time);
    if (!problem.empty()) {
      *at = i;
      return problem;
    }
  }
  // Comes last because split_problem indexes its table with a.from and a.to, which the loop has
  // shown to be in range.
  return split_problem(actions, trans, at);
}

// Other kinds pass with an empty string. The id is compared in 64 bits, so 4294967301 is not
// mistaken for 5; node_end is exclusive, which is why the message shows node_end - 1.
std::string schedule_node_problem(const ScheduleAction& a, uint32_t node_begin, uint32_t node_end) {
  if (a.kind != ActionKind::node || (a.node >= node_begin && a.node < node_end)) return "";
  char reason[160];
  snprintf(reason, sizeof reason,
           "node[%" PRIu64 "] is not a node id of the network in [%" PRIu32 ", %" PRIu32 "]", a.node,
           node_begin, node_end - 1);
  return reason;
}

// To be called once the graph is loaded; the first bad node id ends the process, naming the line
// stored in the action.
void check_schedule_nodes(const std::vector<ScheduleAction>& actions, const Graph& graph) {
  for (const ScheduleAction& a : actions) {
    const std::string problem = schedule_node_problem(a, graph.node_begin, graph.node_end);
    if (!problem.empty())
      fatal("error: section%s line[%zu]: %s\n", kSection, static_cast<size_t>(a.line), problem.c_str());
  }
}

// A file without the section gives an empty vector. The section ends at the end of the file or at
// the next line starting with '['.
std::vector<ScheduleAction> read_schedule(FILE* file, const TransParam& trans, uint64_t layer_num) {
  std::vector<ScheduleAction> actions;
  if (!has_section(file, kSection)) return actions;
  seek_section(file, kSection);
  char buffer[LINE_BUFFER_SIZE];
  uint64_t number = 0;
  int length;
  while ((length = read_line(file, buffer)) != 0 && buffer[0] != '[') {
    if (buffer[0] == '#') continue;
    // Counts lines after the '#' test, so the number in messages is that of the data line within
    // the section, not of the line in the file.
    ++number;
    const LineContext line{kSection, number, buffer};
    if (length < 0) line.refuse("the line is too long");
    ScheduleAction a = parse_action(line, trans, layer_num);
    if (!actions.empty() && a.time < actions.back().time)
      line.refuse(out_of_order(a.time, actions.back().time));
    actions.push_back(a);
  }
  size_t at = 0;
  const std::string split = split_problem(actions, trans, &at);
  if (!split.empty()) {
    // The line of the action, shown as read.
    const ScheduleAction& a = actions[at];
    fatal("error: section%s line[%zu]: %s\n", kSection, static_cast<size_t>(a.line), split.c_str());
  }
  return actions;
}

void print_schedule(const std::vector<ScheduleAction>& actions, double max_time) {
  if (actions.empty()) return;
  console_printf("%s\t\t[%zu actions]\n", kSection, actions.size());
  for (const ScheduleAction& a : actions) {
    console_printf("  [%.6g]", a.time);
    switch (a.kind) {
      case ActionKind::nodal:
        console_printf(" nodal rate[%" PRIu64 " -> %" PRIu64 "] becomes [%.6g]", a.from, a.to, a.value);
        break;
      case ActionKind::edged:
        console_printf(" edged rate[%" PRIu64 " -> %" PRIu64 "] of layer[%" PRIu64 "] becomes [%.6g]", a.from,
                       a.to, a.layer, a.value);
        break;
      case ActionKind::scale:
        console_printf(" scale layer[%" PRIu64 "] to [%.6g] times its configured rates", a.layer, a.value);
        break;
      case ActionKind::move:
        console_printf(" move [%" PRIu64 "] nodes [%" PRIu64 " -> %" PRIu64 "]", a.count, a.from, a.to);
        break;
      case ActionKind::infectiousness:
        console_printf(" infectiousness of compartment[%" PRIu64 "] on layer[%" PRIu64 "] becomes [%.6g]",
                       a.from, a.layer, a.value);
        break;
      case ActionKind::node:
        console_printf(" node[%" PRIu64 "] susceptibility becomes [%.6g], infectivity [%.6g]", a.node, a.value,
                       a.infectivity);
        break;
      case ActionKind::duration:
        console_printf(" duration of compartment[%" PRIu64 "] becomes [%s", a.from,
                       duration_form_name(a.sojourn.form));
        // Prints as many parameters as the law takes, sojourn.a before sojourn.b.
        for (size_t i = 0; i < duration_parameter_count(a.sojourn.form); ++i)
          console_printf(" %.6g", i == 0 ? a.sojourn.a : a.sojourn.b);
        console_printf("] for the nodes entering it afterwards");
        break;
    }
    // Beyond the end of every round: shown, and said to do nothing.
    if (!(a.time <= max_time)) console_printf(" (after [MAX_TIME]: not applied)");
    console_printf("\n");
  }
}
