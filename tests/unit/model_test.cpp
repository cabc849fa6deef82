// The allocation helpers: the cap on single allocations, which a harness
// lowers so that an absurd input meets the stage's own out-of-memory message,
// and the physical memory check: what does not fit beside the heap in the
// machine's memory is refused before it is touched, a table as a whole, with
// the figures under the allocation's message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dazov_nrm.h"
#include "model.h"
#include "network_test_helpers.h"
#include "nrm.h"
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

// --- The physical memory check ----------------------------------------------

constexpr uint64_t MiB = uint64_t{1} << 20;

// The machine's figure is restored whatever the test does.
class PhysicalMemory : public ::testing::Test {
 protected:
  void TearDown() override { set_physical_memory(0); }
  // A figure `headroom` above what the process holds now.
  static uint64_t leave(uint64_t headroom) { return memory_in_use() + headroom; }
};

TEST_F(PhysicalMemory, AllocationsBeyondTheMemoryLeftAreRefusedWithTheirFigures) {
  set_physical_memory(leave(64 * MiB));
  // What is held counts, touched or not: 48 MiB fit alone, not beside 32.
  Array<char> held = alloc_array<char>(32 * MiB);
  ASSERT_NE(held, nullptr);
  MemoryRefusal r;
  EXPECT_FALSE(take_memory_refusal(&r));
  const uint64_t in_use = memory_in_use();
  EXPECT_GE(in_use, 32 * MiB);
  EXPECT_EQ(alloc_array<char>(48 * MiB), nullptr);
  ASSERT_TRUE(take_memory_refusal(&r));
  EXPECT_EQ(r.needed, 48 * MiB);
  EXPECT_EQ(r.physical, physical_memory());
  EXPECT_EQ(r.in_use, in_use);
  // Taken once; a later success leaves nothing to report.
  EXPECT_FALSE(take_memory_refusal(&r));
  held.reset();
  EXPECT_NE(alloc_array<char>(48 * MiB), nullptr);
  EXPECT_FALSE(take_memory_refusal(&r));
}

TEST_F(PhysicalMemory, SmallAllocationsAreNotJudged) {
  set_physical_memory(1);
  EXPECT_NE(alloc_array<char>(MiB - 1), nullptr);
  EXPECT_EQ(alloc_array<char>(MiB), nullptr);
}

TEST_F(PhysicalMemory, APlanJudgesEachRowWithTheRestOfItsGroup) {
  set_physical_memory(leave(64 * MiB));
  {
    // Four rows of 32 MiB: the first alone would fit, the group does not.
    MemoryPlan plan(4 * 32 * MiB);
    EXPECT_EQ(alloc_array<char>(32 * MiB), nullptr);
    MemoryRefusal r;
    ASSERT_TRUE(take_memory_refusal(&r));
    EXPECT_EQ(r.needed, 4 * 32 * MiB);
  }
  // The plan's end takes its figure away.
  EXPECT_NE(alloc_array<char>(32 * MiB), nullptr);
  {
    // A plan that fits passes row after row, each judged with what remains.
    MemoryPlan plan(3 * 8 * MiB);
    Array<char> rows[3];
    for (Array<char>& row : rows) {
      row = alloc_array<char>(8 * MiB);
      EXPECT_NE(row, nullptr);
    }
  }
}

// The refused table of the seen case, scaled down: [INTERVAL_NUM] rows of
// four compartments that the machine cannot hold end the run at the first
// row, before any row is filled.
TEST_F(PhysicalMemory, TableTooLargeEndsWithItsMessageAndTheFigures) {
  StageRun o = run_stage([] {
    set_physical_memory(leave(64 * MiB));
    alloc_matrix_i64(4, 4 * MiB + 1);
  });
  EXPECT_TRUE(o.fatal);
  const std::string message =
      "2-D Memory allocation failure for interval table compartment[1/4], size[33554440]\n";
  ASSERT_EQ(o.out.substr(0, message.size()), message) << o.out;
  EXPECT_EQ(
      o.out.substr(message.size()).rfind("not enough physical memory: [ 134,217,760 ] bytes needed, [ ", 0), 0u)
      << o.out;
  EXPECT_NE(o.out.find(" ] available\n"), std::string::npos) << o.out;
}

}  // namespace
