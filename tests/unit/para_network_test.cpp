// The network scan: the node range, the weighted flag and the edge count of
// every layer from the edge files, and the refusal of ranges that later
// stages could not index.
#include <gtest/gtest.h>

#include "dazov_nrm.h"
#include "network_test_helpers.h"
#include "test_support.h"

namespace {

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
    EXPECT_EQ(out, "missing section [NETWORK_INFO]\nAnalysis network info automaticly\n" + notice +
                       "layer 0 edges\t\t[ " + std::to_string(c.count) + " ]\n")
        << c.file;
  }
}

TEST(NetworkScan, ProgressLineEveryFiveMillionEdges) {
  std::string lines;
  lines.reserve(5000001 * 4);
  for (int i = 0; i < 5000000; ++i) lines += "1 2\n";
  Network net({lines, lines + "3 4\n"}, "");
  Graph g;
  std::string out = net.read(g);
  // Exactly 5,000,000 edges print no progress line; the 5,000,001st edge
  // of the second layer prints one.
  const std::string progress = " ], [ 5,000,000 ] edges detected\n";
  const size_t first = out.find(progress);
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find(progress, first + 1), std::string::npos) << out;
  EXPECT_LT(out.find("layer 0 edges\t\t[ 5,000,000 ]\n"), first);
  EXPECT_NE(out.find("layer 1 edges\t\t[ 5,000,001 ]\n"), std::string::npos);
  EXPECT_EQ(out.substr(out.rfind('\n', first) + 1, 2), "[ ");
}

TEST(NetworkScan, FatalCases) {
  expect_network_fatal_cases({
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
  expect_network_fatal_cases({
      // The first end is tested first.
      {{"1 2\n5000000000 4294967296\n"}, "", "[ 5,000,000,000 ] exceed max [ 4,294,967,295 ], exit.\n"},
      {{"1 4294967296\n"}, "", "[ 4,294,967,296 ] exceed max [ 4,294,967,295 ], exit.\n"},
      // The reader holds an id beyond 64 bits saturated: it is never shown as
      // the value it is not.
      {{"1 18446744073709551617\n"},
       "",
       "[ 9,223,372,036,854,775,807 or more ] exceed max [ 4,294,967,295 ], exit.\n"},
      {{"1 2\n3 -4\n"}, "", "negative node id [-4] in layer[0] edge[1] of file[{path}], exit.\n"},
      {{"1 4294967295\n"},
       "",
       "layer 0 edges\t\t[ 1 ]\nnode range end [ 4,294,967,296 ] exceed max [ 4,294,967,295 ], exit.\n"},
      {{"a b\n"},
       "",
       "layer 0 edges\t\t[ 0 ]\nno edge found in the edge files, the node range is unknown, exit.\n"},
  });
}

}  // namespace
