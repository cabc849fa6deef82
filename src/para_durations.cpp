// [DURATION]: one data line per compartment whose sojourn is not
// exponential, COMPARTMENT DISTRIBUTION PARAMETERS, checked whole before the
// network is read and echoed one line per compartment.
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "console.h"
#include "durations.h"
#include "para.h"
#include "para_fields.h"

namespace {

constexpr const char* kSection = "[DURATION]";

// Both ends are inclusive: status_begin 1 and comp_num 4 give "[1, 4]".
std::string compartment_range(const TransParam& trans) {
  char range[96];
  snprintf(range, sizeof range, "[%" PRIu64 ", %" PRIu64 "]", trans.status_begin,
           trans.status_begin + trans.comp_num - 1);
  return range;
}

}  // namespace

// *d is written only once the parameter count and every number have passed; duration_problem then
// judges the values, so a refusal from it leaves *d already filled.
std::string parse_duration_fields(const std::vector<std::string>& f, size_t first, Duration* d) {
  if (first >= f.size()) return std::string("expects DISTRIBUTION PARAMETERS: ") + duration_forms_usage();
  DurationForm form;
  if (!duration_form_of(f[first], &form))
    return "unknown distribution[" + f[first] + "], expected " + duration_forms_usage();
  // The test on `first` above keeps this from wrapping: four fields with first = 1 leave 4 - 1 - 1
  // = 2 parameters.
  const size_t given = f.size() - first - 1, wanted = duration_parameter_count(form);
  if (given != wanted)
    return std::string(duration_form_name(form)) + " takes " + std::to_string(wanted) + " parameter" +
           (wanted == 1 ? "" : "s") + ", found " + std::to_string(given);
  // A slot the form does not take stays 0 and is stored so.
  double value[2] = {0, 0};
  for (size_t i = 0; i < wanted; ++i)
    if (!whole_double(f[first + 1 + i], value[i])) return "parameter[" + f[first + 1 + i] + "] is not a number";
  d->form = form;
  d->a = value[0];
  d->b = value[1];
  return duration_problem(*d);
}

std::string duration_row_problem(const TransParam& trans, uint64_t c) {
  const uint64_t B = trans.status_begin, M = trans.comp_num;
  double total = 0;
  bool negative = false;
  // Columns are addressed by compartment id; the loop stops before column B + M, which holds the
  // row's total.
  for (uint64_t b = B; b < B + M; ++b) {
    total += trans.nodal[c][b];
    negative |= trans.nodal[c][b] < 0;
  }
  // Written as !(total > 0) so that a NaN total is refused too. The sign is tracked apart from the
  // sum: entries 3 and -1 total 2, yet are refused.
  if (negative || !(total > 0))
    return "compartment[" + std::to_string(c) +
           "] has a duration, so its row of [NODAL_TRAN_MATRIX] gives the split at its end: it needs a "
           "positive "
           "total and no negative entry";
  return "";
}

std::vector<Duration> read_durations(FILE* file, const TransParam& trans) {
  std::vector<Duration> durations;
  if (!has_section(file, kSection)) return durations;
  const uint64_t B = trans.status_begin, M = trans.comp_num;
  std::vector<Duration> table(M);
  // Data line number that gave each compartment its law; numbers start at 1, so 0 means none yet.
  std::vector<uint64_t> given_on(M, 0);
  seek_section(file, kSection);
  char buffer[LINE_BUFFER_SIZE];
  uint64_t number = 0;
  bool any = false;
  int length;
  // An over-long line returns -1, so the test is against 0: with "> 0" such a line would quietly
  // end the section instead of being refused below.
  while ((length = read_line(file, buffer)) != 0 && buffer[0] != '[') {
    if (buffer[0] == '#') continue;
    // Counts data lines of the section, not lines of the file; comments are left out.
    ++number;
    const LineContext line{kSection, number, buffer};
    if (length < 0) line.refuse("the line is too long");
    const std::vector<std::string> f = split_fields(buffer);
    uint64_t c = 0;
    // c < B is tested first, so c - B cannot wrap. With B = 1 and M = 4, ids 1 to 4 pass and
    // become indexes 0 to 3.
    if (f.empty() || !whole_unsigned(f[0], c) || c < B || c - B >= M)
      line.refuse("compartment[" + (f.empty() ? std::string() : f[0]) + "] is not a compartment id in " +
                  compartment_range(trans) + "; expects COMPARTMENT DISTRIBUTION PARAMETERS");
    if (given_on[c - B] != 0)
      line.refuse("compartment[" + f[0] + "] has a duration on line[" + std::to_string(given_on[c - B]) +
                  "] already");
    // Recorded for exponential lines as well, so a second line for the same compartment is refused
    // whatever its law.
    given_on[c - B] = number;
    Duration d;
    const std::string problem = parse_duration_fields(f, 1, &d);
    if (!problem.empty()) line.refuse(problem);
    // Only the other laws use the nodal row as a split, so an exponential line puts no demand on
    // it.
    if (d.form != DurationForm::exponential) {
      const std::string row = duration_row_problem(trans, c);
      if (!row.empty()) line.refuse(row);
      any = true;
    }
    table[c - B] = d;
  }
  // Only exponential lines: the model as without the section.
  if (any) durations = std::move(table);
  return durations;
}

void print_durations(const std::vector<Duration>& durations, uint64_t status_begin) {
  if (durations.empty()) return;
  console_printf("%s\n", kSection);
  // The vector is indexed from 0; adding status_begin gives back the id used in the section.
  for (size_t c = 0; c < durations.size(); ++c) {
    const Duration& d = durations[c];
    if (d.form == DurationForm::exponential) continue;
    console_printf("  compartment[%zu] %s", static_cast<size_t>(status_begin + c), duration_form_name(d.form));
    for (size_t i = 0; i < duration_parameter_count(d.form); ++i) console_printf(" %.6g", i == 0 ? d.a : d.b);
    console_printf(" (mean %.6g, sd %.6g)\n", duration_mean(d), std::sqrt(duration_variance(d)));
  }
}
