// The two hooks a harness uses to drive the input stages in-process: a fatal
// ending that unwinds instead of exiting, and a cap on single allocations.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "console.h"
#include "dazov_nrm.h"
#include "model.h"
#include "network_test_helpers.h"
#include "test_support.h"

namespace {

struct FatalThrown {};

[[noreturn]] void throw_fatal() { throw FatalThrown{}; }

void return_quietly() {}

// Whether `body` ended in a fatal error; what it printed goes to *out.
bool ends_fatally(const std::function<void()>& body, std::string* out) {
  bool thrown = false;
  *out = capture_stdout([&] {
    try {
      body();
    } catch (const FatalThrown&) {
      thrown = true;
    }
  });
  return thrown;
}

// Installs the throwing ending and a byte cap for one test, and restores
// the program's plain exit and unlimited allocations afterwards.
class HarnessHooks : public ::testing::Test {
 protected:
  void SetUp() override { set_fatal_ending(throw_fatal); }
  void TearDown() override {
    set_fatal_ending(nullptr);
    set_allocation_limit(UINT64_MAX);
  }
};

TEST_F(HarnessHooks, ThrowingEndingKeepsTheMessageAndUnwinds) {
  std::string out;
  EXPECT_TRUE(ends_fatally([] { fatal("wrong item [%d]\n", 7); }, &out));
  EXPECT_EQ(out, "wrong item [7]\n");
}

TEST_F(HarnessHooks, AllocationCapMeetsTheStagesOwnMessage) {
  // 1000 undirected edges need 2000 stored edges of 8 bytes.
  Graph graph = described({1000}, 0, 10, false, false);

  std::string out;
  set_allocation_limit(15999);
  EXPECT_TRUE(ends_fatally([&] { init_graph(graph); }, &out));
  EXPECT_EQ(out, "Memory allocation failure for layer[0], size[16000]\n");

  set_allocation_limit(16000);
  EXPECT_FALSE(ends_fatally([&] { init_graph(graph); }, &out));
  ASSERT_EQ(graph.edges.size(), 1u);
  EXPECT_NE(graph.edges[0], nullptr);
}

TEST_F(HarnessHooks, AllocationCapBoundsArraysAndLists) {
  set_allocation_limit(800);
  EXPECT_NE(alloc_array<double>(100), nullptr);
  EXPECT_EQ(alloc_array<double>(101), nullptr);
  EXPECT_EQ(alloc_zeroed<uint64_t>(101), nullptr);

  std::vector<uint64_t> list;
  EXPECT_TRUE(try_resize(list, 100));
  EXPECT_EQ(list.size(), 100u);
  EXPECT_FALSE(try_resize(list, 101));
  EXPECT_EQ(list.size(), 100u);
}

using HarnessHooksDeathTest = HarnessHooks;

TEST_F(HarnessHooksDeathTest, WithoutAnEndingOrWithOneThatReturnsTheProcessExits) {
  set_fatal_ending(nullptr);
  EXPECT_EXIT(fatal("plain\n"), ::testing::ExitedWithCode(255), "");
  set_fatal_ending(return_quietly);
  EXPECT_EXIT(fatal("returned\n"), ::testing::ExitedWithCode(255), "");
}

}  // namespace
