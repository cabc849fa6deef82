// The initial status file: its three forms, the random placement of the
// counts form, and the refusal of values that would index outside the
// status and population arrays.
#include <gtest/gtest.h>

#include "dazov_nrm.h"
#include "network_test_helpers.h"
#include "para.h"
#include "test_support.h"

namespace {

// Runs parse_status and read_status_file on small hand-made node ranges and compares the statuses,
// the compartment counts and the exact text of the fatal messages. parse writes the text to a
// temporary file, seeds the placement stream and hands both to parse_status with the Model's
// records; parse_fatal does the same inside run_in_child and judges the printed output. The
// constructor sets only ranges, so statuses() and counts() have something to read only after a
// parse. The later tests enter one level higher, through a configuration file that names the
// status file.
struct Model {
  Graph graph;
  NodeStatus st;
  // Node ids run from begin up to but not including end, and the graph and the status record must
  // carry the same range. Compartments run from status_begin to status_begin + comps - 1.
  Model(uint32_t begin, uint32_t end, uint64_t status_begin, uint64_t comps) {
    graph.node_begin = st.node_begin = begin;
    graph.node_end = st.node_end = end;
    graph.node_num = end - begin;
    st.status_begin = status_begin;
    st.comp_num = comps;
  }
  // The status array is indexed by node id, not by position: for ids 10 to 12 this copies entries
  // 10, 11 and 12, and element 0 of the result is node 10.
  std::vector<uint64_t> statuses() const {
    return std::vector<uint64_t>(st.status.get() + graph.node_begin, st.status.get() + graph.node_end);
  }
  // Population is indexed by compartment id in the same way: with B = 1 and M = 2 it copies
  // entries 1 and 2.
  std::vector<uint32_t> counts() const {
    return std::vector<uint32_t>(st.population.get() + st.status_begin,
                                 st.population.get() + st.status_begin + st.comp_num);
  }
  // population[c] must be the number of nodes whose status is c.
  void expect_counts_follow_statuses() const {
    std::vector<uint32_t> tally(st.comp_num, 0);
    for (uint64_t s : statuses()) {
      // The range is checked before the subtraction below, because an unsigned status under
      // status_begin would wrap and index far outside the tally. A failed ASSERT leaves only this
      // helper; the calling test goes on.
      ASSERT_GE(s, st.status_begin);
      ASSERT_LT(s, st.status_begin + st.comp_num);
      ++tally[s - st.status_begin];
    }
    EXPECT_EQ(tally, counts());
  }
};

// The five-node model: ids 0 .. 4, B = 0, M = 3.
Model five() { return Model(0, 5, 0, 3); }

int64_t parse(Model& m, const std::string& text, uint64_t seed = 1) {
  TempFile f(text);
  Rng rng;
  rng_seed(rng, seed, RNG_STREAM_PLACEMENT);
  return parse_status(f.file(), m.graph, m.st, rng);
}

// Printing the result separates the two kinds of failure: a stage that gives up by returning shows
// "returned -1", while one that ends the run shows its message alone.
Outcome parse_fatal(Model&& m, const std::string& text) {
  return run_in_child([&] {
    const int64_t result = parse(m, text);
    printf("returned %lld\n", static_cast<long long>(result));
  });
}

TEST(StatusOnePerNode, StatusOfEachNodeInTurn) {
  Model m = five();
  EXPECT_EQ(parse(m, "0\n1\n0\n2\n0\n"), 5);
  EXPECT_EQ(m.statuses(), (std::vector<uint64_t>{0, 1, 0, 2, 0}));
  EXPECT_EQ(m.counts(), (std::vector<uint32_t>{3, 1, 1}));
}

TEST(StatusOnePerNode, LineBreaksDoNotMatterOnceTheModeIsChosen) {
  Model m = five();
  EXPECT_EQ(parse(m, "2 1\r\n\n0\n  0 0\n7\n8\n"), 5);  // five non-blank lines; 7 and 8 are ignored
  EXPECT_EQ(m.statuses(), (std::vector<uint64_t>{2, 1, 0, 0, 0}));
}

// With B = 1 and ids 10 to 12, the leading 2 lands on node 10. Compartment 1 then holds one node
// and compartment 2 holds two.
TEST(StatusOnePerNode, FirstValueBelongsToTheFirstNode) {
  Model m(10, 13, 1, 2);
  EXPECT_EQ(parse(m, "2\n1\n2\n"), 3);
  EXPECT_EQ(m.statuses(), (std::vector<uint64_t>{2, 1, 2}));
  EXPECT_EQ(m.counts(), (std::vector<uint32_t>{1, 2}));
}

// With a single node, a one-line file fits both the per-node and the counts form, and the per-node
// form must win. Read as a count, 2 would exceed the one node.
TEST(StatusOnePerNode, OneNodeNetworkTakesAOneLineFileAsItsStatus) {
  Model m(4, 5, 0, 3);
  EXPECT_EQ(parse(m, "2\n"), 1);
  EXPECT_EQ(m.statuses(), (std::vector<uint64_t>{2}));
}

TEST(StatusOnePerNode, MissingValueReturnsFailure) {
  Outcome o = parse_fatal(five(), "0\n1\nx\n2\n0\n");
  EXPECT_EQ(o.out, "fatal error, missing initial status for node [2] and all above\nreturned -1\n");
  // One line for one node selects the per-node form here too, so the word "default" is taken as
  // the missing status of node 0.
  o = parse_fatal(Model(0, 1, 0, 3), "default 0\n");
  EXPECT_EQ(o.out, "fatal error, missing initial status for node [0] and all above\nreturned -1\n");
}

TEST(StatusOnePerNode, CompartmentOutsideTheRangeEndsTheRun) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The printed range includes its lower bound and excludes its upper one, so 3 is already outside
  // [0/3]. The last value exceeds the signed 64-bit range and is reported as the largest signed
  // value, still out of range instead of wrapping to -1.
  const Case cases[] = {
      {"0\n1\n3\n2\n0\n", "status[3] of node[2] in status file line[3] out of range[0/3]\n"},
      {"0\n1\n0\n-1\n0\n", "status[-1] of node[3] in status file line[4] out of range[0/3]\n"},
      {"0\n1\n0\n2\n18446744073709551615\n",
       "status[9223372036854775807] of node[4] in status file line[5] out of range[0/3]\n"},
  };
  for (const Case& c : cases) {
    Outcome o = parse_fatal(five(), c.text);
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(o.out, c.message);
  }
  Outcome o = parse_fatal(Model(0, 2, 1, 2), "0\n1\n");  // below B = 1
  EXPECT_EQ(o.out, "status[0] of node[0] in status file line[1] out of range[1/3]\n");
}

TEST(StatusCounts, PlacementFollowsTheCounts) {
  struct Case {
    std::string line;
    std::vector<uint32_t> counts;
  };
  // A negative count takes the nodes left over: in "3 -1 0" it becomes 5 - 3 - 0 = 2. Only as many
  // fields as there are compartments are read, so "-1 2 2 99 junk" gives 1, 2, 2 and ignores the
  // rest.
  const Case cases[] = {
      {"3 -1 0\n", {3, 2, 0}}, {"2 -1 2\n", {2, 1, 2}}, {"5 -1 0\n", {5, 0, 0}},
      {"5 0\n", {5, 0, 0}},    {"1 1 3\n", {1, 1, 3}},  {" -1 \t 2 2 99 junk\n", {1, 2, 2}},
  };
  for (const Case& c : cases) {
    for (uint64_t seed : {1, 2, 3}) {
      Model m = five();
      EXPECT_EQ(parse(m, c.line, seed), 1);
      EXPECT_EQ(m.counts(), c.counts) << c.line;
      m.expect_counts_follow_statuses();
    }
  }
}

// Sixty of the hundred nodes are moved out of compartment 0, so two different seeds have
// practically no chance of choosing the same placement.
TEST(StatusCounts, PlacementIsReproducibleFromTheSeed) {
  const std::string line = "-1 30 30\n";
  Model a(0, 100, 0, 3), b(0, 100, 0, 3), c(0, 100, 0, 3);
  parse(a, line, 42);
  parse(b, line, 42);
  parse(c, line, 43);
  EXPECT_EQ(a.statuses(), b.statuses());
  EXPECT_NE(a.statuses(), c.statuses());
}

// A draw has to be offset by node_begin. A node placed outside 10 to 14 would be absent from the
// tally, which would then disagree with the counts.
TEST(StatusCounts, CandidatesAreDrawnAmongTheNodeRangeOnly) {
  Model m(10, 15, 0, 3);
  EXPECT_EQ(parse(m, "3 -1 0\n"), 1);
  EXPECT_EQ(m.counts(), (std::vector<uint32_t>{3, 2, 0}));
  m.expect_counts_follow_statuses();
}

// More nodes must move than 32768 distinct draws could reach; every node is
// a candidate, and the moved nodes spread over the whole range.
TEST(StatusCounts, EveryNodeIsReachableInLargeNetworks) {
  Model m(0, 70000, 0, 2);
  EXPECT_EQ(parse(m, "-1 34000\n"), 1);
  EXPECT_EQ(m.counts(), (std::vector<uint32_t>{36000, 34000}));
  m.expect_counts_follow_statuses();
  std::vector<uint64_t> s = m.statuses();
  // The upper half starts at id 35000. The spread of this count is about 66 (the root of 35000 *
  // 0.486 * 0.514 * 0.5), so bounds 1000 away from 17,000 tolerate a change of seed but not a
  // skewed placement.
  const int64_t upper = std::count(s.begin() + 35000, s.end(), 1u);
  EXPECT_GT(upper, 16000);  // about 17,000 of the 34,000 in each half
  EXPECT_LT(upper, 18000);
}

TEST(StatusCounts, FatalCases) {
  struct Case {
    std::string line;
    std::string message;
  };
  // "0 1 0 2 0" is one line, hence counts, although it has five values: the first three sum to 1,
  // short of five nodes, with no negative count to take the rest. A short line repeats its last
  // count, so "2" means 2 2 2, and 6 exceeds 5; a negative last count cannot be repeated.
  const Case cases[] = {
      {"0 1 0 2 0\n", "Fatal error! wrong status config, if total number is uncertain, spcify one compartment as -1\n"},
      {"2\n", "Fatal error! wrong status config, configure exceed node number\n"},
      {"-1 -1 5\n", "Fatal error! wrong status config, only one or less compartment can be dynamic(negative)\n"},
      {"9 -1 -1\n", "Fatal error! wrong status config, only one or less compartment can be dynamic(negative)\n"},
      {"3 -1\n", "Fatal error! wrong status config, no count for compartment [2] and the last count [-1] is "
                 "negative\n"},
      {"-2\n", "Fatal error! wrong status config, no count for compartment [1] and the last count [-2] is "
               "negative\n"},
      {"default 0\n", "Fatal error! wrong status config, count [default] of compartment [0] is not a number; a "
                      "status file of one line holds the node number of each compartment\n"},
      {"3 x 0\n", "Fatal error! wrong status config, count [x] of compartment [1] is not a number; a status "
                  "file of one line holds the node number of each compartment\n"},
      // A count fills its field: 2.5 is no count of 2.
      {"2.5 -1\n", "Fatal error! wrong status config, count [2.5] of compartment [0] is not a number; a status "
                   "file of one line holds the node number of each compartment\n"},
      // Counts far beyond the node number, whose sum would wrap in 64 bits.
      {"9223372036854775807 9223372036854775807 3 -1\n",
       "Fatal error! wrong status config, configure exceed node number\n"},
      {"5000000001 -1 0\n", "Fatal error! wrong status config, configure exceed node number\n"},
  };
  for (const Case& c : cases) {
    Model m = five();
    // Four compartments make all four fields count. The three positive counts sum to 2^64 + 1,
    // which would wrap to 1 and pass as a valid total for five nodes.
    if (c.line.find("9223372036854775807") != std::string::npos) m.st.comp_num = 4;
    Outcome o = parse_fatal(std::move(m), c.line);
    EXPECT_EQ(o.status, 255) << c.line;
    EXPECT_EQ(o.out, c.message) << c.line;
  }
}

TEST(StatusDefault, DefaultAndExceptions) {
  Model m = five();
  EXPECT_EQ(parse(m, "default 0\n3 2\n4 1\n"), 3);
  EXPECT_EQ(m.statuses(), (std::vector<uint64_t>{0, 0, 0, 2, 1}));
  EXPECT_EQ(m.counts(), (std::vector<uint32_t>{3, 1, 1}));
}

// The lines after the first set how many exceptions are expected, here two, but the pairs may
// break anywhere: they read as (3, 2) and (4, 0).
TEST(StatusDefault, ExceptionsAreAStreamOfPairs) {
  Model m = five();
  EXPECT_EQ(parse(m, "  default   1  \n3 2 4\n0\n"), 3);
  EXPECT_EQ(m.statuses(), (std::vector<uint64_t>{1, 1, 1, 2, 0}));
  EXPECT_EQ(m.counts(), (std::vector<uint32_t>{1, 3, 1}));
}

// A node listed again takes its later status and leaves its earlier one.
TEST(StatusDefault, NodeListedTwiceKeepsTheCountsRight) {
  Model m = five();
  // Node 3 goes through 2, 1 and 0. If a reassigned node did not leave its former compartment, the
  // counts would sum to 10 instead of 5.
  EXPECT_EQ(parse(m, "default 0\n3 2\n1 1\n3 1\n3 0\n2 2\n"), 6);
  EXPECT_EQ(m.statuses(), (std::vector<uint64_t>{0, 1, 2, 0, 0}));
  EXPECT_EQ(m.counts(), (std::vector<uint32_t>{3, 1, 1}));
  m.expect_counts_follow_statuses();
}

TEST(StatusDefault, WrongFirstLineEndsTheRun) {
  // None of these has one or five non-blank lines, so each must open with the exact lower-case
  // word and a single value on the same line.
  const char* cases[] = {
      "Default 0\n3 2\n", "default: 0\n3 2\n", "default 0 1\n3 2\n", "default\n0\n3 2\n", "", "\n\n  \n",
      "3 2\n4 1\n",
  };
  for (const char* text : cases) {
    Outcome o = parse_fatal(five(), text);
    EXPECT_EQ(o.status, 255) << text;
    EXPECT_EQ(o.out, " check status file, read manual\n") << text;
  }
}

TEST(StatusDefault, FaultyValuesEndTheRun) {
  struct Case {
    std::string text;
    std::string message;
  };
  // 4294967297 is 2^32 + 1 and would pass as node 1 if cut to 32 bits before the range check.
  // Values missing at the end are reported by exception number, with the node named once its id
  // has been read.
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
    Outcome o = parse_fatal(five(), c.text);
    EXPECT_EQ(o.status, 255) << c.text;
    EXPECT_EQ(o.out, c.message) << c.text;
  }
}

// --- read_status_file ---------------------------------------------------------

struct StatusConfig {
  // The folder deletes its files when destroyed, so a StatusConfig has to outlive the reading of
  // both paths.
  ScratchDir dir;
  std::string status_path, config_path;
  explicit StatusConfig(const std::string& status_text) {
    status_path = dir.write("status.txt", status_text);
    config_path = dir.write("para.txt", "[STATUS_FILE]\n" + status_path + "\n");
  }
};

TEST(StatusFile, EchoesThePathAndTheInitialPopulation) {
  StatusConfig c("0\n1\n0\n2\n0\n");
  Model m = five();
  FILE* config = fopen(c.config_path.c_str(), "r");
  std::string out = capture_stdout([&] { read_status_file(config, m.graph, m.st, 7); });
  fclose(config);
  EXPECT_EQ(out, "[STATUS_FILE]\t\t[" + c.status_path + "]\n[initial population]\t[ 3  1  1 ]\n");
}

TEST(StatusFile, CountsAreGrouped) {
  StatusConfig c("-1 10\n");
  // Compartment 1 takes the remainder, 10000 - 10 = 9990, long enough to show the thousands
  // separator.
  Model m(0, 10000, 1, 2);
  FILE* config = fopen(c.config_path.c_str(), "r");
  std::string out = capture_stdout([&] { read_status_file(config, m.graph, m.st, 7); });
  fclose(config);
  EXPECT_NE(out.find("[initial population]\t[ 9,990  10 ]\n"), std::string::npos) << out;
}

// The placement takes the placement stream of the run seed.
TEST(StatusFile, PlacementUsesThePlacementStreamOfTheSeed) {
  StatusConfig c("-1 20 20\n");
  Model a(0, 60, 0, 3), b(0, 60, 0, 3);
  FILE* config = fopen(c.config_path.c_str(), "r");
  capture_stdout([&] { read_status_file(config, a.graph, a.st, 99); });
  fclose(config);
  // parse seeds the placement stream itself, so equal statuses show that read_status_file derives
  // the same stream from seed 99.
  parse(b, "-1 20 20\n", 99);
  EXPECT_EQ(a.statuses(), b.statuses());
}

TEST(StatusFile, FailuresEndTheRun) {
  {
    ScratchDir dir;
    // The path lies in a fresh scratch folder, so the file cannot exist. The path is echoed before
    // the open fails.
    const std::string config = dir.write("para.txt", "[STATUS_FILE]\n" + dir.dir() + "/absent.txt\n");
    Outcome o = run_in_child([&] {
      Model m = five();
      read_status_file(fopen(config.c_str(), "r"), m.graph, m.st, 1);
    });
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(o.out, "[STATUS_FILE]\t\t[" + dir.dir() + "/absent.txt]\nRead file[" + dir.dir() +
                         "/absent.txt] error\nreason: No such file or directory\n");
  }
  {
    // The bad fifth value makes parse_status return -1, which read_status_file turns into a second
    // message and the end of the run.
    StatusConfig c("0\n1\n0\n2\nz\n");
    Outcome o = run_in_child([&] {
      Model m = five();
      read_status_file(fopen(c.config_path.c_str(), "r"), m.graph, m.st, 1);
    });
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(o.out, "[STATUS_FILE]\t\t[" + c.status_path +
                         "]\nfatal error, missing initial status for node [4] and all above\ninitial status failed\n");
  }
}

}  // namespace
