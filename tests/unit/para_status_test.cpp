// The initial status file: its three forms, the random placement of the
// counts form, and the refusal of values that would index outside the
// status and population arrays.
#include <gtest/gtest.h>

#include "dazov_nrm.h"
#include "para.h"
#include "status_test_model.h"
#include "test_support.h"

namespace {

// The value parse returns is printed after the call, so a run that ends inside parse leaves only
// its own message in the output, while an ordinary return adds a "returned" line. The model is
// taken as an rvalue so that a temporary such as five() can be passed straight in.
StageRun parse_fatal(StatusModel&& m, const std::string& text) {
  return run_stage([&] {
    const int64_t result = parse(m, text);
    console_printf("returned %lld\n", static_cast<long long>(result));
  });
}

TEST(StatusOnePerNode, StatusOfEachNodeInTurn) {
  StatusModel m = five();
  EXPECT_EQ(parse(m, "0\n1\n0\n2\n0\n"), 5);
  EXPECT_EQ(m.statuses(), (std::vector<uint64_t>{0, 1, 0, 2, 0}));
  EXPECT_EQ(m.counts(), (std::vector<uint32_t>{3, 1, 1}));
}

// The number of non-blank lines selects the form, here five lines for five nodes. After that the
// values are read as one stream, so 2 1, 0 and 0 0 fill the five nodes from three lines. The 7 and
// 8 would be out of range if they were read.
TEST(StatusOnePerNode, LineBreaksDoNotMatterOnceTheModeIsChosen) {
  StatusModel m = five();
  EXPECT_EQ(parse(m, "2 1\r\n\n0\n  0 0\n7\n8\n"), 5);  // five non-blank lines; 7 and 8 are ignored
  EXPECT_EQ(m.statuses(), (std::vector<uint64_t>{2, 1, 0, 0, 0}));
}

TEST(StatusOnePerNode, FirstValueBelongsToTheFirstNode) {
  // Nodes 10 to 12 with compartments 1 and 2. Statuses and counts are listed from the first id of
  // their range, so the two nodes of status 2 appear in the second count.
  StatusModel m(10, 13, 1, 2);
  EXPECT_EQ(parse(m, "2\n1\n2\n"), 3);
  EXPECT_EQ(m.statuses(), (std::vector<uint64_t>{2, 1, 2}));
  EXPECT_EQ(m.counts(), (std::vector<uint32_t>{1, 2}));
}

TEST(StatusOnePerNode, OneNodeNetworkTakesAOneLineFileAsItsStatus) {
  // One line for one node fits both the one-per-node form and the counts form, and the first must
  // win. Read as a count, 2 would ask for two nodes where there is one.
  StatusModel m(4, 5, 0, 3);
  EXPECT_EQ(parse(m, "2\n"), 1);
  EXPECT_EQ(m.statuses(), (std::vector<uint64_t>{2}));
}

// A value that is not a number makes parse return -1, whereas a number out of range ends the run.
// The second model has a single node, so the single line is taken as that node's status and the
// word default fails at node 0.
TEST(StatusOnePerNode, MissingValueReturnsFailure) {
  StageRun o = parse_fatal(five(), "0\n1\nx\n2\n0\n");
  EXPECT_FALSE(o.fatal);
  EXPECT_EQ(o.out, "fatal error, missing initial status for node [2] and all above\nreturned -1\n");
  o = parse_fatal(StatusModel(0, 1, 0, 3), "default 0\n");
  EXPECT_FALSE(o.fatal);
  EXPECT_EQ(o.out, "fatal error, missing initial status for node [0] and all above\nreturned -1\n");
}

TEST(StatusOnePerNode, CompartmentOutsideTheRangeEndsTheRun) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The upper bound is exclusive, so 3 is refused in [0/3]. Nodes are numbered from 0 and lines
  // from 1. The value 2^64 - 1 is reported as the largest signed 64-bit number and does not wrap
  // to -1.
  const Case cases[] = {
      {"0\n1\n3\n2\n0\n", "status[3] of node[2] in status file line[3] out of range[0/3]\n"},
      {"0\n1\n0\n-1\n0\n", "status[-1] of node[3] in status file line[4] out of range[0/3]\n"},
      {"0\n1\n0\n2\n18446744073709551615\n",
       "status[9223372036854775807] of node[4] in status file line[5] out of range[0/3]\n"},
  };
  for (const Case& c : cases) {
    StageRun o = parse_fatal(five(), c.text);
    EXPECT_TRUE(o.fatal);
    EXPECT_EQ(o.out, c.message);
  }
  StageRun o = parse_fatal(StatusModel(0, 2, 1, 2), "0\n1\n");  // below B = 1
  EXPECT_EQ(o.out, "status[0] of node[0] in status file line[1] out of range[1/3]\n");
}

TEST(StatusCounts, PlacementFollowsTheCounts) {
  struct Case {
    std::string line;
    std::vector<uint32_t> counts;
  };
  // A negative count takes the nodes that the others leave: 2 -1 2 gives 5 - 4 = 1. Only as many
  // fields are used as there are compartments, so 99 junk is ignored, and in 5 0 the compartment
  // without a count stays empty.
  const Case cases[] = {
      {"3 -1 0\n", {3, 2, 0}}, {"2 -1 2\n", {2, 1, 2}}, {"5 -1 0\n", {5, 0, 0}},
      {"5 0\n", {5, 0, 0}},    {"1 1 3\n", {1, 1, 3}},  {" -1 \t 2 2 99 junk\n", {1, 2, 2}},
  };
  for (const Case& c : cases) {
    // The seed may change which nodes are moved but not how many, so the same counts are expected
    // for all three.
    for (uint64_t seed : {1, 2, 3}) {
      StatusModel m = five();
      EXPECT_EQ(parse(m, c.line, seed), 1);
      EXPECT_EQ(m.counts(), c.counts) << c.line;
      m.expect_counts_follow_statuses();
    }
  }
}

TEST(StatusCounts, PlacementIsReproducibleFromTheSeed) {
  const std::string line = "-1 30 30\n";
  // Each parse gets its own model, so nothing carries over between them. With 60 of 100 nodes
  // moved there are very many placements, and fixed seeds keep the inequality from varying between
  // runs.
  StatusModel a(0, 100, 0, 3), b(0, 100, 0, 3), c(0, 100, 0, 3);
  parse(a, line, 42);
  parse(b, line, 42);
  parse(c, line, 43);
  EXPECT_EQ(a.statuses(), b.statuses());
  EXPECT_NE(a.statuses(), c.statuses());
}

TEST(StatusCounts, CandidatesAreDrawnAmongTheNodeRangeOnly) {
  // The ids start at 10, so a draw that forgot this offset would touch entries that are not among
  // the model's five nodes.
  StatusModel m(10, 15, 0, 3);
  EXPECT_EQ(parse(m, "3 -1 0\n"), 1);
  EXPECT_EQ(m.counts(), (std::vector<uint32_t>{3, 2, 0}));
  m.expect_counts_follow_statuses();
}

// More nodes must move than 32768 distinct draws could reach; every node is
// a candidate, and the moved nodes spread over the whole range.
TEST(StatusCounts, EveryNodeIsReachableInLargeNetworks) {
  StatusModel m(0, 70000, 0, 2);
  EXPECT_EQ(parse(m, "-1 34000\n"), 1);
  EXPECT_EQ(m.counts(), (std::vector<uint32_t>{36000, 34000}));
  m.expect_counts_follow_statuses();
  std::vector<uint64_t> s = m.statuses();
  const int64_t upper = std::count(s.begin() + 35000, s.end(), 1u);
  // An even draw has a standard deviation of about 66 here, so a margin of 1000 on either side
  // fails only when the placement favours one half.
  EXPECT_GT(upper, 16000);  // about 17,000 of the 34,000 in each half
  EXPECT_LT(upper, 18000);
}

TEST(StatusCounts, FatalCases) {
  struct Case {
    std::string line;
    std::string message;
  };
  // Two negative counts are reported before an excess, as 9 -1 -1 shows with five nodes. A line
  // may not stop early on a negative count, since that leaves compartments without one. Five
  // values on a single line are counts too: the first three of 0 1 0 2 0 add up to 1, short of
  // five, and no negative count takes the rest.
  const Case cases[] = {
      {"0 1 0 2 0\n",
       "Fatal error! wrong status config, if total number is uncertain, spcify one compartment as -1\n"},
      {"2\n", "Fatal error! wrong status config, configure exceed node number\n"},
      {"-1 -1 5\n",
       "Fatal error! wrong status config, only one or less compartment can be dynamic(negative)\n"},
      {"9 -1 -1\n",
       "Fatal error! wrong status config, only one or less compartment can be dynamic(negative)\n"},
      {"3 -1\n",
       "Fatal error! wrong status config, no count for compartment [2] and the last count [-1] is "
       "negative\n"},
      {"-2\n",
       "Fatal error! wrong status config, no count for compartment [1] and the last count [-2] is "
       "negative\n"},
      {"default 0\n",
       "Fatal error! wrong status config, count [default] of compartment [0] is not a number; a "
       "status file of one line holds the node number of each compartment\n"},
      {"3 x 0\n",
       "Fatal error! wrong status config, count [x] of compartment [1] is not a number; a status "
       "file of one line holds the node number of each compartment\n"},
      // A count fills its field: 2.5 is no count of 2.
      {"2.5 -1\n",
       "Fatal error! wrong status config, count [2.5] of compartment [0] is not a number; a status "
       "file of one line holds the node number of each compartment\n"},
      // Counts far beyond the node number, whose sum would wrap in 64 bits.
      {"9223372036854775807 9223372036854775807 3 -1\n",
       "Fatal error! wrong status config, configure exceed node number\n"},
      {"5000000001 -1 0\n", "Fatal error! wrong status config, configure exceed node number\n"},
  };
  for (const Case& c : cases) {
    StatusModel m = five();
    // That line holds four counts, so the model needs four compartments. In 64 bits the sum of the
    // first three wraps to 1, which would look like a valid total for five nodes.
    if (c.line.find("9223372036854775807") != std::string::npos) m.st.comp_num = 4;
    StageRun o = parse_fatal(std::move(m), c.line);
    EXPECT_TRUE(o.fatal) << c.line;
    EXPECT_EQ(o.out, c.message) << c.line;
  }
}

TEST(StatusDefault, DefaultAndExceptions) {
  StatusModel m = five();
  // The result counts the default line as well: one line plus two exceptions gives 3.
  EXPECT_EQ(parse(m, "default 0\n3 2\n4 1\n"), 3);
  EXPECT_EQ(m.statuses(), (std::vector<uint64_t>{0, 0, 0, 2, 1}));
  EXPECT_EQ(m.counts(), (std::vector<uint32_t>{3, 1, 1}));
}

TEST(StatusDefault, ExceptionsAreAStreamOfPairs) {
  StatusModel m = five();
  // The number of pairs is the number of non-blank lines less one, here 3 - 1 = 2. The pairs
  // themselves may cross line breaks, so they read as node 3 with status 2 and node 4 with status
  // 0.
  EXPECT_EQ(parse(m, "  default   1  \n3 2 4\n0\n"), 3);
  EXPECT_EQ(m.statuses(), (std::vector<uint64_t>{1, 1, 1, 2, 0}));
  EXPECT_EQ(m.counts(), (std::vector<uint32_t>{1, 3, 1}));
}

// A node listed again takes its later status and leaves its earlier one.
TEST(StatusDefault, NodeListedTwiceKeepsTheCountsRight) {
  StatusModel m = five();
  // Node 3 goes from 0 to 2, to 1 and back to 0. Each move must lower the count it leaves, or the
  // counts would add up to more than five nodes.
  EXPECT_EQ(parse(m, "default 0\n3 2\n1 1\n3 1\n3 0\n2 2\n"), 6);
  EXPECT_EQ(m.statuses(), (std::vector<uint64_t>{0, 1, 2, 0, 0}));
  EXPECT_EQ(m.counts(), (std::vector<uint32_t>{3, 1, 1}));
  m.expect_counts_follow_statuses();
}

TEST(StatusDefault, WrongFirstLineEndsTheRun) {
  // With five nodes, a file of neither one nor five non-blank lines must open with the exact
  // lower-case word and one value on the same line. An empty file and a blank one have no such
  // line and fail in the same way.
  const char* cases[] = {
      "Default 0\n3 2\n", "default: 0\n3 2\n", "default 0 1\n3 2\n", "default\n0\n3 2\n", "",
      "\n\n  \n",         "3 2\n4 1\n",
  };
  for (const char* text : cases) {
    StageRun o = parse_fatal(five(), text);
    EXPECT_TRUE(o.fatal) << text;
    EXPECT_EQ(o.out, " check status file, read manual\n") << text;
  }
}

TEST(StatusDefault, FaultyValuesEndTheRun) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Values are checked before they are narrowed: 4294967297 is 2^32 + 1 and would pass for node 1
  // in 32 bits. In default 0, 3, 1 the two later lines promise two pairs but hold only the pair 3
  // 1, so the second lacks its node id.
  const Case cases[] = {
      {"default 3\n3 2\n", "default status[3] in status file line[1] out of range[0/3]\n"},
      {"default -1\n3 2\n", "default status[-1] in status file line[1] out of range[0/3]\n"},
      {"default zero\n3 2\n", "status file line[1] value [zero] error, should be the default status\n"},
      {"default 0\n5 1\n", "node[5] in status file line[2] out of range[0/5]\n"},
      {"default 0\n1 1\n-1 1\n", "node[-1] in status file line[3] out of range[0/5]\n"},
      {"default 0\n4294967297 1\n", "node[4294967297] in status file line[2] out of range[0/5]\n"},
      {"default 0\n3 3\n", "status[3] of node[3] in status file line[2] out of range[0/3]\n"},
      {"default 0\nthree 1\n", "status file line[2] value [three] error, should be a node id\n"},
      {"default 0\n3 two\n", "status file line[2] value [two] error, should be the status of node[3]\n"},
      // Ids fill their field: 1.5 is no compartment 1, 3x no node 3.
      {"default 0\n2 1.5\n", "status file line[2] value [1.5] error, should be the status of node[2]\n"},
      {"default 0\n3x 1\n", "status file line[2] value [3x] error, should be a node id\n"},
      {"default 0.0\n3 1\n", "status file line[1] value [0.0] error, should be the default status\n"},
      {"default 0\n3\n1\n", "status file ends before exception [2] of [2], missing a node id\n"},
      {"default 0\n3\n", "status file ends before exception [1] of [1], missing the status of node[3]\n"},
      {"default 0\n1 2\n4\n", "status file ends before exception [2] of [2], missing the status of node[4]\n"},
  };
  for (const Case& c : cases) {
    StageRun o = parse_fatal(five(), c.text);
    EXPECT_TRUE(o.fatal) << c.text;
    EXPECT_EQ(o.out, c.message) << c.text;
  }
}

}  // namespace
