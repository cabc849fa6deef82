#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "nrm.h"
#include "nrm_heap.h"
#include "rng.h"

namespace {

// A list over [b, end) built from the given times (node b + i gets times[i]).
ReactionList make_list(uint32_t b, const std::vector<double>& times) {
  ReactionList list;
  reaction_list_init(list, b, b + static_cast<uint32_t>(times.size()));
  for (size_t i = 0; i < times.size(); ++i) list.items[b + i] = {times[i], static_cast<uint32_t>(b + i)};
  reaction_list_build(list);
  return list;
}

// A list laid out exactly as given (already in heap order), without a sort.
ReactionList lay_out(uint32_t b, const std::vector<double>& times) {
  ReactionList list;
  reaction_list_init(list, b, b + static_cast<uint32_t>(times.size()));
  for (size_t i = 0; i < times.size(); ++i) {
    list.items[b + i] = {times[i], static_cast<uint32_t>(b + i)};
    list.pos[b + i] = static_cast<uint32_t>(b + i);
  }
  return list;
}

void set_time(ReactionList& list, uint32_t node, double t) {
  list.items[list.pos[node]].time = t;
  reaction_update(list, list.pos[node]);
}

TEST(CompareTime, OrdersByTimeAndTreatsEqualInfinitiesAsEqual) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double a, b;
    int expected;
  } cases[] = {
      {1, 2, -1}, {2, 1, 1}, {3, 3, 0}, {TIME_NEVER, TIME_NEVER, 0}, {inf, inf, 0},
      {TIME_NEVER, inf, -1}, {inf, TIME_NEVER, 1}, {0, TIME_NEVER, -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(compare_time({c.a, 0}, {c.b, 1}), c.expected) << c.a << " vs " << c.b;
}

// Random sequences of time changes, with many equal times and TIME_NEVER,
// on ranges that start above 0: after every change both invariants hold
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
      ReactionList list = make_list(b, expected);
      std::string why;
      ASSERT_TRUE(reaction_list_check(list, &why)) << why;
      for (int step = 0; step < 2000; ++step) {
        const uint32_t i = static_cast<uint32_t>(rng_below(rng, size));
        expected[i] = draw();
        set_time(list, b + i, expected[i]);
        ASSERT_TRUE(reaction_list_check(list, &why)) << "b " << b << " size " << size << ": " << why;
        ASSERT_EQ(list.items[b].time, *std::min_element(expected.begin(), expected.end()));
        ASSERT_EQ(list.items[list.pos[b + i]].time, expected[i]);
      }
      for (uint32_t i = 0; i < size; ++i) EXPECT_EQ(list.items[list.pos[b + i]].time, expected[i]);
    }
  }
}

TEST(ReactionList, CheckerFindsBrokenOrderAndPositions) {
  ReactionList list = lay_out(2, {1, 2, 3});
  std::string why;
  EXPECT_TRUE(reaction_list_check(list, &why)) << why;
  list.items[2].time = 5;  // root later than its children
  EXPECT_FALSE(reaction_list_check(list, &why));
  list.items[2].time = 1;
  list.pos[3] = 4;
  EXPECT_FALSE(reaction_list_check(list, &why));
  list.pos[3] = 3;
  list.items[4].node = 3;  // node 3 twice, node 4 missing
  EXPECT_FALSE(reaction_list_check(list, &why));
}

TEST(ReactionList, SingleEntryStaysAtTheRoot) {
  ReactionList list = make_list(5, {2.0});
  set_time(list, 5, TIME_NEVER);
  EXPECT_EQ(list.pos[5], 5u);
  set_time(list, 5, 0.5);
  EXPECT_EQ(list.items[5].node, 5u);
}

TEST(ReactionList, ChildrenOfTheRootSitAtBeginPlusOneAndTwo) {
  // b = 10: positions 11 and 12 are the root's children, 13 and 14 those of
  // 11. An entry at 14 that becomes earliest climbs 14 -> 11 -> 10.
  ReactionList list = lay_out(10, {1, 2, 3, 4, 5});
  set_time(list, 14, 0.5);
  EXPECT_EQ(list.pos[14], 10u);
  EXPECT_EQ(list.pos[10], 11u);  // the old root moved down to its child
  EXPECT_EQ(list.pos[11], 14u);
  std::string why;
  EXPECT_TRUE(reaction_list_check(list, &why)) << why;
  // An entry at 12 climbs straight to 10.
  set_time(list, 12, 0.25);
  EXPECT_EQ(list.pos[12], 10u);
}

TEST(ReactionList, EqualTimesAreNeverSwapped) {
  // Equal to its parent: stays.
  ReactionList up = lay_out(0, {1, 2, 3});
  set_time(up, 2, 1);
  EXPECT_EQ(up.pos[2], 2u);
  // Sinking onto a child with an equal time: stays.
  ReactionList down = lay_out(0, {1, 2, 3});
  set_time(down, 0, 2);
  EXPECT_EQ(down.pos[0], 0u);
  // Two equal children below the entry: the left one comes up.
  ReactionList tie = lay_out(3, {1, 2, 2});
  set_time(tie, 3, 5);
  EXPECT_EQ(tie.pos[4], 3u);
  EXPECT_EQ(tie.pos[3], 4u);
  EXPECT_EQ(tie.pos[5], 5u);
}

TEST(ReactionList, NeverSinksOnlyPastEarlierChildren) {
  // Root becomes TIME_NEVER; the left subtree holds TIME_NEVER entries, the
  // right one finite ones: the entry goes right, down to the bottom of the
  // finite entries, and never below a TIME_NEVER child.
  //            0:1
  //     1:N          2:2
  //  3:N   4:N    5:3   6:N
  ReactionList list = lay_out(0, {1, TIME_NEVER, 2, TIME_NEVER, TIME_NEVER, 3, TIME_NEVER});
  set_time(list, 0, TIME_NEVER);
  EXPECT_EQ(list.pos[2], 0u);
  EXPECT_EQ(list.pos[5], 2u);
  EXPECT_EQ(list.pos[0], 5u);
  // Among TIME_NEVER children it does not move at all.
  ReactionList nevers = lay_out(0, {1, TIME_NEVER, TIME_NEVER});
  set_time(nevers, 0, TIME_NEVER);
  EXPECT_EQ(nevers.pos[0], 0u);
}

TEST(ReactionList, BuildSortsByTimeAndIndexesPositions) {
  ReactionList list = make_list(4, {3, TIME_NEVER, 1, 2, 1});
  for (uint32_t p = 4; p + 1 < 9; ++p) EXPECT_LE(list.items[p].time, list.items[p + 1].time);
  std::string why;
  EXPECT_TRUE(reaction_list_check(list, &why)) << why;
  EXPECT_EQ(list.items[8].node, 5u);
}

}  // namespace

namespace {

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
    ReactionList general = make_list(b, times);
    ReactionList directed = make_list(b, times);
    for (int step = 0; step < 5000; ++step) {
      const uint32_t node = b + static_cast<uint32_t>(rng_below(rng, times.size()));
      const double t = rng_below(rng, 4) == 0 ? pool[rng_below(rng, 6)] : 4.0 * rng_uniform(rng);
      set_time(general, node, t);

      const uint32_t p = directed.pos[node];
      const double old = directed.items[p].time;
      directed.items[p].time = t;
      uint32_t* pos = directed.pos.get();
      auto set_pos = [pos](uint32_t v, uint64_t q) { pos[v] = static_cast<uint32_t>(q); };
      if (t < old)
        heap_sift_up(directed.items.get(), b, p, set_pos);
      else if (t > old)
        heap_sift_down(directed.items.get(), b, uint64_t{b} + directed.size, p, set_pos);

      for (uint32_t q = b; q < b + general.size; ++q) {
        ASSERT_EQ(general.items[q].node, directed.items[q].node) << "step " << step << " position " << q;
        ASSERT_EQ(general.items[q].time, directed.items[q].time);
      }
    }
    std::string why;
    EXPECT_TRUE(reaction_list_check(directed, &why)) << why;
  }
}

}  // namespace
