// The result file writer: a buffered writer of our own, so that writing one
// event line costs a few copies instead of several printf calls. Numbers are
// formatted with std::to_chars into exactly the bytes printf would produce.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

struct ResultWriter {
  FILE* file = nullptr;
  std::unique_ptr<char[]> buffer;
  size_t used = 0;
  bool failed = false;  // a write or the close failed; the file is incomplete
  std::string path;
};

// Opens `path` for writing, emptying an existing file. False when it cannot
// be opened.
bool writer_open(ResultWriter& w, const char* path);

void writer_flush(ResultWriter& w);

void writer_put(ResultWriter& w, const char* text, size_t n);
void writer_put_str(ResultWriter& w, const char* text);
void writer_put_char(ResultWriter& w, char c);

// The bytes of printf("%lf", v): fixed notation, six decimals.
void writer_put_fixed6(ResultWriter& w, double v);
// The bytes of printf("%llu") and printf("%lld").
void writer_put_u64(ResultWriter& w, uint64_t v);
void writer_put_i64(ResultWriter& w, int64_t v);

// Flushes and closes the file. False when any write or the close failed.
bool writer_close(ResultWriter& w);

// Writes the bytes of printf("%lf", v) into `out` (at least 330 bytes) and
// returns their number.
size_t format_fixed6(char* out, double v);
