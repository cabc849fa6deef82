// read_model_parameters: how the items fill the records.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "dazov_nrm.h"
#include "network_test_helpers.h"
#include "test_support.h"

namespace {

// Every required item; `extra` adds or replaces sections (the first header
// of a name counts, so sections placed first take precedence).
std::string config(const std::string& extra) {
  // The sizes the tests expect follow from this text: two names under [DATA_FILE] give two layers,
  // the 3 x 3 nodal matrix gives three compartments, and the six edged rows are one 3 x 3 block
  // per layer. A section passed in `extra` stays in the file twice, once from `extra` and once
  // from here.
  return extra +
         "[DATA_FILE]\nlayer0.txt\nlayer1.txt\n"
         "[NODAL_TRAN_MATRIX]\n0 0.5 0.25\n0.1 0 0\n0 0 0\n"
         "[STATUS_BEGIN]\n1\n"
         "[DIRECTED]\n0\n"
         "[OUT_FILE]\nout.txt\n"
         "[MAX_TIME]\n10\n"
         "[MAX_EVENTS]\n1000\n"
         "[SIM_ROUNDS]\n3\n"
         "[INTERVAL_NUM]\n20\n"
         "[INDUCER_LIST]\n2 3\n"
         "[EDGED_TRAN_MATRIX]\n0 1 0\n0 0 0\n0 0 0\n0 0 2\n0 0 0\n0 0 0\n";
}

// The four records are filled through references by read_model_parameters; `out` keeps what it
// printed meanwhile, so a test can check values and echo from one reading.
struct Records {
  Graph graph;
  TransParam trans;
  NodeStatus status;
  SimParam sim;
  std::string out;
};

// For configurations the reader accepts. One that ends the run has to go through run_stage
// instead, as the refusal tests below do.
void read_all(const std::string& content, Records& r) {
  TempFile f(content);
  r.out = capture_stdout([&] { read_model_parameters(f.file(), r.graph, r.trans, r.status, r.sim); });
}

TEST(ParamsRecords, EveryFieldIsFilled) {
  Records r;
  read_all(config(""), r);
  EXPECT_EQ(r.graph.layer_num, 2u);
  EXPECT_EQ(r.trans.layer_num, 2u);
  EXPECT_EQ(r.trans.comp_num, 3u);
  EXPECT_EQ(r.status.comp_num, 3u);
  EXPECT_EQ(r.trans.status_begin, 1u);
  EXPECT_EQ(r.status.status_begin, 1u);
  EXPECT_EQ(r.graph.directed, 0);
  EXPECT_EQ(r.sim.out_file, "out.txt");
  EXPECT_EQ(r.sim.max_time, 10.0);
  EXPECT_EQ(r.sim.max_events, 1000u);
  EXPECT_EQ(r.sim.sim_rounds, 3u);
  EXPECT_EQ(r.sim.interval_num, 20u);
  EXPECT_EQ(r.sim.show_inducer, 0);
  EXPECT_EQ(r.trans.inducer, (std::vector<uint64_t>{2, 3}));
  // Rows count from 1 and row_end is one past the last, so three compartments give 1 to 4. The
  // assertion stops the test before a wrong range is indexed.
  ASSERT_EQ(r.trans.nodal.row_begin(), 1u);
  ASSERT_EQ(r.trans.nodal.row_end(), 4u);
  EXPECT_EQ(r.trans.nodal[1][2], 0.5);
  // Column 4, one past the compartments, holds the sum of the row: 0 + 0.5 + 0.25 = 0.75.
  EXPECT_EQ(r.trans.nodal[1][4], 0.75);
  EXPECT_EQ(r.trans.nodal[2][4], 0.1);
  ASSERT_EQ(r.trans.edged.size(), 2u);
  // The outer index is the layer and counts from 0, while rows and columns count from 1: the 2 in
  // the fourth edged line is layer 1, row 1, column 3.
  EXPECT_EQ(r.trans.edged[0][1][2], 1.0);
  EXPECT_EQ(r.trans.edged[1][1][3], 2.0);
  EXPECT_EQ(r.trans.edged[1][1][4], 2.0);
  // No [SHOW_INDUCER]: the count says so; no [RANDOM_SEED]: nothing at all.
  EXPECT_NE(r.out.find("missing section [SHOW_INDUCER]\n"), std::string::npos);
  EXPECT_EQ(r.out.find("RANDOM_SEED"), std::string::npos);
  EXPECT_FALSE(r.sim.seed_configured);
}

TEST(ParamsRecords, DirectedFlag) {
  // The flag is reduced to 0 or 1: a negative number counts as undirected, and 2 is stored as 1.
  const std::pair<const char*, int> cases[] = {{"0", 0}, {"-1", 0}, {"1", 1}, {"2", 1}};
  for (const auto& [value, directed] : cases) {
    Records r;
    // 7 is no possible result, so a reader that left the field alone would fail in every case,
    // those expecting 0 included.
    r.graph.directed = 7;
    read_all(config(std::string("[DIRECTED]\n") + value + "\n"), r);
    EXPECT_EQ(r.graph.directed, directed) << value;
  }
}

TEST(ParamsRecords, ShowInducerIsOffOnlyForExactlyZero) {
  // The value is compared as text once the blanks around it are gone: 00 and 0 followed by a
  // remark both switch the list on although they begin with a zero. A section holding just a
  // comment line acts like an absent one.
  const std::pair<const char*, int> cases[] = {
      {"[SHOW_INDUCER]\n  0  \n", 0},  {"[SHOW_INDUCER]\n0 # c\n", 1},
      {"[SHOW_INDUCER]\n00\n", 1},     {"[SHOW_INDUCER]\n1\n", 1},
      {"[SHOW_INDUCER]\n-1\n", 1},     {"[SHOW_INDUCER]\nno\n", 1},
      {"[SHOW_INDUCER]\n# none\n", 0}, {"", 0},
  };
  for (const auto& [section, show] : cases) {
    Records r;
    r.sim.show_inducer = 5;
    read_all(config(section), r);
    EXPECT_EQ(r.sim.show_inducer, show) << section;
  }
}

TEST(ParamsRecords, ConfiguredSeed) {
  Records r;
  read_all(config("[RANDOM_SEED]\n12345678901234567890\n"), r);
  EXPECT_TRUE(r.sim.seed_configured);
  // This seed is above the largest signed 64-bit number, 9223372036854775807, so reading it as
  // signed would fail or change it.
  EXPECT_EQ(r.sim.random_seed, 12345678901234567890u);
  // Echoed right after the [SHOW_INDUCER] step, before the inducer list.
  EXPECT_NE(
      r.out.find("missing section [SHOW_INDUCER]\n[RANDOM_SEED]\t\t[12345678901234567890]\n[INDUCER_LIST]\n"),
      std::string::npos);
}

TEST(ParamsRecords, UnconfiguredSeedsDiffer) {
  Records a, b;
  read_all(config(""), a);
  read_all(config(""), b);
  EXPECT_FALSE(a.sim.seed_configured);
  // Neither text names a seed, so each reading has to come up with its own; a constant default
  // would make the two equal.
  EXPECT_NE(a.sim.random_seed, b.sim.random_seed);
}

TEST(ParamsRecords, LargestRunLimitsAreKept) {
  Records r;
  read_all(config("[MAX_EVENTS]\n9223372036854775807\n[SIM_ROUNDS]\n0\n"), r);
  EXPECT_EQ(r.sim.max_events, 9223372036854775807u);
  // Zero rounds is kept as written, neither refused nor raised to 1.
  EXPECT_EQ(r.sim.sim_rounds, 0u);
}

// The run limits take every unsigned 64-bit value, as the formats document
// them; the edge values of each, for each of the three.
TEST(ParamsRecords, RunLimitsTakeTheWholeUnsignedRange) {
  // The echo shows the number that was read, not the text: a plus sign, leading zeros and the sign
  // of -0 are gone from it.
  const struct {
    const char* text;
    uint64_t value;
    const char* echo;
  } accepted[] = {
      {"0", 0, "0"},
      {"-0", 0, "0"},
      {"+7", 7, "7"},
      {"9223372036854775807", 9223372036854775807u, "9223372036854775807"},
      {"9223372036854775808", 9223372036854775808u, "9223372036854775808"},
      {"18446744073709551615", UINT64_MAX, "18446744073709551615"},
      {"000018446744073709551615", UINT64_MAX, "18446744073709551615"},
  };
  // [S] stands for the section under test. A negative number that fits 64 signed bits is echoed
  // and then refused for its sign; one step below that range, or above the unsigned one, it is out
  // of range and gets no echo.
  const struct {
    const char* text;
    std::string message;
  } refused[] = {
      {"-1", "[S]\t\t[-1]\nerror: section[S] value[-1] must not be negative\n"},
      {"-9223372036854775808",
       "[S]\t\t[-9223372036854775808]\nerror: section[S] value[-9223372036854775808] must not be negative\n"},
      {"-9223372036854775809", "error: section[S] value[-9223372036854775809] is out of range\n"},
      {"18446744073709551616", "error: section[S] value[18446744073709551616] is out of range\n"},
      {"1e6", "error: section[S] expects an integer, found [1e6]\n"},
  };
  for (const char* section : {"[MAX_EVENTS]", "[SIM_ROUNDS]", "[INTERVAL_NUM]"}) {
    for (const auto& c : accepted) {
      SCOPED_TRACE(std::string(section) + " " + c.text);
      Records r;
      read_all(config(std::string(section) + "\n" + c.text + "\n"), r);
      const uint64_t got = std::string(section) == "[MAX_EVENTS]"   ? r.sim.max_events
                           : std::string(section) == "[SIM_ROUNDS]" ? r.sim.sim_rounds
                                                                    : r.sim.interval_num;
      EXPECT_EQ(got, c.value);
      EXPECT_NE(r.out.find(std::string(section) + "\t\t[" + c.echo + "]\n"), std::string::npos) << r.out;
    }
    for (const auto& c : refused) {
      SCOPED_TRACE(std::string(section) + " " + c.text);
      TempFile f(config(std::string(section) + "\n" + c.text + "\n"));
      StageRun o = run_stage([&] {
        Records r;
        read_model_parameters(f.file(), r.graph, r.trans, r.status, r.sim);
      });
      EXPECT_TRUE(o.fatal);
      std::string message = c.message;
      // The search restarts at the front after each replacement, which ends because none of the
      // three section names contains [S] itself.
      for (size_t at; (at = message.find("[S]")) != std::string::npos;) message.replace(at, 3, section);
      // Sections read earlier have already printed their echo, so only the end of the output is
      // compared. Without this check a shorter output would wrap the unsigned subtraction below.
      ASSERT_GE(o.out.size(), message.size()) << o.out;
      EXPECT_EQ(o.out.substr(o.out.size() - message.size()), message);
    }
  }
}

// Without an end in time a round still stops at [MAX_EVENTS]; the averaged
// table of several rounds cannot cut an infinite time into intervals.
TEST(ParamsRecords, InfiniteTimeOnlyWithOneRound) {
  for (const char* rounds : {"0", "1"}) {
    Records r;
    read_all(config(std::string("[MAX_TIME]\ninf\n[SIM_ROUNDS]\n") + rounds + "\n"), r);
    EXPECT_TRUE(std::isinf(r.sim.max_time)) << rounds;
  }
  // Two rounds is the smallest number refused; 0 and 1 passed above.
  TempFile f(config("[MAX_TIME]\ninf\n[SIM_ROUNDS]\n2\n"));
  StageRun o = run_stage([&] {
    Records r;
    read_model_parameters(f.file(), r.graph, r.trans, r.status, r.sim);
  });
  EXPECT_TRUE(o.fatal);
  const std::string message =
      "error: section[MAX_TIME] value[inf] must be finite with [SIM_ROUNDS][2]: the averaged table needs "
      "intervals of "
      "finite length\n";
  ASSERT_GE(o.out.size(), message.size()) << o.out;
  EXPECT_EQ(o.out.substr(o.out.size() - message.size()), message);
}

}  // namespace
