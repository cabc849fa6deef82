// What the fuzz targets share: the input stages driven in-process, with the
// program's fatal exits turned into an exception that the target catches, and
// files held in memory under a path the stages can open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Sets up the program for in-process runs: the throwing fatal ending, the
// cap on single allocations and the log level that prints every line the
// stages have. Called once, from LLVMFuzzerInitialize.
void harness_init();

// Runs one stage; true when it returned, false when it ended in a fatal
// error. Any other abnormal end (a signal, a sanitizer report) is left to the
// fuzzer, which counts it as a finding; so is a file the stage left open,
// for which it aborts.
bool run_stage(const std::function<void()>& stage);

// A file that lives in memory (a memfd) and is opened by the stages under
// its /proc path, like any file named in a configuration.
class MemFile {
 public:
  MemFile();
  ~MemFile();
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;

  // Replaces the whole content.
  void set(std::string_view content);
  const std::string& path() const { return path_; }
  // The content opened for reading, from its first byte; the caller closes it.
  FILE* open() const;

 private:
  int fd_ = -1;
  std::string path_;
};

// The input after its first byte, cut at every "\n%%\n": the parts a target
// maps onto several files. Always at least `parts` pieces, the missing ones
// empty; the last piece keeps any further separators.
std::vector<std::string_view> split_parts(const uint8_t* data, size_t size, size_t parts);
