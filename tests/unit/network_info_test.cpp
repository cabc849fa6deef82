// The network description: the [NETWORK_INFO] form, the scan of the edge
// files, and the refusal of ranges that later stages could not index.
#include <gtest/gtest.h>

#include "dazov_nrm.h"
#include "network_test_helpers.h"
#include "test_support.h"

namespace {

struct Network {
  ScratchDir dir;
  std::vector<std::string> paths;
  std::string config_path;

  // Writes the edge files and a configuration naming them, with `info`
  // (a whole [NETWORK_INFO] section, or nothing) before [DATA_FILE].
  Network(const std::vector<std::string>& edge_files, const std::string& info) {
    std::string config = info + "[DATA_FILE]\n# the layers\n";
    for (size_t i = 0; i < edge_files.size(); ++i) {
      paths.push_back(dir.write("layer" + std::to_string(i) + ".txt", edge_files[i]));
      config += paths.back() + "\n";
    }
    config_path = dir.write("para.txt", config);
  }
  // Names edge files that do not exist.
  explicit Network(const std::string& info, size_t layers) {
    std::string config = info + "[DATA_FILE]\n";
    for (size_t i = 0; i < layers; ++i) {
      paths.push_back(dir.dir() + "/absent" + std::to_string(i) + ".txt");
      config += paths.back() + "\n";
    }
    config_path = dir.write("para.txt", config);
  }

  // Runs read_network_info in this process; the description must succeed.
  std::string read(Graph& graph) const {
    FILE* config = fopen(config_path.c_str(), "r");
    graph.layer_num = paths.size();
    std::string out = capture_stdout([&] { read_network_info(config, graph); });
    fclose(config);
    return out;
  }
  // Runs it in a child, for the cases that end the run.
  Outcome read_fatal() const {
    return run_in_child([&] {
      Graph graph;
      FILE* config = fopen(config_path.c_str(), "r");
      graph.layer_num = paths.size();
      read_network_info(config, graph);
    });
  }
};

void expect_range(const Graph& g, uint32_t begin, uint32_t end, uint32_t num) {
  EXPECT_EQ(g.node_begin, begin);
  EXPECT_EQ(g.node_end, end);
  EXPECT_EQ(g.node_num, num);
}

TEST(NetworkInfo, SectionIsUsedWithoutOpeningEdgeFiles) {
  Network net("[NETWORK_INFO]\n# weighted?\n0\n\n# range\n1 7\n# counts\n3\n4\n# ignored\n99\n", 2);
  Graph g;
  EXPECT_EQ(net.read(g), " layer[0], [3 ]edges\n layer[1], [4 ]edges\n");
  expect_range(g, 1, 8, 7);
  EXPECT_EQ(g.weighted, 0u);
  EXPECT_EQ(g.edge_num, (std::vector<uint64_t>{3, 4}));
}

TEST(NetworkInfo, LargeCountsAreGrouped) {
  Network net("[NETWORK_INFO]\n2\n0 4294967294\n25000000\n", 1);
  Graph g;
  EXPECT_EQ(net.read(g), " layer[0], [25,000,000 ]edges\n");
  EXPECT_EQ(g.weighted, 2u);  // any non-zero flag means weighted
  expect_range(g, 0, 4294967295u, 4294967295u);

  // Counts of 2^63 and more keep their value in the echo.
  Network huge("[NETWORK_INFO]\n0\n1 3\n9223372036854775808\n18446744073709551615\n", 2);
  EXPECT_EQ(huge.read(g), " layer[0], [9,223,372,036,854,775,808 ]edges\n layer[1], [18,446,744,073,709,551,615 ]edges\n");
}

TEST(NetworkInfo, IncompleteOrMissingSectionFallsBackToTheScan) {
  const std::string edges = "1 2\n";
  {
    Network net({edges, edges}, "[NETWORK_INFO]\n0\n1 2\n1\n");  // layer_num + 1 data lines
    Graph g;
    EXPECT_EQ(net.read(g), "Analysis network info automaticly\nlayer 0 edges\t\t[ 1 ]\nlayer 1 edges\t\t[ 1 ]\n");
  }
  {
    Network net({edges}, "");
    Graph g;
    EXPECT_EQ(net.read(g), "missing section [NETWORK_INFO]\nAnalysis network info automaticly\n"
                           "layer 0 edges\t\t[ 1 ]\n");
  }
}

TEST(NetworkScan, TwoLayersWithCommentBlocksAndDifferentRanges) {
  Network net({"# first layer\n\n   # indented comment\n\n3 7\n5 4\n7 3\n", "#only one\n1 4\r\n2 3\r\n"}, "");
  Graph g;
  std::string out = net.read(g);
  EXPECT_NE(out.find("layer 0 edges\t\t[ 3 ]\nlayer 1 edges\t\t[ 2 ]\n"), std::string::npos) << out;
  expect_range(g, 1, 8, 7);
  EXPECT_EQ(g.edge_num, (std::vector<uint64_t>{3, 2}));
  EXPECT_EQ(g.weighted, 0u);
}

TEST(NetworkScan, RangeCases) {
  struct Case {
    std::vector<std::string> files;
    uint32_t begin, end, num;
  };
  const Case cases[] = {
      {{"5 9\n9 5\n"}, 5, 10, 5},
      // The smallest id starts at 2^31 - 1, so it never goes above it.
      {{"3000000000 3000000005\n"}, 2147483647, 3000000006u, 852516359},
      {{"4294967294 4294967293\n"}, 2147483647, 4294967295u, 2147483648u},
      {{"0 0\n"}, 0, 1, 1},
  };
  for (const Case& c : cases) {
    Network net(c.files, "");
    Graph g;
    net.read(g);
    expect_range(g, c.begin, c.end, c.num);
  }
}

TEST(NetworkScan, WeightedFlagIsTheLastLayersColumnKind) {
  struct Case {
    std::vector<std::string> files;
    uint32_t weighted;
  };
  const Case cases[] = {{{"1 2\n", "1 2\n"}, 0}, {{"1 2\n", "1 2 0.5\n"}, 1}, {{"1 2 0.5\n", "1 2\n"}, 0}};
  for (const Case& c : cases) {
    Network net(c.files, "");
    Graph g;
    net.read(g);
    EXPECT_EQ(g.weighted, c.weighted);
  }
}

TEST(NetworkScan, CountEndsAtTheFirstIncompleteEdge) {
  struct Case {
    std::string file;
    uint64_t count;
    std::string notice;  // the line naming the token that ended the count; {path} is the file
  };
  const std::string stops = "edge scan of file[{path}] stops at ";
  const std::string used = ", which is not a number; the edges before it are used\n";
  const Case cases[] = {
      {"1 2\n3 4\n# late comment\n5 6\n", 2, stops + "line[3] token[#]" + used},
      // Lines are those of the whole file, comment block included.
      {"# two\n\n# comments\n1 2\n3 4 x 6\n", 2, stops + "line[5] token[x]" + used},
      {"1 2 0.5\n3 4 x\n5 6 1\n", 1, stops + "line[2] token[x]" + used},
      // The end of the file ends the count without a word.
      {"1 2\n3 4\n5\n", 2, ""},
      {"1 2 0.5\n3 4 1e-3\n5 6 inf\n7 8", 3, ""},
      {"1 2\n3 4 5 6 7\n", 3, ""},  // a stream of numbers, not of lines
  };
  for (const Case& c : cases) {
    Network net({c.file}, "");
    Graph g;
    const std::string out = net.read(g);
    EXPECT_EQ(g.edge_num[0], c.count) << c.file;
    std::string notice = c.notice;
    if (!notice.empty()) notice.replace(notice.find("{path}"), 6, net.paths[0]);
    EXPECT_EQ(out, "missing section [NETWORK_INFO]\nAnalysis network info automaticly\n" + notice + "layer 0 edges\t\t[ " +
                       std::to_string(c.count) + " ]\n")
        << c.file;
  }
}

struct FatalCase {
  std::vector<std::string> files;  // empty: edge files that do not exist
  std::string info;
  std::string expected_tail;        // the end of the output; {path} is the first file
};

void expect_fatal_cases(const std::vector<FatalCase>& cases) {
  for (const FatalCase& c : cases) {
    std::unique_ptr<Network> net = c.files.empty() ? std::make_unique<Network>(c.info, 1)
                                                   : std::make_unique<Network>(c.files, c.info);
    std::string expected = c.expected_tail;
    const size_t at = expected.find("{path}");
    if (at != std::string::npos) expected.replace(at, 6, net->paths[0]);
    Outcome o = net->read_fatal();
    EXPECT_EQ(o.status, 255) << c.info << c.expected_tail;
    ASSERT_GE(o.out.size(), expected.size()) << o.out;
    EXPECT_EQ(o.out.substr(o.out.size() - expected.size()), expected) << "whole output:\n" << o.out;
  }
}

TEST(NetworkScan, FatalCases) {
  expect_fatal_cases({
      {{"# nothing but comments\n#\n"}, "", "wrong column number[0] in file[{path}]\n"},
      {{""}, "", "wrong column number[0] in file[{path}]\n"},
      {{"1\n2\n"}, "", "wrong column number[1] in file[{path}]\n"},
      {{"1 2 3 4\n"}, "", "wrong column number[4] in file[{path}]\n"},
      {{}, "", "read layer[0] network file[{path}] error\nreason: No such file or directory\n"},
      // An over-long line ends the comment skipping, "#" or not, and its
      // kept characters give the columns.
      {{"#" + std::string(20000, 'x') + "\n1 2\n"}, "", "wrong column number[1] in file[{path}]\n"},
  });
}

TEST(NetworkScan, IdLimits) {
  expect_fatal_cases({
      // The first end is tested first.
      {{"1 2\n5000000000 4294967296\n"}, "", "[ 5,000,000,000 ] exceed max [ 4,294,967,295 ], exit.\n"},
      {{"1 4294967296\n"}, "", "[ 4,294,967,296 ] exceed max [ 4,294,967,295 ], exit.\n"},
      {{"1 2\n3 -4\n"}, "", "negative node id [-4] in layer[0] edge[1] of file[{path}], exit.\n"},
      {{"1 4294967295\n"}, "",
       "layer 0 edges\t\t[ 1 ]\nnode range end [ 4,294,967,296 ] exceed max [ 4,294,967,295 ], exit.\n"},
      {{"a b\n"}, "", "layer 0 edges\t\t[ 0 ]\nno edge found in the edge files, the node range is unknown, exit.\n"},
  });
}

TEST(NetworkInfo, FatalCases) {
  expect_fatal_cases({
      {{}, "[NETWORK_INFO]\n0\n1 5000000000\n3\n", "[ 5,000,000,000 ] exceed max [ 4,294,967,295 ], exit.\n"},
      {{}, "[NETWORK_INFO]\n0\n0 4294967295\n3\n",
       "node range end [ 4,294,967,296 ] exceed max [ 4,294,967,295 ], exit.\n"},
      {{}, "[NETWORK_INFO]\n0\n9 3\n3\n",
       "wrong node range in section[NETWORK_INFO]: largest id [3] below smallest id [9], exit.\n"},
      {{}, "[NETWORK_INFO]\n0\n-1 3\n3\n",
       "wrong node range in section[NETWORK_INFO]: smallest id [-1] is negative, exit.\n"},
      {{}, "[NETWORK_INFO]\nyes\n1 3\n3\n",
       "section[NETWORK_INFO] line[1] [yes] error, should be the weighted flag, exit.\n"},
      {{}, "[NETWORK_INFO]\n0\n1\n3\n",
       "section[NETWORK_INFO] line[2] [1] error, should be the smallest and the largest node id, exit.\n"},
      {{}, "[NETWORK_INFO]\n0\nfrom 1 to 3\n3\n",
       "section[NETWORK_INFO] line[2] [from 1 to 3] error, should be the smallest and the largest node id, "
       "exit.\n"},
      {{}, "[NETWORK_INFO]\n0\n1 3\nmany\n",
       "section[NETWORK_INFO] line[3] [many] error, should be the edge number of layer[0], exit.\n"},
      {{}, "[NETWORK_INFO]\n0\n1 3\n-5\n",
       "section[NETWORK_INFO] line[3] [-5] error, should be the edge number of layer[0], exit.\n"},
      // A number fills its field: none of these is taken for its leading digits.
      {{}, "[NETWORK_INFO]\n0\n1 3\n1e6\n",
       "section[NETWORK_INFO] line[3] [1e6] error, should be the edge number of layer[0], exit.\n"},
      {{}, "[NETWORK_INFO]\n0x1\n1 3\n3\n",
       "section[NETWORK_INFO] line[1] [0x1] error, should be the weighted flag, exit.\n"},
      {{}, "[NETWORK_INFO]\n0\n1 3.5\n3\n",
       "section[NETWORK_INFO] line[2] [1 3.5] error, should be the smallest and the largest node id, exit.\n"},
  });
}

}  // namespace
