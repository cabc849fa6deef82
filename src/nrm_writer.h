// The result file writer: a buffered writer of our own, so that writing one
// event line costs a few copies instead of several printf calls. Numbers are
// formatted with std::to_chars into exactly the bytes printf would produce.
// The file underneath replaces its target only when the writer is closed
// without error (nrm_output_file.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "model.h"
#include "nrm_output_file.h"

// Bytes of a writer's buffer.
constexpr size_t WRITER_BUFFER_BYTES = size_t{1} << 20;

struct ResultWriter {
  OutputFile file;
  Array<char> buffer;
  size_t used = 0;
  bool failed = false;  // a write or the close failed; the file is incomplete
  std::string path;
};

// Allocates the buffer, so that opening needs no memory any more. False
// when it cannot be had.
bool writer_reserve(ResultWriter& w);

// Opens the output for `path` (reserving the buffer first when that has not
// been done). An existing regular file keeps its content until
// writer_close. False when the output cannot be created (w.file.error()
// holds the reason) or the buffer cannot be had.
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

// Flushes the buffer and puts the file in place of its target. False when
// any write, the sync, the close or the replacement failed; the target is
// then as it was.
bool writer_close(ResultWriter& w);

// Closes two writers whose files are replaced as a pair (commit_together):
// when either has failed, or fails now, neither target changes. True when
// both are in place; otherwise the failed flag of the one that failed is
// set (the other's only when it failed too).
bool writer_close_pair(ResultWriter& first, ResultWriter& second);
// The same for any number, renamed in their order (commit_all).
bool writer_close_all(const std::vector<ResultWriter*>& writers);

// Drops what was written, for a run that fails: the target stays as it was.
void writer_discard(ResultWriter& w);

// Writes the bytes of printf("%lf", v) into `out` (at least 330 bytes) and
// returns their number.
size_t format_fixed6(char* out, double v);
