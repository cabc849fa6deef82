// [DURATION] and the schedule's duration action: what they fill, the echo,
// and the refused lines with the line and the reason, before the network.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dazov_nrm.h"
#include "para.h"
#include "test_support.h"

namespace {

// Two layers, three compartments from id 1; compartment 3 has an empty
// nodal row.
std::string config(const std::string& extra) {
  // Since [STATUS_BEGIN] is 1, row i of [NODAL_TRAN_MATRIX] belongs to compartment i: 1 goes to 2
  // at 0.5 and to 3 at 0.25, 2 goes back to 1 at 0.1, and 3 goes nowhere. The refusals below
  // depend on these numbers.
  return extra +
         "[DATA_FILE]\nlayer0.txt\nlayer1.txt\n"
         "[NODAL_TRAN_MATRIX]\n0 0.5 0.25\n0.1 0 0\n0 0 0\n"
         "[STATUS_BEGIN]\n1\n[DIRECTED]\n0\n[OUT_FILE]\nout.txt\n[MAX_TIME]\n10\n"
         "[MAX_EVENTS]\n1000\n[SIM_ROUNDS]\n3\n[INTERVAL_NUM]\n20\n[INDUCER_LIST]\n2 3\n"
         "[EDGED_TRAN_MATRIX]\n0 1 0\n0 0 0\n0 0 0\n0 0 2\n0 0 0\n0 0 0\n";
}

// What read_model_parameters fills. Each test or case makes a fresh one, so nothing carries over
// from an earlier read.
struct Records {
  Graph graph;
  TransParam trans;
  NodeStatus status;
  SimParam sim;
};

// The temporary file has to outlive the run, so it is a local here. The records come back through
// `r`, and the result holds the printed text and whether the run ended fatally.
StageRun read_params(const std::string& content, Records& r) {
  TempFile f(content);
  return run_stage([&] { read_model_parameters(f.file(), r.graph, r.trans, r.status, r.sim); });
}

TEST(DurationSection, LawsPerCompartmentAndTheirEcho) {
  Records r;
  const StageRun o = read_params(config("[DURATION]\n# the periods\n1 gamma 4 0.75\n2 fixed 2.5\n"), r);
  ASSERT_FALSE(o.fatal) << o.out;
  // One entry per compartment although only two lines were given. Entry 0 is compartment 1, and
  // the indexing below needs all three.
  ASSERT_EQ(r.trans.duration.size(), 3u);
  EXPECT_EQ(r.trans.duration[0].form, DurationForm::gamma);
  EXPECT_EQ(r.trans.duration[0].a, 4);
  EXPECT_EQ(r.trans.duration[0].b, 0.75);
  EXPECT_EQ(r.trans.duration[1].form, DurationForm::fixed);
  // Compartment 3 has no line of its own and falls back to exponential.
  EXPECT_EQ(r.trans.duration[2].form, DurationForm::exponential);
  // The gamma mean is shape times scale, 4 * 0.75 = 3, and its deviation is sqrt(4) * 0.75 = 1.5.
  // A fixed period has deviation 0.
  EXPECT_NE(o.out.find("[DURATION]\n  compartment[1] gamma 4 0.75 (mean 3, sd 1.5)\n"
                       "  compartment[2] fixed 2.5 (mean 2.5, sd 0)\n"),
            std::string::npos)
      << o.out;
}

// Absent, or exponential only: the model as it always was, and no echo.
TEST(DurationSection, AbsentOrExponentialOnlyLeavesTheModelAlone) {
  // Compartment 3 may be named here in spite of its empty nodal row, because the law is
  // exponential; with a fixed law the same row is refused below.
  for (const char* extra : {"", "[DURATION]\n1 exponential\n3 exponential\n"}) {
    Records r;
    const StageRun o = read_params(config(extra), r);
    ASSERT_FALSE(o.fatal) << o.out;
    EXPECT_TRUE(r.trans.duration.empty());
    EXPECT_EQ(o.out.find("DURATION"), std::string::npos) << o.out;
  }
}

struct Refusal {
  const char* body;
  const char* message;
};

// `prefix` goes ahead of the tested section, for sections that need another one to be present. The
// message may be a fragment, as it is searched for anywhere in the output.
void expect_refusals(const std::string& section, const std::vector<Refusal>& cases,
                     const std::string& prefix = "") {
  for (const Refusal& c : cases) {
    Records r;
    const StageRun o = read_params(config(prefix + section + c.body), r);
    EXPECT_TRUE(o.fatal) << c.body;
    EXPECT_NE(o.out.find(c.message), std::string::npos) << c.body << "\n" << o.out;
  }
}

// Line numbers count the data lines of the section only: in "1 fixed 2", "# c", "4 fixed 1" the
// last is line[2]. The value 1e999 overflows to infinity while being read, so it is reported as
// D[inf]. Row 3 of the nodal matrix adds up to 0, which is why a fixed law for compartment 3 has
// nowhere to send its nodes.
TEST(DurationSection, RefusedWithLineAndReason) {
  expect_refusals(
      "[DURATION]\n",
      {
          {"1 gamma 2\n", "error: section[DURATION] line[1] [1 gamma 2]: gamma takes 2 parameters, found 1\n"},
          {"1 fixed 1 2\n", "line[1] [1 fixed 1 2]: fixed takes 1 parameter, found 2\n"},
          {"1 exponential 2\n", "exponential takes 0 parameters, found 1\n"},
          {"1 erlang 2 1\n", "unknown distribution[erlang], expected gamma SHAPE SCALE, lognormal MU SIGMA"},
          {"1\n", "line[1] [1]: expects DISTRIBUTION PARAMETERS"},
          {"1 fixed 2\n# c\n4 fixed 1\n",
           "line[2] [4 fixed 1]: compartment[4] is not a compartment id in [1, 3]"},
          {"S gamma 2 1\n", "compartment[S] is not a compartment id in [1, 3]"},
          {"1 fixed 2\n1 gamma 2 1\n",
           "line[2] [1 gamma 2 1]: compartment[1] has a duration on line[1] already"},
          {"1 gamma 0 1\n", "SHAPE[0] is not positive"},
          {"1 weibull 2 -1\n", "SCALE[-1] is not positive"},
          {"1 lognormal 1 nan\n", "SIGMA[nan] is not finite"},
          {"1 uniform 3 2\n", "HIGH[2] is not above LOW[3]"},
          {"1 fixed 1e999\n", "D[inf] is not finite"},
          {"1 fixed 2x\n", "parameter[2x] is not a number"},
          {"3 fixed 2\n",
           "line[1] [3 fixed 2]: compartment[3] has a duration, so its row of [NODAL_TRAN_MATRIX] gives the "
           "split "
           "at its end: it needs a positive total"},
      });
}

// The two nodal actions are judged in sequence: after the first the split of compartment 1 is 0 +
// 0.25, still positive, and only the second brings it to 0, so line[2] is the one refused.
TEST(DurationSchedule, ActionsRefusedWithLineAndReason) {
  const std::string durations = "[DURATION]\n1 gamma 4 0.75\n";
  expect_refusals("[SCHEDULE]\n",
                  {
                      {"2 duration 2 fixed 1\n",
                       "line[1] [2 duration 2 fixed 1]: compartment[2] has no duration in [DURATION]"},
                      {"2 duration 1 exponential\n", "a duration action takes a law other than exponential"},
                      {"2 duration 1 gamma 1\n", "gamma takes 2 parameters, found 1"},
                      {"2 duration 1 fixed -1\n", "D[-1] is not positive"},
                      {"2 duration 1\n", "expects TIME duration COMPARTMENT DISTRIBUTION PARAMETERS"},
                      {"2 duration 7 fixed 1\n",
                       "line[1] [2 duration 7 fixed 1]: compartment[7] is not a compartment id in [1, 3]"},
                      // The split of compartment 1 is 0.5 to 2 and 0.25 to 3.
                      {"1 nodal 1 2 0\n2 nodal 1 3 0\n",
                       "line[2]: compartment[1] has a duration, and its nodal row, the split at the end of a "
                       "sojourn, would have no positive total"},
                  },
                  durations);
}

// Setting the rate from 1 to 2 to zero is accepted because 0.25 to compartment 3 remains. MU may
// be negative, unlike the parameters that must be positive.
TEST(DurationSchedule, ActionsAcceptedAndEchoed) {
  Records r;
  const StageRun o = read_params(
      config("[DURATION]\n1 gamma 4 0.75\n[SCHEDULE]\n1 nodal 1 2 0\n2 duration 1 lognormal -1 0.5\n"), r);
  ASSERT_FALSE(o.fatal) << o.out;
  ASSERT_EQ(r.sim.schedule.size(), 2u);
  EXPECT_EQ(r.sim.schedule[1].kind, ActionKind::duration);
  // The action keeps the compartment id as written, not an index counted from 0.
  EXPECT_EQ(r.sim.schedule[1].from, 1u);
  EXPECT_EQ(r.sim.schedule[1].sojourn.form, DurationForm::lognormal);
  EXPECT_EQ(r.sim.schedule[1].sojourn.a, -1);
  EXPECT_NE(o.out.find("  [2] duration of compartment[1] becomes [lognormal -1 0.5] for the nodes entering it "
                       "afterwards\n"),
            std::string::npos)
      << o.out;
}

}  // namespace
