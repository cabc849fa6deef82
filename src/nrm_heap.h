// The reaction list: every node's absolute next time in an indexed binary
// min-heap, so that the earliest is at hand and any node's entry can be
// found and re-ordered after its time changes.
//
// The heap occupies positions node_begin .. node_begin + size - 1 of
// `items`, root at b = node_begin; the arrays are indexed by node id and by
// heap position directly, so the entries below node_begin are never used.
// parent(p) = (p + b - 1) / 2, children 2p - b + 1 and 2p - b + 2. Positions
// are computed in 64 bits, so every node range of 32-bit ids works.
//
// Invariants between updates (reaction_list_check tests them):
//  1. heap order: for every heap position p > b,
//     items[parent(p)].time <= items[p].time, so items[b] holds a smallest
//     time;
//  2. pos and items are inverse over the heap: pos[items[p].node] == p for
//     every heap position p, and every node of [b, b + size) appears once.
// A caller changes a time by writing items[pos[v]].time and calling
// reaction_update(list, pos[v]) at once, before the next change.
#pragma once

#include <cstdint>
#include <string>

#include "model.h"

struct alignas(16) Reaction {
  double time;    // TIME_NEVER for a node that cannot fire
  uint32_t node;
};

struct ReactionList {
  Array<Reaction> items;  // node_end entries
  Array<uint32_t> pos;    // node_end entries: heap position of each node
  uint32_t node_begin = 0;
  uint32_t node_end = 0;
  uint32_t size = 0;      // node_end - node_begin
};

// Orders two entries by time: 1, -1, or 0 for equal times (and for two
// infinite times of the same sign).
inline int compare_time(const Reaction& a, const Reaction& b) {
  const double d = a.time - b.time;
  if (d > 0) return 1;
  if (d < 0) return -1;
  return 0;
}

// Makes both arrays for the range; an allocation failure prints its
// message and ends the process with status -1.
void reaction_list_init(ReactionList& list, uint32_t node_begin, uint32_t node_end);

// Sorts the entries ascending by time with compare_time; the order left
// among equal times is that of this one sort, whoever calls it.
void sort_reactions(Reaction* first, Reaction* last);

// Builds the heap from items[b .. end) already holding (time, node) for
// every node: sorts them by time and sets pos. A sorted array is a heap.
void reaction_list_build(ReactionList& list);

// Tests both invariants; false with a description in `why` on the first
// violation.
bool reaction_list_check(const ReactionList& list, std::string* why);

// The two halves of heap_update for a caller that knows the direction: an
// entry whose time did not grow can only rise, one whose time did not shrink
// can only sink, since its parent is no later and its children no earlier
// than its old time. Each leaves the arrangement heap_update would, without
// reading the entries on the other side.
template <class SetPos>
inline void heap_sift_up(Reaction* items, uint64_t b, uint64_t p, SetPos set_pos) {
  const Reaction moving = items[p];
  while (p > b) {
    const uint64_t parent = (p + b - 1) / 2;
    // Ancestors are found by arithmetic alone: ask for the one three levels
    // up while this level is compared.
    const uint64_t q = p - b + 1;
    if (q >= 16) __builtin_prefetch(items + (b + (q >> 3) - 1));
    if (!(items[parent].time > moving.time)) break;
    items[p] = items[parent];
    set_pos(items[p].node, p);
    p = parent;
  }
  items[p] = moving;
  set_pos(moving.node, p);
}

// With Deep the descent asks for the entries two levels below the next one
// as well, for an entry that is expected to sink far (the fired node, from
// the root).
template <bool Deep = false, class SetPos>
inline void heap_sift_down(Reaction* items, uint64_t b, uint64_t end, uint64_t p, SetPos set_pos) {
  const Reaction moving = items[p];
  for (;;) {
    const uint64_t l = 2 * p - b + 1;
    if (l >= end) break;
    const uint64_t r = l + 1;
    // The children of l and r lie side by side one level down: ask for
    // them while this level is compared.
    const uint64_t grandchild = 2 * l - b + 1;
    if (grandchild < end) __builtin_prefetch(items + grandchild);
    if (Deep) {
      // The eight entries one level further, two cache lines.
      const uint64_t further = 2 * grandchild - b + 1;
      if (further < end) {
        __builtin_prefetch(items + further);
        __builtin_prefetch(items + further + 4);
      }
    }
    uint64_t child;
    if (r < end && items[l].time > items[r].time && moving.time > items[r].time)
      child = r;
    else if (moving.time > items[l].time)
      child = l;
    else
      break;
    items[p] = items[child];
    set_pos(items[p].node, p);
    p = child;
  }
  items[p] = moving;
  set_pos(moving.node, p);
}

// Restores the heap order after the time at position p changed in place.
// Comparisons are strict: equal times are never swapped, a child equal to
// the entry stops the descent, and of two equal children the left one is
// taken. The entry travels in a hole (each passed entry moves one step and
// the entry is written once at the end), which leaves the same arrangement
// as swapping at every step.
//
// The heap is items[b .. end); set_pos(node, p) records that node's entry now
// sits at position p, wherever the caller keeps the positions.
template <bool Deep = false, class SetPos>
inline void heap_update(Reaction* items, uint64_t b, uint64_t end, uint64_t p, SetPos set_pos) {
  // An entry later than its parent cannot rise, and one that rises sits
  // above entries later than itself, so it cannot sink: one direction serves.
  if (p > b && items[(p + b - 1) / 2].time > items[p].time)
    heap_sift_up(items, b, p, set_pos);
  else
    heap_sift_down<Deep>(items, b, end, p, set_pos);
}

inline void reaction_update(ReactionList& list, uint32_t position) {
  uint32_t* pos = list.pos.get();
  heap_update(list.items.get(), list.node_begin, uint64_t{list.node_begin} + list.size, position,
              [pos](uint32_t node, uint64_t p) { pos[node] = static_cast<uint32_t>(p); });
}

// Asks for the entries that an update at position p will compare first:
// the parent and grandparent for an entry that becomes earlier, the two
// children (side by side) for one that becomes later.
inline void heap_prefetch_up(const Reaction* items, uint64_t b, uint64_t p) {
  if (p <= b) return;
  const uint64_t parent = (p + b - 1) / 2;
  __builtin_prefetch(items + parent);
  if (parent > b) __builtin_prefetch(items + (parent + b - 1) / 2);
}
inline void heap_prefetch_down(const Reaction* items, uint64_t b, uint64_t end, uint64_t p) {
  const uint64_t l = 2 * p - b + 1;
  if (l < end) __builtin_prefetch(items + l);
}
