// [INFECTIOUSNESS] and [NODE_FILE]: what they fill, how they are echoed,
// and the refused inputs with the line and the reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dazov_nrm.h"
#include "para.h"
#include "test_support.h"

namespace {

// Two layers, three compartments from id 1; `extra` comes first, so that
// its sections take precedence, and `inducers` is the [INDUCER_LIST]
// section (or nothing).
std::string config(const std::string& extra, const std::string& inducers = "[INDUCER_LIST]\n2 3\n") {
  // The edge-based rows form two blocks of three: layer 0 has rate 1 in row 1, column 2, and layer
  // 1 has rate 2 in row 1, column 3. An empty `inducers` drops that section altogether.
  return extra +
         "[DATA_FILE]\nlayer0.txt\nlayer1.txt\n"
         "[NODAL_TRAN_MATRIX]\n0 0.5 0.25\n0.1 0 0\n0 0 0\n"
         "[STATUS_BEGIN]\n1\n[DIRECTED]\n0\n[OUT_FILE]\nout.txt\n[MAX_TIME]\n10\n"
         "[MAX_EVENTS]\n1000\n[SIM_ROUNDS]\n3\n[INTERVAL_NUM]\n20\n" +
         inducers + "[EDGED_TRAN_MATRIX]\n0 1 0\n0 0 0\n0 0 0\n0 0 2\n0 0 0\n0 0 0\n";
}

struct Records {
  Graph graph;
  TransParam trans;
  NodeStatus status;
  SimParam sim;
};

// Runs the whole parameter reader on a temporary file. The records are passed by reference, so a
// test can look at them after the run.
StageRun read_params(const std::string& content, Records& r) {
  TempFile f(content);
  return run_stage([&] { read_model_parameters(f.file(), r.graph, r.trans, r.status, r.sim); });
}

TEST(Infectiousness, AbsentLeavesTheInducerListAloneAndPrintsNothing) {
  Records r;
  const StageRun o = read_params(config(""), r);
  ASSERT_FALSE(o.fatal) << o.out;
  EXPECT_TRUE(r.trans.infectiousness.empty());
  // One id per layer, in layer order: compartment 2 for layer 0 and compartment 3 for layer 1.
  EXPECT_EQ(r.trans.inducer, (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(o.out.find("INFECTIOUSNESS"), std::string::npos) << o.out;
}

// The weights are stored flat, layer after layer, so the weight of a compartment is at layer * 3 +
// column: 0.4 is entry 2 and 0.1 is entry 5. The comment and the blank line between the rows take
// no place.
TEST(Infectiousness, RowsPerLayerEchoedAfterTheEdgeBasedMatrices) {
  Records r;
  const StageRun o = read_params(config("[INFECTIOUSNESS]\n# per layer\n0 1 0.4\n\n0 0 1e-1\n"), r);
  ASSERT_FALSE(o.fatal) << o.out;
  EXPECT_EQ(r.trans.infectiousness, (std::vector<double>{0, 1, 0.4, 0, 0, 0.1}));
  // The tail of the edge-based matrices is part of the expected text, which pins the order of the
  // sections. The note appears because this configuration still has its [INDUCER_LIST].
  const std::string echo =
      "[EDGED_TRAN_MATRIX]\n0\t1\t0\t\n0\t0\t0\t\n0\t0\t0\t\n\n0\t0\t2\t\n0\t0\t0\t\n0\t0\t0\t\n\n"
      "[INFECTIOUSNESS]\n0\t1\t0.4\t\n0\t0\t0.1\t\n"
      "note: [INFECTIOUSNESS] is given, so [INDUCER_LIST] is not used\n";
  EXPECT_NE(o.out.find(echo), std::string::npos) << o.out;
}

TEST(Infectiousness, InducerListMayBeLeftOut) {
  Records r;
  const StageRun o = read_params(config("[INFECTIOUSNESS]\n0 1 0.4\n0.5 0 0.5\n", ""), r);
  ASSERT_FALSE(o.fatal) << o.out;
  EXPECT_EQ(o.out.find("INDUCER_LIST"), std::string::npos) << o.out;
  // The list is filled from the weights. In layer 0 the first weight above zero is at compartment
  // 2; in layer 1 compartments 1 and 3 both weigh 0.5, and the first of them is taken.
  EXPECT_EQ(r.trans.inducer, (std::vector<uint64_t>{2, 1}));
  // Without either the list is still required.
  Records none;
  EXPECT_TRUE(read_params(config("", ""), none).fatal);
}

// Lines are counted without comments, so the nan after "# c" is on line[2], and columns start at
// 1. A bad weight is quoted as it was written: 1e999 stays 1e999 in the message.
TEST(Infectiousness, RefusedBeforeTheNetworkWithLineAndReason) {
  struct Case {
    const char* body;
    const char* message;
  };
  const Case cases[] = {
      {"0 1\n0 0 1\n",
       "error: section[INFECTIOUSNESS] line[1] holds [2] weights, expected [3]: one per compartment\n"},
      {"0 1 0\n0 0 1 0\n",
       "error: section[INFECTIOUSNESS] line[2] holds [4] weights, expected [3]: one per compartment\n"},
      {"0 -0.5 0\n0 0 1\n",
       "error: section[INFECTIOUSNESS] line[1] column[2] weight[-0.5] is negative or not finite\n"},
      {"0 1 0\n# c\nnan 0 1\n",
       "error: section[INFECTIOUSNESS] line[2] column[1] weight[nan] is negative or not finite\n"},
      {"0 1 0\n0 0 inf\n",
       "error: section[INFECTIOUSNESS] line[2] column[3] weight[inf] is negative or not finite\n"},
      {"0 1 0\n0 0 1e999\n",
       "error: section[INFECTIOUSNESS] line[2] column[3] weight[1e999] is negative or not finite\n"},
      {"0 1 0\n0 0 1x\n", "error: section[INFECTIOUSNESS] line[2] column[3] expects a weight, found [1x]\n"},
      {"0 1 0\n",
       "error: section[INFECTIOUSNESS] holds [1] lines, expected [2]: one per layer of [DATA_FILE]\n"},
      {"", "error: section[INFECTIOUSNESS] holds [0] lines, expected [2]: one per layer of [DATA_FILE]\n"},
      {"0 1 0\n0 0 1\n1 1 1\n",
       "error: section[INFECTIOUSNESS] line[3] is one line too many: [DATA_FILE] has [2] layers, one line "
       "each\n"},
  };
  for (const Case& c : cases) {
    Records r;
    const StageRun o = read_params(config(std::string("[INFECTIOUSNESS]\n") + c.body), r);
    EXPECT_TRUE(o.fatal) << c.body;
    const std::string message = c.message;
    // Without this check the subtraction below would wrap around on a short output and substr
    // would throw. Comparing the end of the output also shows that nothing is printed after the
    // message.
    ASSERT_GE(o.out.size(), message.size()) << c.body << o.out;
    EXPECT_EQ(o.out.substr(o.out.size() - message.size()), message) << c.body;
    // Refused before anything of the rates is echoed.
    EXPECT_EQ(o.out.find("[NODAL_TRAN_MATRIX]"), std::string::npos) << c.body;
  }
}

// A graph of nodes 2 .. 6.
Graph five_nodes() {
  // node_end is one past the last node, so 7 - 2 gives the 5 nodes. No edges are set up; the tests
  // here need only the range.
  Graph g;
  g.node_begin = 2;
  g.node_end = 7;
  g.node_num = 5;
  return g;
}

// The configuration names a second file, and both must exist while the reader runs, hence the two
// locals. The path is then replaced by its bare name wherever it occurs, so that the expected
// texts can be constant.
StageRun read_nodes(const std::string& node_file, TransParam& trans) {
  ScratchDir dir;
  const std::string path = dir.write("nodes.txt", node_file);
  TempFile config("[NODE_FILE]\n" + path + "\n");
  const Graph g = five_nodes();
  StageRun o = run_stage([&] { read_node_factors(config.file(), g, trans); });
  // The path differs from run to run.
  for (size_t at; (at = o.out.find(path)) != std::string::npos;) o.out.replace(at, path.size(), "nodes.txt");
  return o;
}

// Both vectors are indexed by node id and reach up to node_end, so they have 7 entries, with ones
// in the unused places 0 and 1. Node 6 gets 0 and 10, node 2 gets 1.5 and 0, and nodes 4 and 5
// keep 1. The lines may come in any order, with tabs or spaces between the fields.
TEST(NodeFile, ListedNodesTakeTheirFactorsTheOthersOne) {
  TransParam trans;
  const StageRun o = read_nodes("# node s f\n\n3 0.5 2\n  6\t0 1e1\n# later comment\n2 1.5 0\n", trans);
  ASSERT_FALSE(o.fatal) << o.out;
  EXPECT_EQ(trans.susceptibility, (std::vector<double>{1, 1, 1.5, 0.5, 1, 1, 0}));
  EXPECT_EQ(trans.infectivity, (std::vector<double>{1, 1, 0, 2, 1, 1, 10}));
  EXPECT_EQ(o.out, "[NODE_FILE]\t\t[nodes.txt]\n[node factors]\t\t[3] nodes listed\n");
}

// Without the section both vectors stay empty instead of being filled with ones, so whoever
// indexes them by node has to check for that first.
TEST(NodeFile, AbsentTakesNoMemory) {
  TransParam trans;
  TempFile config("[STATUS_BEGIN]\n0\n");
  const Graph g = five_nodes();
  const StageRun o = run_stage([&] { read_node_factors(config.file(), g, trans); });
  EXPECT_FALSE(o.fatal);
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(trans.susceptibility.empty());
  EXPECT_TRUE(trans.infectivity.empty());
}

TEST(NodeFile, RefusedWithTheLine) {
  struct Case {
    const char* file;
    const char* message;
  };
  const Case cases[] = {
      {"2 1 1\n7 1 1\n", "line[2] node[7] is outside the node range [2 - 6]\n"},
      {"1 1 1\n", "line[1] node[1] is outside the node range [2 - 6]\n"},
      {"99999999999999999999 1 1\n",
       "line[1] expects NODE SUSCEPTIBILITY INFECTIVITY, found [99999999999999999999 1 1]\n"},
      {"-3 1 1\n", "line[1] expects NODE SUSCEPTIBILITY INFECTIVITY, found [-3 1 1]\n"},
      {"# c\n3 1 1\n4 1 1\n3 2 2\n", "line[4] node[3] is listed twice\n"},
      {"3 -1 1\n", "line[1] susceptibility[-1] of node[3] is negative or not finite\n"},
      {"3 1 nan\n", "line[1] infectivity[nan] of node[3] is negative or not finite\n"},
      {"3 inf 1\n", "line[1] susceptibility[inf] of node[3] is negative or not finite\n"},
      {"3 1\n", "line[1] expects NODE SUSCEPTIBILITY INFECTIVITY, found [3 1]\n"},
      {"\n3 1 1 1\n", "line[2] expects NODE SUSCEPTIBILITY INFECTIVITY, found [3 1 1 1]\n"},
      {"3 one 1\n", "line[1] expects NODE SUSCEPTIBILITY INFECTIVITY, found [3 one 1]\n"},
      {"3.0 1 1\n", "line[1] expects NODE SUSCEPTIBILITY INFECTIVITY, found [3.0 1 1]\n"},
  };
  for (const Case& c : cases) {
    TransParam trans;
    const StageRun o = read_nodes(c.file, trans);
    EXPECT_TRUE(o.fatal) << c.file;
    // The part common to all cases is added here, so the table holds only what differs.
    const std::string message = std::string("error: [NODE_FILE] file[nodes.txt] ") + c.message;
    ASSERT_GE(o.out.size(), message.size()) << c.file << o.out;
    EXPECT_EQ(o.out.substr(o.out.size() - message.size()), message) << c.file;
  }
}

}  // namespace
