#include "para_number_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "console.h"
#include "interrupt.h"
#include "para.h"
#include "port.h"

// The buffer size for `file`: a whole block, or less for a regular file
// that is smaller than one. A file that grows meanwhile is still read whole,
// in more refills.
static size_t buffer_capacity(FILE* file, size_t block) {
  uint64_t size = 0;
  if (!port::regular_file_size(file, &size)) return block;
  return static_cast<size_t>(std::clamp<uint64_t>(size, std::min(NUMBER_READER_SMALL, block), block));
}

bool reader_open(NumberReader& reader, FILE* file, size_t block) {
  reader.file = file;
  reader.block = block;
  reader.capacity = buffer_capacity(file, block);
  reader.buffer = alloc_array<char>(reader.capacity + 1);
  reader.pos = reader.len = 0;
  reader.file_done = false;
  // Edge files are read from the end of their comment block on; messages
  // name lines of the whole file.
  reader.line = std::max<uint64_t>(current_line(file), 1);
  if (!reader.buffer) return false;
  reader.buffer[0] = '\0';
  return true;
}

size_t reader_refill(NumberReader& r) {
  // Large inputs take a while: a signal stops the run between two blocks.
  interrupt_poll();
  char* base = r.buffer.get();
  const size_t kept = r.len - r.pos;
  if (kept > 0 && r.pos > 0) memmove(base, base + r.pos, kept);
  r.pos = 0;
  r.len = kept;
  size_t added = 0;
  if (!r.file_done && kept < r.capacity) {
    const size_t want = r.capacity - kept;
    added = fread(base + kept, 1, want, r.file);
    // A short read means the end of the file or a read error; either way
    // nothing more will come.
    if (added < want) {
      if (ferror(r.file)) fatal_read_error(r.file, errno);
      r.file_done = true;
    }
    r.len += added;
  }
  base[r.len] = '\0';
  return added;
}

// Index just past the field that starts at pos: the next white space, or a
// zero byte, which strtod would stop at as well.
static size_t field_end(const NumberReader& r) {
  const char* p = r.buffer.get() + r.pos;
  while (*p != '\0' && !reader_is_space(*p)) ++p;
  return static_cast<size_t>(p - r.buffer.get());
}

// Doubles the buffer for a field that fills it, keeping the unread data. A
// field of the longest length still fits with the byte that ends it.
static void grow_buffer(NumberReader& r) {
  const size_t limit = r.block * NUMBER_READER_FIELD;
  if (r.capacity > limit)
    fatal("error: file[%s] line[%zu] holds a field of more than [%zu] bytes, which no number needs\n",
          input_name(r.file), static_cast<size_t>(r.line), limit);
  const size_t capacity = std::min(limit + 1, 2 * r.capacity);
  Array<char> buffer = alloc_array<char>(capacity + 1);
  if (!buffer) fatal("Memory allocation failure for read buffer, size[%zu]\n", capacity + 1);
  const size_t kept = r.len - r.pos;
  memcpy(buffer.get(), r.buffer.get() + r.pos, kept);
  buffer[kept] = '\0';
  r.buffer = std::move(buffer);
  r.capacity = capacity;
  r.pos = 0;
  r.len = kept;
}

// The end of the field at pos once all of it is in the buffer, for a field
// that runs to the end of the data while the file goes on. Converting in
// place needs the whole field: one cut by the end of a block ("0x1" then
// "p3", or "0." and more zeros than a block holds, then "5") would be read
// as two numbers. Rare, so kept out of the callers' inline path.
[[gnu::noinline]] static size_t hold_field(NumberReader& r) {
  size_t end;
  do {
    if (r.len - r.pos == r.capacity) grow_buffer(r);
    reader_refill(r);
    end = field_end(r);
  } while (end == r.len && !r.file_done);
  return end;
}

// The end of the field at pos, the whole field in the buffer.
static size_t whole_field_end(NumberReader& r) {
  const size_t end = field_end(r);
  return end == r.len && !r.file_done ? hold_field(r) : end;
}

// Plain decimals of at most 15 digits ("0.25", "-3", ".5"), the usual
// weights, without strtod: the digits as an integer m < 2^53 and a power of
// ten up to 10^22 are both exact doubles, so m / 10^k is the correctly
// rounded value, the one strtod gives. Anything else returns false.
static bool convert_plain_decimal(const char* p, const char** stop, double* value) {
  static const double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                  1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  uint64_t m = 0;
  int digits = 0, fraction = 0;
  for (; static_cast<unsigned char>(*p - '0') <= 9; ++p, ++digits) m = m * 10 + static_cast<unsigned>(*p - '0');
  if (*p == '.') {
    for (++p; static_cast<unsigned char>(*p - '0') <= 9; ++p, ++digits, ++fraction)
      m = m * 10 + static_cast<unsigned>(*p - '0');
  }
  if (digits == 0 || digits > 15 || !(*p == '\0' || reader_is_space(*p))) return false;
  const double magnitude = static_cast<double>(m) / kPow10[fraction];
  *value = negative ? -magnitude : magnitude;
  *stop = p;
  return true;
}

int read_double(NumberReader& r, double* value) {
  if (!reader_skip_space(r)) return -1;
  whole_field_end(r);
  char* start = r.buffer.get() + r.pos;
  const char* plain_stop = nullptr;
  if (convert_plain_decimal(start, &plain_stop, value)) {
    r.pos += static_cast<size_t>(plain_stop - start);
    if (reader_at_nul(r)) reader_fatal_nul(r);
    return 1;
  }
  char* stop = nullptr;
  const double converted = strtod(start, &stop);
  r.pos += static_cast<size_t>(stop - start);
  if (reader_at_nul(r)) reader_fatal_nul(r);
  if (stop == start) return 0;
  *value = converted;
  return 1;
}

int read_int64_field(NumberReader& r, int64_t* value) {
  if (!reader_skip_space(r)) return -1;
  const size_t end = whole_field_end(r);
  const char* p = r.buffer.get() + r.pos;
  const char* const stop = r.buffer.get() + end;
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  if (p == stop) return 0;
  uint64_t magnitude = 0;
  bool overflow = false;
  for (; p < stop; ++p) {
    const unsigned digit = static_cast<unsigned char>(*p - '0');
    if (digit > 9) return 0;
    if (magnitude > (UINT64_MAX - 9) / 10) overflow = true;
    magnitude = magnitude * 10 + digit;
  }
  r.pos = end;
  if (reader_at_nul(r)) reader_fatal_nul(r);
  *value = saturated_value(negative, magnitude, overflow);
  return 1;
}

void reader_fatal_nul(const NumberReader& r) { fatal_nul_byte(r.file, r.line); }

std::string read_field_text(NumberReader& r, size_t max_chars) {
  std::string text;
  if (!reader_skip_space(r)) return text;
  for (;;) {
    if (reader_at_nul(r)) reader_fatal_nul(r);
    const size_t end = field_end(r);
    const size_t room = max_chars - text.size();
    text.append(r.buffer.get() + r.pos, std::min(end - r.pos, room));
    r.pos = end;
    if (end < r.len || reader_refill(r) == 0) break;
  }
  if (reader_at_nul(r)) reader_fatal_nul(r);
  return text;
}
