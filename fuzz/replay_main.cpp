// Runs a fuzz target over saved inputs without libFuzzer, so that the
// ordinary build (and its sanitizer build) replays the seed corpora and the
// inputs that once broke the program.
//
// usage: fuzz_replay_TARGET [-v] [-rss_limit_mb=N] FILE_OR_FOLDER...
//
// Folders are read file by file in name order. The program's own output goes
// to /dev/null unless -v is given. A failed check of a target aborts, which
// is the test's failure; so does a peak resident size above N MiB, as
// libFuzzer's flag of the same name would report it.
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<std::filesystem::path> inputs_of(const std::filesystem::path& arg) {
  std::vector<std::filesystem::path> files;
  if (std::filesystem::is_directory(arg)) {
    for (const auto& entry : std::filesystem::directory_iterator(arg))
      if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
  } else {
    files.push_back(arg);
  }
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  LLVMFuzzerInitialize(&argc, &argv);
  bool verbose = false;
  long rss_limit_mb = 0;
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-v") == 0) {
      verbose = true;
      continue;
    }
    if (strncmp(argv[i], "-rss_limit_mb=", 14) == 0) {
      rss_limit_mb = strtol(argv[i] + 14, nullptr, 10);
      continue;
    }
    if (!std::filesystem::exists(argv[i])) {
      fprintf(stderr, "replay: no such file or folder [%s]\n", argv[i]);
      return 1;
    }
    for (const auto& file : inputs_of(argv[i])) files.push_back(file);
  }
  if (!verbose && !freopen("/dev/null", "w", stdout)) {
    perror("replay: /dev/null");
    return 1;
  }
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      fprintf(stderr, "replay: cannot read [%s]\n", file.c_str());
      return 1;
    }
    fprintf(stderr, "replay: %s\n", file.c_str());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const long peak_mb = usage.ru_maxrss / 1024;
  if (rss_limit_mb > 0 && peak_mb > rss_limit_mb) {
    fprintf(stderr, "replay: peak resident size %ld MiB is above the limit of %ld MiB\n", peak_mb,
            rss_limit_mb);
    return 1;
  }
  fprintf(stderr, "replay: %zu inputs, no failure, peak resident size %ld MiB\n", files.size(), peak_mb);
  return 0;
}
