#include "nrm_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace {

// One buffer per writer (WRITER_BUFFER_BYTES). Event lines are short, so a
// line never straddles more than one flush; the bytes are copied once, into
// this buffer, and handed to the kernel from it.

// Longest text of format_fixed6: a sign, the 309 digits of DBL_MAX before
// the point, the point and six decimals.
constexpr size_t FIXED6_MAX_BYTES = 1 + 309 + 1 + 6;

size_t buffer_room(const ResultWriter& w) { return WRITER_BUFFER_BYTES - w.used; }

// Hands `n` bytes straight to the file; a short write marks the writer as
// failed and drops everything after it, since the file is incomplete anyway.
void write_through(ResultWriter& w, const char* data, size_t n) {
  if (w.failed || n == 0) return;
  if (!w.file.write(data, n)) w.failed = true;
}

}  // namespace

bool writer_reserve(ResultWriter& w) {
  if (!w.buffer) w.buffer = alloc_array<char>(WRITER_BUFFER_BYTES);
  return w.buffer != nullptr;
}

bool writer_open(ResultWriter& w, const char* path) {
  w.path = path;
  w.used = 0;
  w.failed = false;
  if (!writer_reserve(w)) return false;
  return w.file.open(path);
}

void writer_flush(ResultWriter& w) {
  write_through(w, w.buffer.get(), w.used);
  w.used = 0;
}

void writer_put(ResultWriter& w, const char* text, size_t n) {
  if (!w.buffer) {
    w.failed = true;
    return;
  }
  if (n > buffer_room(w)) {
    writer_flush(w);
    // A block at least as large as the buffer gains nothing from a copy.
    if (n >= WRITER_BUFFER_BYTES) {
      write_through(w, text, n);
      return;
    }
  }
  memcpy(w.buffer.get() + w.used, text, n);
  w.used += n;
}

void writer_put_str(ResultWriter& w, const char* text) { writer_put(w, text, strlen(text)); }

void writer_put_char(ResultWriter& w, char c) {
  if (w.buffer && w.used < WRITER_BUFFER_BYTES) {
    w.buffer[w.used++] = c;
    return;
  }
  writer_put(w, &c, 1);
}

size_t format_fixed6(char* out, double v) {
  // printf spells the non-finite values itself, with the sign bit shown for
  // a NaN too ("-nan"); to_chars is left only finite values.
  if (!std::isfinite(v)) {
    char* p = out;
    if (std::signbit(v)) *p++ = '-';
    memcpy(p, std::isnan(v) ? "nan" : "inf", 3);
    return static_cast<size_t>(p + 3 - out);
  }
  const std::to_chars_result r = std::to_chars(out, out + FIXED6_MAX_BYTES, v, std::chars_format::fixed, 6);
  return static_cast<size_t>(r.ptr - out);
}

void writer_put_fixed6(ResultWriter& w, double v) {
  if (w.buffer && buffer_room(w) >= FIXED6_MAX_BYTES) {
    w.used += format_fixed6(w.buffer.get() + w.used, v);
    return;
  }
  char text[FIXED6_MAX_BYTES];
  writer_put(w, text, format_fixed6(text, v));
}

void writer_put_u64(ResultWriter& w, uint64_t v) {
  char text[24];
  const std::to_chars_result r = std::to_chars(text, text + sizeof text, v);
  writer_put(w, text, static_cast<size_t>(r.ptr - text));
}

void writer_put_i64(ResultWriter& w, int64_t v) {
  char text[24];
  const std::to_chars_result r = std::to_chars(text, text + sizeof text, v);
  writer_put(w, text, static_cast<size_t>(r.ptr - text));
}

bool writer_close(ResultWriter& w) {
  if (w.file.is_open()) {
    writer_flush(w);
    if (w.failed)
      w.file.discard();
    else if (!w.file.commit())
      w.failed = true;
  }
  w.buffer.reset();
  w.used = 0;
  return !w.failed;
}

bool writer_close_all(const std::vector<ResultWriter*>& writers) {
  std::vector<OutputFile*> files;
  bool all = true;
  for (ResultWriter* w : writers) {
    if (w->file.is_open()) writer_flush(*w);
    all = all && !w->failed;
    files.push_back(&w->file);
  }
  if (all && !commit_all(files)) {
    all = false;
    // The one whose error is set failed; the others were only held back.
    for (ResultWriter* w : writers) w->failed = w->file.error() != 0;
  }
  for (ResultWriter* w : writers) {
    if (!all && !w->file.published()) w->file.discard();
    w->buffer.reset();
    w->used = 0;
  }
  return all;
}

bool writer_close_pair(ResultWriter& first, ResultWriter& second) {
  return writer_close_all({&first, &second});
}

void writer_discard(ResultWriter& w) {
  w.file.discard();
  w.buffer.reset();
  w.used = 0;
}
