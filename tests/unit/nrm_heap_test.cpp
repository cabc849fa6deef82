#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "nrm.h"
#include "nrm_heap.h"
#include "rng.h"

namespace {

// The reaction list over [b, end) with the node records that hold the
// positions, as the engine keeps them.
struct Heap {
  ReactionList list;
  Array<NodeRecord> records;
  uint32_t b = 0;

  Heap(uint32_t begin, size_t n) : b(begin) {
    reaction_list_init(list, b, b + static_cast<uint32_t>(n));
    records = alloc_zeroed<NodeRecord>(b + n);
  }
  uint32_t pos(uint32_t node) const { return records[node].pos; }
  const Reaction& at(uint64_t p) const { return list.items[p]; }
  void set_time(uint32_t node, double t) {
    list.items[pos(node)].time = t;
    reaction_update(list, records.get(), pos(node));
  }
  bool check(std::string* why) const { return reaction_list_check(list, records.get(), why); }
};

// A list built from the given times (node b + i gets times[i]).
Heap make_list(uint32_t b, const std::vector<double>& times) {
  Heap h(b, times.size());
  for (size_t i = 0; i < times.size(); ++i) h.list.items[b + i] = {times[i], static_cast<uint32_t>(b + i)};
  reaction_list_build(h.list, h.records.get());
  return h;
}

// A list laid out exactly as given (already in heap order), without a sort.
Heap lay_out(uint32_t b, const std::vector<double>& times) {
  Heap h(b, times.size());
  for (size_t i = 0; i < times.size(); ++i) {
    h.list.items[b + i] = {times[i], static_cast<uint32_t>(b + i)};
    h.records[b + i].pos = static_cast<uint32_t>(b + i);
  }
  return h;
}

TEST(CompareTime, OrdersByTimeAndTreatsEqualInfinitiesAsEqual) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double a, b;
    int expected;
  } cases[] = {
      {1, 2, -1},
      {2, 1, 1},
      {3, 3, 0},
      {TIME_NEVER, TIME_NEVER, 0},
      {inf, inf, 0},
      {TIME_NEVER, inf, -1},
      {inf, TIME_NEVER, 1},
      {0, TIME_NEVER, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_time({c.a, 0}, {c.b, 1}), c.expected) << c.a << " vs " << c.b;
}

// Random sequences of time changes, with many equal times and TIME_NEVER,
// on ranges that start above 0: after every change the invariants hold
// and the root holds the smallest of the times the test keeps by itself.
TEST(ReactionList, InvariantsHoldAfterRandomUpdates) {
  for (uint32_t b : {0u, 1u, 7u, 1000u}) {
    for (uint32_t size : {1u, 2u, 3u, 5u, 64u, 257u}) {
      Rng rng;
      rng_seed(rng, 1234 + b * 31 + size, 9);
      std::vector<double> expected(size);
      auto draw = [&] {
        switch (rng_below(rng, 4)) {
          case 0: return TIME_NEVER;
          case 1: return static_cast<double>(rng_below(rng, 4));  // many ties
          default: return rng_uniform(rng) * 10;
        }
      };
      for (double& t : expected) t = draw();
      Heap list = make_list(b, expected);
      std::string why;
      ASSERT_TRUE(list.check(&why)) << why;
      for (int step = 0; step < 2000; ++step) {
        const uint32_t i = static_cast<uint32_t>(rng_below(rng, size));
        expected[i] = draw();
        list.set_time(b + i, expected[i]);
        ASSERT_TRUE(list.check(&why)) << "b " << b << " size " << size << ": " << why;
        ASSERT_EQ(list.at(b).time, *std::min_element(expected.begin(), expected.end()));
        ASSERT_EQ(list.at(list.pos(b + i)).time, expected[i]);
      }
      for (uint32_t i = 0; i < size; ++i) EXPECT_EQ(list.at(list.pos(b + i)).time, expected[i]);
    }
  }
}

TEST(ReactionList, CheckerFindsBrokenOrderPositionsAndLayout) {
  Heap list = lay_out(2, {1, 2, 3});
  std::string why;
  EXPECT_TRUE(list.check(&why)) << why;
  list.list.items[2].time = 5;  // root later than its children
  EXPECT_FALSE(list.check(&why));
  EXPECT_EQ(why, "position 3 is earlier than its parent 2");
  list.list.items[2].time = 1;
  list.records[3].pos = 4;
  EXPECT_FALSE(list.check(&why));
  list.records[3].pos = 3;
  list.list.items[4].node = 3;  // node 3 twice, node 4 missing
  EXPECT_FALSE(list.check(&why));
  list.list.items[4].node = 4;
  ASSERT_TRUE(list.check(&why)) << why;
  // The same entries one slot off the cache-line layout.
  const std::vector<Reaction> entries(list.list.items + 2, list.list.items + 5);
  const bool at_start = list.list.items == list.list.storage.get();
  list.list.items += at_start ? 1 : -1;
  std::copy(entries.begin(), entries.end(), list.list.items + 2);
  EXPECT_FALSE(list.check(&why));
  EXPECT_NE(why.find("not on a cache line"), std::string::npos) << why;
}

// Whatever the storage address and the first node, the entries of the
// root's grandchildren start a cache line.
TEST(ReactionList, InitAlignsTheGrandchildrenOfTheRoot) {
  std::vector<uint64_t> shifts;
  for (uint32_t b = 0; b < 8; ++b)
    for (uint32_t n : {1u, 6u, 100u}) {
      Heap h(b, n);
      const uintptr_t at = reinterpret_cast<uintptr_t>(h.list.items + b + 3);
      EXPECT_EQ(at % 64, 0u) << "b " << b;
      shifts.push_back(static_cast<uint64_t>(h.list.items - h.list.storage.get()));
      EXPECT_LE(shifts.back(), 3u);
    }
  // Entries are 16 bytes: the first node moves the shift round all four.
  std::sort(shifts.begin(), shifts.end());
  EXPECT_EQ(std::unique(shifts.begin(), shifts.end()) - shifts.begin(), 4);
}

TEST(ReactionList, SingleEntryStaysAtTheRoot) {
  Heap list = make_list(5, {2.0});
  list.set_time(5, TIME_NEVER);
  EXPECT_EQ(list.pos(5), 5u);
  list.set_time(5, 0.5);
  EXPECT_EQ(list.at(5).node, 5u);
}

TEST(ReactionList, ChildrenOfTheRootSitAtBeginPlusOneAndTwo) {
  // b = 10: positions 11 and 12 are the root's children, 13 and 14 those of
  // 11. An entry at 14 that becomes earliest climbs 14 -> 11 -> 10.
  Heap list = lay_out(10, {1, 2, 3, 4, 5});
  list.set_time(14, 0.5);
  EXPECT_EQ(list.pos(14), 10u);
  EXPECT_EQ(list.pos(10), 11u);  // the old root moved down to its child
  EXPECT_EQ(list.pos(11), 14u);
  std::string why;
  EXPECT_TRUE(list.check(&why)) << why;
  // An entry at 12 climbs straight to 10.
  list.set_time(12, 0.25);
  EXPECT_EQ(list.pos(12), 10u);
}

TEST(ReactionList, EqualTimesAreNeverSwapped) {
  // Equal to its parent: stays.
  Heap up = lay_out(0, {1, 2, 3});
  up.set_time(2, 1);
  EXPECT_EQ(up.pos(2), 2u);
  // Sinking onto a child with an equal time: stays.
  Heap down = lay_out(0, {1, 2, 3});
  down.set_time(0, 2);
  EXPECT_EQ(down.pos(0), 0u);
  // Two equal children below the entry: the left one comes up.
  Heap tie = lay_out(3, {1, 2, 2});
  tie.set_time(3, 5);
  EXPECT_EQ(tie.pos(4), 3u);
  EXPECT_EQ(tie.pos(3), 4u);
  EXPECT_EQ(tie.pos(5), 5u);
}

TEST(ReactionList, NeverSinksOnlyPastEarlierChildren) {
  // Root becomes TIME_NEVER; the left subtree holds TIME_NEVER entries, the
  // right one finite ones: the entry goes right, down to the bottom of the
  // finite entries, and never below a TIME_NEVER child.
  //            0:1
  //     1:N          2:2
  //  3:N   4:N    5:3   6:N
  Heap list = lay_out(0, {1, TIME_NEVER, 2, TIME_NEVER, TIME_NEVER, 3, TIME_NEVER});
  list.set_time(0, TIME_NEVER);
  EXPECT_EQ(list.pos(2), 0u);
  EXPECT_EQ(list.pos(5), 2u);
  EXPECT_EQ(list.pos(0), 5u);
  // Among TIME_NEVER children it does not move at all.
  Heap nevers = lay_out(0, {1, TIME_NEVER, TIME_NEVER});
  nevers.set_time(0, TIME_NEVER);
  EXPECT_EQ(nevers.pos(0), 0u);
}

// The bottom-up build leaves a heap of every entry whose root is the
// earliest, and taking the root again and again yields the times in sorted
// order: the events a sorted array would give.
TEST(ReactionList, BuildMakesAHeapThatYieldsTheTimesInOrder) {
  Rng rng;
  rng_seed(rng, 7, RNG_STREAM_SIMULATION);
  const double inf = std::numeric_limits<double>::infinity();
  for (uint32_t b : {0u, 4u}) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{64}, size_t{1000}}) {
      SCOPED_TRACE("begin " + std::to_string(b) + ", " + std::to_string(n) + " entries");
      std::vector<double> times(n);
      // Ties and TIME_NEVER among the times, as the first times of a round have.
      for (double& t : times) t = rng_below(rng, 4) == 0 ? TIME_NEVER : static_cast<double>(rng_below(rng, 50));
      Heap list = make_list(b, times);
      std::string why;
      ASSERT_TRUE(list.check(&why)) << why;
      std::vector<double> taken;
      for (size_t i = 0; i < n; ++i) {
        taken.push_back(list.at(b).time);
        list.set_time(list.at(b).node, inf);
        ASSERT_TRUE(list.check(&why)) << why;
      }
      std::sort(times.begin(), times.end());
      EXPECT_EQ(taken, times);
    }
  }
}

// The event loop moves an entry whose time shrank only upward and one whose
// time grew only downward. Both must leave exactly the arrangement of the
// general update, equal times and TIME_NEVER included.
TEST(ReactionList, DirectedSiftsMatchTheGeneralUpdate) {
  Rng rng;
  rng_seed(rng, 99, RNG_STREAM_SIMULATION);
  const double pool[] = {0.5, 1.0, 1.0, 2.0, 3.5, TIME_NEVER};
  for (uint32_t b : {0u, 3u}) {
    std::vector<double> times(200);
    for (double& t : times) t = pool[rng_below(rng, 6)];
    Heap general = make_list(b, times);
    Heap directed = make_list(b, times);
    for (int step = 0; step < 5000; ++step) {
      const uint32_t node = b + static_cast<uint32_t>(rng_below(rng, times.size()));
      const double t = rng_below(rng, 4) == 0 ? pool[rng_below(rng, 6)] : 4.0 * rng_uniform(rng);
      general.set_time(node, t);

      const uint32_t p = directed.pos(node);
      Reaction* items = directed.list.items;
      const double old = items[p].time;
      items[p].time = t;
      if (t < old)
        heap_sift_up(items, b, p, directed.records.get());
      else if (t > old)
        heap_sift_down(items, b, directed.list.end, p, directed.records.get());

      for (uint32_t q = b; q < directed.list.end; ++q) {
        ASSERT_EQ(general.at(q).node, directed.at(q).node) << "step " << step << " position " << q;
        ASSERT_EQ(general.at(q).time, directed.at(q).time);
      }
    }
    std::string why;
    EXPECT_TRUE(directed.check(&why)) << why;
  }
}

}  // namespace
