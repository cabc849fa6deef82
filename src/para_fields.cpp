/*
 * Cuts a data line into fields at blanks, and turns a field into a number only when the conversion
 * consumes all of it.
 */
#include "para_fields.h"

#include <cerrno>
#include <cstdlib>

#include "console.h"

bool is_field_blank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string> split_fields(const char* line) {
  std::vector<std::string> fields;
  const char* p = line;
  for (;;) {
    while (*p && is_field_blank(static_cast<unsigned char>(*p))) ++p;
    // Trailing blanks end here without adding an empty field: "1 2 " gives two fields, a blank
    // line none.
    if (!*p) break;
    const char* start = p;
    while (*p && !is_field_blank(static_cast<unsigned char>(*p))) ++p;
    fields.emplace_back(start, static_cast<size_t>(p - start));
  }
  return fields;
}

bool whole_double(const std::string& field, double& value) {
  const char* text = field.c_str();
  char* end = nullptr;
  // "inf", "nan" and "1e999" (as infinity) pass too, and `value` is overwritten even when the
  // result is false.
  value = strtod(text, &end);
  return end != text && *end == '\0';
}

bool whole_unsigned(const std::string& field, uint64_t& value) {
  // strtoull alone would take "-1" as 2^64 - 1.
  if (field.empty() || !(field[0] >= '0' && field[0] <= '9')) return false;
  const char* text = field.c_str();
  char* end = nullptr;
  // strtoull never clears errno, so an earlier ERANGE would refuse a good field.
  errno = 0;
  const unsigned long long v = strtoull(text, &end, 10);
  if (*end != '\0' || errno == ERANGE) return false;
  value = v;
  return true;
}

void LineContext::refuse(const std::string& reason) const {
  fatal("error: section%s line[%zu] [%s]: %s\n", section, static_cast<size_t>(number),
        text.substr(0, kShownLineChars).c_str(), reason.c_str());
}
