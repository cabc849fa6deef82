// A buffered reader of white-space separated numbers, for the edge files and
// the initial status file, which may hold tens of millions of numbers.
//
// It takes the file from its current position (after the comment block that
// the line primitives have skipped) and reads it in large blocks with fread,
// converting the numbers itself instead of one formatted scan per number.
// Each read behaves like one conversion of the standard formatted input:
//   1   a value was converted;
//   0   the next field is not a number (matching failure);
//  -1   the file ends before the next field (input failure).
// A sequence of reads therefore returns what one fscanf call with the same
// conversions would return, as the edge loader's "getting %d" messages need.
//
// Integers: optional white space (line feeds included), an optional sign and
// at least one decimal digit; the number ends at the first other character,
// which is left for the next read ("12abc" gives 12, then a failure at
// "abc"); read_int64_field instead takes only a field that is an integer
// as a whole. The value is the exact signed 64-bit value of the digits; values
// beyond that range saturate, as strtoll does. Callers test the range that
// their field allows, so an id written as 4294967301 is never taken for 5
// (the wrap-around that a 32-bit conversion would give).
//
// Doubles: every form that strtod accepts (decimal, exponent, hex floats,
// inf, infinity, nan), converted by strtod on the field in the buffer.
//
// A NUL byte, which no text of these files holds, ends the process with a
// message naming the file and the line, and so does a read error: the end
// of the data is always the end of the file.
//
// A field is never cut in two: one that a block cannot hold ("0." and a
// million zeros) grows the buffer until it fits, up to NUMBER_READER_FIELD
// times the block; a longer field, which no number needs, ends the process
// with a message naming the file and the line.
//
// Invariant: buffer[len] is a zero byte, so scanning loops stop at the end
// of the data without a bounds test; data [pos, len) is not yet consumed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "model.h"

// Block size of the reader. A regular file smaller than a block gets a
// buffer of its own size (at least NUMBER_READER_SMALL), so that reading a
// short status or edge file costs no megabyte.
constexpr size_t NUMBER_READER_BUFFER = size_t{1} << 20;
constexpr size_t NUMBER_READER_SMALL = size_t{1} << 12;
constexpr size_t NUMBER_READER_FIELD = 64;

struct NumberReader {
  FILE* file = nullptr;
  Array<char> buffer;   // capacity bytes and the zero byte
  size_t capacity = 0;  // bytes of data the buffer holds at most
  size_t block = 0;     // the block size asked for; fields may reach NUMBER_READER_FIELD blocks
  size_t pos = 0;
  size_t len = 0;
  bool file_done = false;  // fread has reported the end of the file
  uint64_t line = 1;       // line of the file at pos, counting from 1
};

// "error: file[...] line[...] holds a NUL byte" for the byte at pos, and the
// process ends.
[[noreturn]] void reader_fatal_nul(const NumberReader& reader);

// Whether the byte at pos is a NUL of the data rather than the end mark.
inline bool reader_at_nul(const NumberReader& r) { return r.buffer[r.pos] == '\0' && r.pos < r.len; }

// The signed 64-bit value of a sign and the digits' magnitude, saturated as
// strtoll saturates.
inline int64_t saturated_value(bool negative, uint64_t magnitude, bool overflow) {
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (negative) return (overflow || magnitude >= kMax + 1) ? INT64_MIN : -static_cast<int64_t>(magnitude);
  return (overflow || magnitude > kMax) ? INT64_MAX : static_cast<int64_t>(magnitude);
}

// Attaches `reader` to `file` at its current position, with blocks of
// `block` bytes (smaller for a small regular file). False when the buffer
// cannot be allocated.
bool reader_open(NumberReader& reader, FILE* file, size_t block = NUMBER_READER_BUFFER);

// Moves the unread data to the start of the buffer and appends what the file
// still holds, as much as fits. Returns the number of bytes added.
size_t reader_refill(NumberReader& reader);

inline bool reader_is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Skips white space. Returns false at the end of the file.
inline bool reader_skip_space(NumberReader& r) {
  for (;;) {
    const char* p = r.buffer.get() + r.pos;
    uint64_t lines = 0;
    while (reader_is_space(*p)) lines += (*p++ == '\n');
    r.line += lines;
    r.pos = static_cast<size_t>(p - r.buffer.get());
    if (r.pos < r.len) return true;
    if (reader_refill(r) == 0) return false;
  }
}

// One integer; see the header comment for the syntax and the result.
inline int read_int64(NumberReader& r, int64_t* value) {
  if (!reader_skip_space(r)) return -1;
  char* base = r.buffer.get();
  bool negative = false;
  if (base[r.pos] == '-' || base[r.pos] == '+') {
    negative = base[r.pos] == '-';
    ++r.pos;
    if (r.pos == r.len && reader_refill(r) == 0) return 0;
    base = r.buffer.get();
  }
  if (static_cast<unsigned char>(base[r.pos] - '0') > 9) {
    if (reader_at_nul(r)) reader_fatal_nul(r);
    return 0;
  }
  uint64_t magnitude = 0;
  bool overflow = false;
  for (;;) {
    const char* p = base + r.pos;
    unsigned digit;
    while ((digit = static_cast<unsigned char>(*p - '0')) <= 9) {
      if (magnitude > (UINT64_MAX - 9) / 10) overflow = true;
      magnitude = magnitude * 10 + digit;
      ++p;
    }
    r.pos = static_cast<size_t>(p - base);
    // The digits may go on in the next block of the file.
    if (r.pos < r.len || reader_refill(r) == 0) break;
    base = r.buffer.get();
  }
  if (reader_at_nul(r)) reader_fatal_nul(r);
  *value = saturated_value(negative, magnitude, overflow);
  return 1;
}

// One integer that fills its field: as read_int64, but a field that goes on
// after the digits ("1.5", "2x", "1e6") is a matching failure (0), and the
// reader then stands at the field's start, so that read_field_text shows it
// whole.
int read_int64_field(NumberReader& reader, int64_t* value);

// One double; see the header comment.
int read_double(NumberReader& reader, double* value);

// The next field as text (at most `max_chars` characters, the rest of the
// field skipped), for messages that show an offending value. Empty at the
// end of the file.
std::string read_field_text(NumberReader& reader, size_t max_chars);
