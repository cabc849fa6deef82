#include "nrm_heap.h"

#include <algorithm>
#include <cstdio>

#include "console.h"
#include "nrm_memory.h"

void reaction_list_init(ReactionList& list, uint32_t node_begin, uint32_t node_end) {
  list.node_begin = node_begin;
  list.node_end = node_end;
  list.size = node_end - node_begin;
  list.items = alloc_huge<Reaction>(node_end);
  if (!list.items) fatal("malloc reaction list failed.\n");
  list.pos = alloc_huge_zeroed<uint32_t>(node_end);
  if (!list.pos) fatal("Memory allocation failure, size[%zu]\n", static_cast<size_t>(node_end) * 4);
}

void sort_reactions(Reaction* first, Reaction* last) {
  std::sort(first, last, [](const Reaction& a, const Reaction& b) { return compare_time(a, b) < 0; });
}

void reaction_list_build(ReactionList& list) {
  sort_reactions(list.items.get() + list.node_begin, list.items.get() + list.node_end);
  for (uint64_t p = list.node_begin; p < list.node_end; ++p)
    list.pos[list.items[p].node] = static_cast<uint32_t>(p);
}

bool reaction_list_check(const ReactionList& list, std::string* why) {
  const uint64_t b = list.node_begin;
  const uint64_t end = b + list.size;
  char text[160];
  auto fail = [&](const char* format, uint64_t x, uint64_t y) {
    snprintf(text, sizeof text, format, static_cast<unsigned long long>(x),
             static_cast<unsigned long long>(y));
    if (why) *why = text;
    return false;
  };
  if (end > list.node_end) return fail("heap end %llu beyond node_end %llu", end, list.node_end);
  for (uint64_t p = b; p < end; ++p) {
    const uint32_t v = list.items[p].node;
    if (v < b || v >= end) return fail("position %llu holds node %llu outside the range", p, v);
    if (list.pos[v] != p) return fail("node at position %llu has pos %llu", p, list.pos[v]);
    if (p > b && list.items[(p + b - 1) / 2].time > list.items[p].time)
      return fail("position %llu is earlier than its parent %llu", p, (p + b - 1) / 2);
  }
  // pos is injective over the heap because each of the `size` positions
  // names a distinct node through pos (pos[items[p].node] == p); so every
  // node appears once.
  return true;
}
