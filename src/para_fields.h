// The data lines of the sections whose lines hold several fields
// ([SCHEDULE], [DURATION], [INFECTIOUSNESS], the node file): their fields,
// the numbers that fill a field, and the refusal of one line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Characters of a refused line shown in its message.
constexpr size_t kShownLineChars = 200;

// The blanks of isspace in the C locale, whatever the locale.
bool is_field_blank(int c);

// The fields of a line, split at runs of blanks.
std::vector<std::string> split_fields(const char* line);

// A number that fills its field, as strtod reads it; false for anything
// else ("1.5x", a word, an empty field).
bool whole_double(const std::string& field, double& value);

// An unsigned decimal integer without a sign that fills its field and
// fits 64 bits; false otherwise.
bool whole_unsigned(const std::string& field, uint64_t& value);

// One data line of `section`: its number among the data lines and its
// text, for the refusal that names both and the reason.
struct LineContext {
  const char* section;
  uint64_t number;
  std::string text;

  [[noreturn]] void refuse(const std::string& reason) const;
};
