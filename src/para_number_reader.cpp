#include "para_number_reader.h"

#include <cstdlib>
#include <cstring>

bool reader_open(NumberReader& reader, FILE* file) {
  reader.file = file;
  reader.buffer = alloc_array<char>(NUMBER_READER_BUFFER + 1);
  reader.pos = reader.len = 0;
  reader.file_done = false;
  reader.line = 1;
  if (!reader.buffer) return false;
  reader.buffer[0] = '\0';
  return true;
}

size_t reader_refill(NumberReader& r) {
  char* base = r.buffer.get();
  const size_t kept = r.len - r.pos;
  if (kept > 0 && r.pos > 0) memmove(base, base + r.pos, kept);
  r.pos = 0;
  r.len = kept;
  size_t added = 0;
  if (!r.file_done && kept < NUMBER_READER_BUFFER) {
    const size_t want = NUMBER_READER_BUFFER - kept;
    added = fread(base + kept, 1, want, r.file);
    // A short read means the end of the file or a read error; either way
    // nothing more will come.
    if (added < want) r.file_done = true;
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

int read_double(NumberReader& r, double* value) {
  if (!reader_skip_space(r)) return -1;
  // strtod converts in place, so the whole field must be in the buffer: a
  // field cut by the end of a block ("0x1" then "p3") would be misread.
  while (field_end(r) == r.len && !r.file_done && r.len - r.pos < NUMBER_READER_BUFFER) {
    if (reader_refill(r) == 0) break;
  }
  char* start = r.buffer.get() + r.pos;
  char* stop = nullptr;
  const double converted = strtod(start, &stop);
  if (stop == start) return 0;
  *value = converted;
  r.pos += static_cast<size_t>(stop - start);
  return 1;
}

std::string read_field_text(NumberReader& r, size_t max_chars) {
  std::string text;
  if (!reader_skip_space(r)) return text;
  for (;;) {
    const size_t end = field_end(r);
    const size_t room = max_chars - text.size();
    text.append(r.buffer.get() + r.pos, std::min(end - r.pos, room));
    r.pos = end;
    if (end < r.len || reader_refill(r) == 0) break;
  }
  return text;
}
