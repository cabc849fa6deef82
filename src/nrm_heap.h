// The reaction list: every node's absolute next time in an indexed binary
// min-heap, so that the earliest is at hand and any node's entry can be
// found and re-ordered after its time changes. This is the one structure
// the event loop runs; the unit tests and the micro-benchmark drive the same
// functions.
//
// The heap occupies positions b .. end - 1 of `items`, root at b =
// node_begin and end = node_end, so that node ids and heap positions share
// one range; the entries below b are never used. parent(p) = (p + b - 1) / 2,
// children 2p - b + 1 and 2p - b + 2. Positions are computed in 64 bits, so
// every node range of 32-bit ids works.
//
// Where a node's entry sits is kept in the node's own record (NodeRecord
// below), not in an array of its own: the event step reads a neighbour's
// rate, compartment and position together, one cache line.
//
// `items` is shifted inside its storage by whole entries until items + b + 3
// falls on a 64-byte boundary: then the two children of every position share
// 32 bytes and its four grandchildren one cache line, so a descent step
// costs one line and the prefetch of the next level one more.
//
// Invariants between updates (reaction_list_check tests them):
//  1. heap order: for every heap position p > b,
//     items[parent(p)].time <= items[p].time, so items[b] holds a smallest
//     time;
//  2. records and items are inverse over the heap:
//     records[items[p].node].pos == p for every heap position p, and every
//     node of [b, end) appears once;
//  3. layout: items[b .. end) lies inside the storage and items + b + 3 is
//     64-byte aligned.
// A caller changes a time by writing items[records[v].pos].time and calling
// reaction_update at once, before the next change.
#pragma once

#include <cstdint>
#include <string>

#include "model.h"
#include "port.h"

struct alignas(16) Reaction {
  double time;  // TIME_NEVER for a node that cannot fire
  uint32_t node;
};

// What the event step reads and writes about a node, in one record, so that
// visiting a neighbour costs one cache line instead of one per array: its
// total rate, its inducer weight on layer 0, the position of its entry in
// the reaction list, its compartment as an offset from status_begin, and the
// run of its edges on layer 0. Layer 0 is the one every model has; further
// layers keep their weights in rows of their own (RoundState).
struct alignas(32) NodeRecord {
  double rate;
  double weight0;
  uint32_t pos;
  uint32_t comp;
  uint32_t first0;  // layer 0: the edges leaving the node are first0 .. last0 - 1
  uint32_t last0;
};
static_assert(sizeof(NodeRecord) == 32, "two records per cache line");

struct ReactionList {
  Array<Reaction> storage;  // node_end + 4 entries: room for the shift
  Reaction* items = nullptr;
  uint64_t b = 0;
  uint64_t end = 0;
};

// Orders two entries by time: 1, -1, or 0 for equal times (and for two
// infinite times of the same sign).
inline int compare_time(const Reaction& a, const Reaction& b) {
  const double d = a.time - b.time;
  if (d > 0) return 1;
  if (d < 0) return -1;
  return 0;
}

// Makes the aligned list for the range; an allocation failure prints its
// message and ends the process with status -1.
void reaction_list_init(ReactionList& list, uint32_t node_begin, uint32_t node_end);

// Builds the heap from items[b .. end) already holding (time, node) for
// every node, bottom-up in O(N), and records every position.
//
// The arrangement this leaves is not that of a sorted array, and that does
// not change a round: the next event is the entry at the root, the earliest
// whatever the arrangement, and every later step compares times alone, so
// two arrangements can differ only in which of two equal times comes first.
// Equal finite times would need two independent draws -ln(u) / r to agree to
// the last bit: probability zero, as in the exact process. Equal TIME_NEVER
// entries reach the root only when no node can fire, and the round then
// stops without firing any of them; an entry that leaves TIME_NEVER gets a
// fresh draw wherever it sits.
void reaction_list_build(ReactionList& list, NodeRecord* records);

// Tests the three invariants; false with a description in `why` on the
// first violation.
bool reaction_list_check(const ReactionList& list, const NodeRecord* records, std::string* why);

// In builds with assertions (NDEBUG unset) the event loop checks the list
// after every event and aborts with the description on a violation; in
// release builds the check costs nothing.
void reaction_list_assert(const ReactionList& list, const NodeRecord* records);
#ifndef NDEBUG
#define REACTION_LIST_ASSERT(list, records) reaction_list_assert(list, records)
#else
#define REACTION_LIST_ASSERT(list, records) ((void)0)
#endif

// The earliest next time, or `never` for an empty node range.
inline double reaction_earliest(const ReactionList& list, double never) {
  return list.end > list.b ? list.items[list.b].time : never;
}

// Puts `entry` at position p and records the position in its node's record:
// the one step of every sift, which keeps invariant 2.
inline void heap_place(Reaction* items, NodeRecord* records, uint64_t p, const Reaction& entry) {
  items[p] = entry;
  records[entry.node].pos = static_cast<uint32_t>(p);
}

// The two halves of reaction_update for a caller that knows the direction:
// an entry whose time did not grow can only rise, one whose time did not
// shrink can only sink, since its parent is no later and its children no
// earlier than its old time. Each leaves the arrangement reaction_update
// would, without reading the entries on the other side. The event loop
// passes the list's fields, which it holds in registers across a walk.
DAZOV_HOT_INLINE void heap_sift_up(Reaction* items, uint64_t b, uint64_t p, NodeRecord* records) {
  const Reaction moving = items[p];
  while (p > b) {
    const uint64_t parent = (p + b - 1) / 2;
    // Ancestors are found by arithmetic alone: ask for the one three levels
    // up while this level is compared.
    const uint64_t q = p - b + 1;
    if (q >= 16) port::prefetch(items + (b + (q >> 3) - 1));
    if (!(items[parent].time > moving.time)) break;
    heap_place(items, records, p, items[parent]);
    p = parent;
  }
  heap_place(items, records, p, moving);
}

// With Deep the descent asks for the entries two levels below the next one
// as well, for an entry that is expected to sink far (the fired node, from
// the root).
template <bool Deep = false>
DAZOV_HOT_INLINE void heap_sift_down(Reaction* items, uint64_t b, uint64_t end, uint64_t p,
                                     NodeRecord* records) {
  const Reaction moving = items[p];
  for (;;) {
    const uint64_t l = 2 * p - b + 1;
    if (l >= end) break;
    const uint64_t r = l + 1;
    // The children of l and r lie side by side one level down: ask for
    // them while this level is compared.
    const uint64_t grandchild = 2 * l - b + 1;
    if (grandchild < end) port::prefetch(items + grandchild);
    if (Deep) {
      // The eight entries one level further, two cache lines.
      const uint64_t further = 2 * grandchild - b + 1;
      if (further < end) {
        port::prefetch(items + further);
        port::prefetch(items + further + 4);
      }
    }
    uint64_t child;
    if (r < end && items[l].time > items[r].time && moving.time > items[r].time)
      child = r;
    else if (moving.time > items[l].time)
      child = l;
    else
      break;
    heap_place(items, records, p, items[child]);
    p = child;
  }
  heap_place(items, records, p, moving);
}

// Restores the heap order after the time at position p changed in place.
// Comparisons are strict: equal times are never swapped, a child equal to
// the entry stops the descent, and of two equal children the left one is
// taken. The entry travels in a hole (each passed entry moves one step and
// the entry is written once at the end), which leaves the same arrangement
// as swapping at every step.
template <bool Deep = false>
inline void heap_update(Reaction* items, uint64_t b, uint64_t end, uint64_t p, NodeRecord* records) {
  // An entry later than its parent cannot rise, and one that rises sits
  // above entries later than itself, so it cannot sink: one direction serves.
  if (p > b && items[(p + b - 1) / 2].time > items[p].time)
    heap_sift_up(items, b, p, records);
  else
    heap_sift_down<Deep>(items, b, end, p, records);
}

template <bool Deep = false>
inline void reaction_update(ReactionList& list, NodeRecord* records, uint64_t p) {
  heap_update<Deep>(list.items, list.b, list.end, p, records);
}

// Asks for the entries that an update at position p will compare first:
// the parent and grandparent for an entry that becomes earlier, the two
// children (side by side) for one that becomes later.
inline void heap_prefetch_up(const Reaction* items, uint64_t b, uint64_t p) {
  if (p <= b) return;
  const uint64_t parent = (p + b - 1) / 2;
  port::prefetch(items + parent);
  if (parent > b) port::prefetch(items + (parent + b - 1) / 2);
}
inline void heap_prefetch_down(const Reaction* items, uint64_t b, uint64_t end, uint64_t p) {
  const uint64_t l = 2 * p - b + 1;
  if (l < end) port::prefetch(items + l);
}
