// The cap on single allocations: a harness lowers it so that an absurd input
// meets the stage's own out-of-memory message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dazov_nrm.h"
#include "model.h"
#include "network_test_helpers.h"
#include "test_support.h"

namespace {

TEST(AllocationCap, CapMeetsTheStagesOwnMessage) {
  // 1000 undirected edges need 2000 stored edges of 8 bytes.
  Graph graph = described({1000}, 0, 10, false, false);
  {
    AllocationLimit cap(15999);
    StageRun run = run_stage([&] { init_graph(graph); });
    EXPECT_TRUE(run.fatal);
    EXPECT_EQ(run.out, "Memory allocation failure for layer[0], size[16000]\n");
  }
  AllocationLimit cap(16000);
  StageRun run = run_stage([&] { init_graph(graph); });
  EXPECT_FALSE(run.fatal) << run.out;
  ASSERT_EQ(graph.edges.size(), 1u);
  EXPECT_NE(graph.edges[0], nullptr);
}

TEST(AllocationCap, CapBoundsArraysAndLists) {
  AllocationLimit cap(800);
  EXPECT_NE(alloc_array<double>(100), nullptr);
  EXPECT_EQ(alloc_array<double>(101), nullptr);
  EXPECT_EQ(alloc_zeroed<uint64_t>(101), nullptr);

  std::vector<uint64_t> list;
  EXPECT_TRUE(try_resize(list, 100));
  EXPECT_EQ(list.size(), 100u);
  EXPECT_FALSE(try_resize(list, 101));
  EXPECT_EQ(list.size(), 100u);
}

}  // namespace
