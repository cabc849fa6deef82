#include "model.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console.h"
#include "memory_figures.h"

// The heap's figure comes from the allocator in use: the sanitizers'
// own under AddressSanitizer, glibc's otherwise.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DAZOV_ASAN_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define DAZOV_ASAN_ALLOCATOR 1
#endif
#if defined(DAZOV_ASAN_ALLOCATOR)
// From the sanitizer runtime (its header is not installed with every compiler).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
#include <malloc.h>
#define DAZOV_HAVE_MALLINFO2 1
#endif

static uint64_t limit_bytes = std::numeric_limits<uint64_t>::max();

uint64_t allocation_limit() { return limit_bytes; }

void set_allocation_limit(uint64_t bytes) { limit_bytes = bytes; }

namespace {

// Allocations below this size are not judged: they cannot matter on their
// own, and the figures cost a walk over the allocator's lists.
constexpr uint64_t JUDGED_FROM = uint64_t{1} << 20;

uint64_t physical_override = 0;
uint64_t plan_remaining = 0;
bool refused_last = false;
MemoryRefusal last_refusal;

uint64_t machine_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return std::numeric_limits<uint64_t>::max();
  const uint64_t p = static_cast<uint64_t>(pages), s = static_cast<uint64_t>(page);
  return p > std::numeric_limits<uint64_t>::max() / s ? std::numeric_limits<uint64_t>::max() : p * s;
}

}  // namespace

uint64_t physical_memory() {
  // Taken once, at the first allocation judged: from then on what the
  // program takes counts through memory_in_use, and what the system said
  // was available stays the room beside what the program held then.
  static const uint64_t reach = memory_within_reach("", memory_in_use(), machine_memory());
  static const uint64_t environment = environment_bytes("DAZOV_PHYSICAL_MEMORY");
  uint64_t bytes = reach;
  if (environment != 0) bytes = std::min(bytes, environment);
  if (physical_override != 0) bytes = std::min(bytes, physical_override);
  return bytes;
}

void set_physical_memory(uint64_t bytes) { physical_override = bytes; }

uint64_t memory_in_use() {
#if defined(DAZOV_ASAN_ALLOCATOR)
  return __sanitizer_get_current_allocated_bytes();
#elif defined(DAZOV_HAVE_MALLINFO2)
  const struct mallinfo2 m = mallinfo2();
  return static_cast<uint64_t>(m.uordblks) + static_cast<uint64_t>(m.hblkhd);
#else
  // The resident set, where the allocator gives no figure.
  unsigned long long size = 0, resident = 0;
  FILE* statm = fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  const int got = fscanf(statm, "%llu %llu", &size, &resident);
  fclose(statm);
  return got == 2 ? resident * static_cast<uint64_t>(sysconf(_SC_PAGE_SIZE)) : 0;
#endif
}

MemoryPlan::MemoryPlan(uint64_t bytes) : outer_(plan_remaining) { plan_remaining = bytes; }

MemoryPlan::~MemoryPlan() { plan_remaining = outer_; }

namespace {

// An allocation that memory_allows refused is explained below the
// allocation's own message.
void print_memory_refusal() {
  MemoryRefusal refusal;
  if (!take_memory_refusal(&refusal)) return;
  print_grouped("not enough physical memory: [ ", static_cast<int64_t>(refusal.needed), " ] bytes needed,");
  print_grouped(" [ ", static_cast<int64_t>(refusal.in_use), " ] in use,");
  const uint64_t left = refusal.physical - std::min(refusal.physical, refusal.in_use);
  print_grouped(" [ ", static_cast<int64_t>(std::min<uint64_t>(left, INT64_MAX)), " ] available\n");
}

}  // namespace

bool memory_allows(uint64_t bytes) {
  refused_last = false;
  const uint64_t needed = std::max(bytes, plan_remaining);
  plan_remaining -= std::min(plan_remaining, bytes);
  if (needed < JUDGED_FROM) return true;
  const uint64_t physical = physical_memory(), in_use = memory_in_use();
  if (in_use <= physical && needed <= physical - in_use) return true;
  refused_last = true;
  last_refusal = MemoryRefusal{needed, in_use, physical};
  set_fatal_note(print_memory_refusal);
  return false;
}

bool take_memory_refusal(MemoryRefusal* refusal) {
  if (!refused_last) return false;
  refused_last = false;
  *refusal = last_refusal;
  return true;
}

namespace {

// Empties a list and gives its memory back.
template <class T>
void release(std::vector<T>& list) {
  std::vector<T>().swap(list);
}

}  // namespace

void free_graph(Graph& graph) {
  release(graph.edges);
  release(graph.wedges);
  release(graph.edge_num);
}

void free_trans_param(TransParam& trans) {
  trans.nodal.release();
  release(trans.edged);
  release(trans.inducer);
  release(trans.infectiousness);
  release(trans.susceptibility);
  release(trans.infectivity);
}
