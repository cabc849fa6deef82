#include "nrm_heap.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "console.h"
#include "nrm_memory.h"

namespace {

constexpr uint64_t CACHE_LINE = 64;

// Whole entries to skip from `first` until entry b + 3 starts a cache line.
uint64_t alignment_shift(const Reaction* first, uint64_t b) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(first + b + 3);
  return ((CACHE_LINE - at % CACHE_LINE) % CACHE_LINE) / sizeof(Reaction);
}

}  // namespace

void reaction_list_init(ReactionList& list, uint32_t node_begin, uint32_t node_end) {
  list.b = node_begin;
  list.end = node_end;
  // Entries are 16-byte aligned, so at most three of the four spare ones
  // are skipped.
  list.storage = alloc_huge<Reaction>(uint64_t{node_end} + 4);
  if (!list.storage) fatal("malloc reaction list failed.\n");
  list.items = list.storage.get() + alignment_shift(list.storage.get(), list.b);
}

void reaction_list_build(ReactionList& list, NodeRecord* records) {
  const uint64_t b = list.b, end = list.end;
  for (uint64_t p = b; p < end; ++p) records[list.items[p].node].pos = static_cast<uint32_t>(p);
  if (end - b < 2) return;
  // Floyd's construction: every parent, from the last one up to the root,
  // sinks below its children, in O(N) moves where a sort takes O(N log N).
  for (uint64_t p = (end - 1 + b - 1) / 2 + 1; p-- > b;) heap_sift_down(list.items, b, end, p, records);
}

bool reaction_list_check(const ReactionList& list, const NodeRecord* records, std::string* why) {
  const uint64_t b = list.b, end = list.end;
  char text[160];
  auto fail = [&](const char* format, uint64_t x, uint64_t y) {
    snprintf(text, sizeof text, format, static_cast<unsigned long long>(x), static_cast<unsigned long long>(y));
    if (why) *why = text;
    return false;
  };
  if (end < b) return fail("heap end %llu below its begin %llu", end, b);
  const uint64_t shift = static_cast<uint64_t>(list.items - list.storage.get());
  if (list.items < list.storage.get() || shift > 3)
    return fail("items start %llu entries into the storage, %llu at most", shift, 3);
  if (reinterpret_cast<uintptr_t>(list.items + b + 3) % CACHE_LINE != 0)
    return fail("entry %llu (begin + 3) is not on a cache line, shift %llu", b + 3, shift);
  for (uint64_t p = b; p < end; ++p) {
    const uint32_t v = list.items[p].node;
    if (v < b || v >= end) return fail("position %llu holds node %llu outside the range", p, v);
    if (records[v].pos != p) return fail("node at position %llu has pos %llu", p, records[v].pos);
    if (p > b && list.items[(p + b - 1) / 2].time > list.items[p].time)
      return fail("position %llu is earlier than its parent %llu", p, (p + b - 1) / 2);
  }
  // The positions are distinct because each of the end - b heap positions
  // names a node whose record points back at it; so every node appears once.
  return true;
}

void reaction_list_assert(const ReactionList& list, const NodeRecord* records) {
  std::string why;
  if (reaction_list_check(list, records, &why)) return;
  console_printf("reaction list broken: %s\n", why.c_str());
  console_flush();
  std::terminate();
}
