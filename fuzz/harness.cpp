#include "harness.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#include "console.h"
#include "model.h"

namespace {

// Thrown by the fatal ending; not a std::exception, so that no handler of the
// program's own can take it for an allocation failure.
struct FatalExit {};

[[noreturn]] void throw_fatal_exit() { throw FatalExit{}; }

// Inputs may declare networks of any size. Arrays above this cap meet the
// program's own out-of-memory message, which is a correct outcome; the cap
// keeps every run well inside the fuzzer's memory limit.
constexpr uint64_t kAllocationLimit = 64ull << 20;

constexpr std::string_view kSeparator = "\n%%\n";

}  // namespace

void harness_init() {
  set_fatal_ending(throw_fatal_exit);
  set_allocation_limit(kAllocationLimit);
  log_level = LOG_DEBUG;
}

// The lowest free file descriptor. A stage that leaves a file open takes the
// lowest free one for good, so the value moves.
static int lowest_free_fd() {
  const int fd = dup(STDIN_FILENO);
  if (fd >= 0) close(fd);
  return fd;
}

bool run_stage(const std::function<void()>& stage) {
  const int free_before = lowest_free_fd();
  bool returned = true;
  try {
    stage();
  } catch (const FatalExit&) {
    returned = false;
  }
  // A file left open, on a fatal path or not, is a leak that the leak
  // checker cannot see (the C library keeps every open FILE reachable);
  // repeated, it would leave every later input failing to open its files.
  if (lowest_free_fd() != free_before) {
    fprintf(stderr, "harness: the stage left a file open\n");
    abort();
  }
  return returned;
}

MemFile::MemFile() {
  fd_ = memfd_create("dazov_fuzz", 0);
  if (fd_ < 0) {
    perror("memfd_create");
    abort();
  }
  path_ = "/proc/self/fd/" + std::to_string(fd_);
}

MemFile::~MemFile() { close(fd_); }

void MemFile::set(std::string_view content) {
  if (ftruncate(fd_, 0) != 0 ||
      pwrite(fd_, content.data(), content.size(), 0) != static_cast<ssize_t>(content.size())) {
    perror("memfd write");
    abort();
  }
}

FILE* MemFile::open() const { return fopen(path_.c_str(), "r"); }

std::vector<std::string_view> split_parts(const uint8_t* data, size_t size, size_t parts) {
  std::string_view rest;
  if (size > 1) rest = std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string_view> pieces;
  while (pieces.size() + 1 < parts) {
    const size_t cut = rest.find(kSeparator);
    if (cut == std::string_view::npos) break;
    pieces.push_back(rest.substr(0, cut));
    rest.remove_prefix(cut + kSeparator.size());
  }
  pieces.push_back(rest);
  while (pieces.size() < parts) pieces.emplace_back();
  return pieces;
}
