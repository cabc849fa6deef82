// The initial status stage: the status file named by the configuration, the
// stream its placement draws from, and the echo of the initial population.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "dazov_nrm.h"
#include "status_test_model.h"
#include "test_support.h"

namespace {

// The folder is a member beside the paths, so it lives as long as the object that hands them out.
// The configuration holds the one section this stage reads.
struct StatusConfig {
  ScratchDir dir;
  std::string status_path, config_path;
  explicit StatusConfig(const std::string& status_text) {
    status_path = dir.write("status.txt", status_text);
    config_path = dir.write("para.txt", "[STATUS_FILE]\n" + status_path + "\n");
  }
};

// read_status_file on the five-node model, where it may end the run.
StageRun read_fatal(const std::string& config_path) {
  FILE* config = fopen(config_path.c_str(), "r");
  StatusModel m = five();
  // run_stage comes back even when the stage ends the run, so the file is closed on both outcomes.
  StageRun run = run_stage([&] { read_status_file(config, m.graph, m.st, 1); });
  fclose(config);
  return run;
}

TEST(StatusFile, EchoesThePathAndTheInitialPopulation) {
  StatusConfig c("0\n1\n0\n2\n0\n");
  StatusModel m = five();
  FILE* config = fopen(c.config_path.c_str(), "r");
  std::string out = capture_stdout([&] { read_status_file(config, m.graph, m.st, 7); });
  fclose(config);
  // One line per node: 0, 1, 0, 2, 0 puts three nodes in compartment 0 and one each in 1 and 2.
  EXPECT_EQ(out, "[STATUS_FILE]\t\t[" + c.status_path + "]\n[initial population]\t[ 3  1  1 ]\n");
}

TEST(StatusFile, CountsAreGrouped) {
  // The -1 stands for the remainder: of 10000 nodes 10 go to compartment 1 and 9990 stay in 0,
  // enough for the echo to need a separator.
  StatusConfig c("-1 10\n");
  StatusModel m(0, 10000, 1, 2);
  FILE* config = fopen(c.config_path.c_str(), "r");
  std::string out = capture_stdout([&] { read_status_file(config, m.graph, m.st, 7); });
  fclose(config);
  EXPECT_NE(out.find("[initial population]\t[ 9,990  10 ]\n"), std::string::npos) << out;
}

// The placement takes the placement stream of the run seed.
TEST(StatusFile, PlacementUsesThePlacementStreamOfTheSeed) {
  StatusConfig c("-1 20 20\n");
  StatusModel a(0, 60, 0, 3), b(0, 60, 0, 3);
  FILE* config = fopen(c.config_path.c_str(), "r");
  capture_stdout([&] { read_status_file(config, a.graph, a.st, 99); });
  fclose(config);
  parse(b, "-1 20 20\n", 99);
  // The statuses are compared node by node. The counts, 20 in each compartment, would agree
  // whatever stream was used.
  EXPECT_EQ(a.statuses(), b.statuses());
}

TEST(StatusFile, FailuresEndTheRun) {
  {
    ScratchDir dir;
    // The path is named but never written. Its echo comes before the attempt to open it, so it is
    // printed in spite of the failure.
    const std::string absent = dir.dir() + "/absent.txt";
    StageRun o = read_fatal(dir.write("para.txt", "[STATUS_FILE]\n" + absent + "\n"));
    EXPECT_TRUE(o.fatal);
    EXPECT_EQ(o.out, "[STATUS_FILE]\t\t[" + absent + "]\nRead file[" + absent +
                         "] error\nreason: No such file or directory\n");
  }
  {
    // The unreadable fifth line belongs to node 4, as nodes count from 0.
    StatusConfig c("0\n1\n0\n2\nz\n");
    StageRun o = read_fatal(c.config_path);
    EXPECT_TRUE(o.fatal);
    EXPECT_EQ(o.out,
              "[STATUS_FILE]\t\t[" + c.status_path +
                  "]\nfatal error, missing initial status for node [4] and all above\ninitial status failed\n");
  }
}

}  // namespace
