// The network stages: the [NETWORK_INFO] form of the description, the edge
// arrays with their capacities and refusals, and the loader with the reverse
// copies of an undirected network, the column and range messages and the
// progress lines.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "console_dump.h"
#include "dazov_nrm.h"
#include "network_test_helpers.h"
#include "test_support.h"

namespace {

// Run times differ from run to run, so they are replaced before a comparison. The days, hours and
// minutes are optional, and "1 m:0.00 s" becomes one <t> like "0.00 s". The two decimals and the
// unit are required, so counts such as 3/3 pass through unchanged.
std::string mask_durations(const std::string& text) {
  static const std::regex duration(R"((\d+ d:)?(\d+ h:)?(\d+ m:)?\d+\.\d\d s)");
  return std::regex_replace(text, duration, "<t>");
}

// Writes one edge file per layer and a description whose [DATA_FILE] section lists their paths in
// layer order. The comment line ahead of the paths makes the loader prove that it skips it.
struct Layers {
  ScratchDir dir;
  std::vector<std::string> paths;
  std::string config_path;
  explicit Layers(const std::vector<std::string>& files) {
    std::string config = "[DATA_FILE]\n#comment\n";
    for (size_t i = 0; i < files.size(); ++i) {
      paths.push_back(dir.write("layer" + std::to_string(i) + ".txt", files[i]));
      config += paths.back() + "\n";
    }
    config_path = dir.write("para.txt", config);
  }
};

// init_graph and load_edges in this process; returns the loader's output.
std::string load(Graph& g, const Layers& layers) {
  // The allocation has to come first, because load_edges fills the arrays that init_graph creates.
  // Its summary is captured and thrown away, so the returned text starts with the loader's own
  // first line.
  capture_stdout([&] { init_graph(g); });
  FILE* config = fopen(layers.config_path.c_str(), "r");
  std::string out = capture_stdout([&] { load_edges(config, g); });
  fclose(config);
  return out;
}

// Runs both stages under run_stage, so the captured text holds the summary of init_graph ahead of
// the loader's lines; callers cut it at "Reading network...". The graph is passed by value, which
// lets a test hand over a temporary and forget the half-loaded result.
StageRun load_fatal(Graph g, const Layers& layers) {
  FILE* config = fopen(layers.config_path.c_str(), "r");
  StageRun run = run_stage([&] {
    init_graph(g);
    load_edges(config, g);
  });
  fclose(config);
  return run;
}

// Under AddressSanitizer a failed allocation aborts the process unless
// allocator_may_return_null=1 is set, so the refusal of an allocation
// cannot be observed without it.
bool failed_allocations_abort() {
#if defined(__SANITIZE_ADDRESS__)
  const char* options = getenv("ASAN_OPTIONS");
  // An unset variable counts as aborting too, since the option has to be given explicitly.
  return !(options && strstr(options, "allocator_may_return_null=1"));
#else
  return false;
#endif
}

std::string edge_dump(const Graph& g) {
  return capture_stdout([&] { dump_edges(g); });
}

TEST(NetworkInfo, SectionIsUsedWithoutOpeningEdgeFiles) {
  // A complete section has layer_num + 2 data lines: the flag, the range and one count per layer.
  // Comments and blank lines do not count, so 3 and 4 are the counts here and 99 is surplus.
  Network net("[NETWORK_INFO]\n# weighted?\n0\n\n# range\n1 7\n# counts\n3\n4\n# ignored\n99\n", 2);
  Graph g;
  EXPECT_EQ(net.read(g), " layer[0], [3 ]edges\n layer[1], [4 ]edges\n");
  // The section gives the largest id inclusively, while the graph keeps an exclusive end: 1 to 7
  // becomes [1, 8) with 7 nodes.
  expect_range(g, 1, 8, 7);
  EXPECT_EQ(g.weighted, 0u);
  EXPECT_EQ(g.edge_num, (std::vector<uint64_t>{3, 4}));
}

TEST(NetworkInfo, LargeCountsAreGrouped) {
  // 4294967294 is the largest id that can be accepted, because the exclusive end one above it must
  // still fit in 32 bits.
  Network net("[NETWORK_INFO]\n2\n0 4294967294\n25000000\n", 1);
  Graph g;
  EXPECT_EQ(net.read(g), " layer[0], [25,000,000 ]edges\n");
  EXPECT_EQ(g.weighted, 2u);  // any non-zero flag means weighted
  expect_range(g, 0, 4294967295u, 4294967295u);

  // Counts of 2^63 and more keep their value in the echo.
  Network huge("[NETWORK_INFO]\n0\n1 3\n9223372036854775808\n18446744073709551615\n", 2);
  EXPECT_EQ(huge.read(g),
            " layer[0], [9,223,372,036,854,775,808 ]edges\n layer[1], [18,446,744,073,709,551,615 ]edges\n");
}

TEST(NetworkInfo, IncompleteOrMissingSectionFallsBackToTheScan) {
  const std::string edges = "1 2\n";
  {
    // Two layers would need four data lines. With three, the counts come from the edge files
    // instead, one edge in each. The empty description in the next block gives the same result,
    // preceded by the line about the missing section.
    Network net({edges, edges}, "[NETWORK_INFO]\n0\n1 2\n1\n");  // layer_num + 1 data lines
    Graph g;
    EXPECT_EQ(net.read(g),
              "Analysis network info automaticly\nlayer 0 edges\t\t[ 1 ]\nlayer 1 edges\t\t[ 1 ]\n");
  }
  {
    Network net({edges}, "");
    Graph g;
    EXPECT_EQ(net.read(g),
              "missing section [NETWORK_INFO]\nAnalysis network info automaticly\n"
              "layer 0 edges\t\t[ 1 ]\n");
  }
}

TEST(NetworkInfo, FatalCases) {
  // No case has edge files, so the refusal must come from the section itself. The range has two
  // separate limits: an id such as 5000000000 is too large by itself, whereas 4294967295 fits but
  // its exclusive end 4294967296 does not. 18446744073709551617 is 2^64 + 1 and would wrap to a
  // valid 1. The line[n] in a message counts data lines, so the flag is 1, the range 2 and the
  // first layer's count 3.
  expect_network_fatal_cases({
      {{}, "[NETWORK_INFO]\n0\n1 5000000000\n3\n", "[ 5,000,000,000 ] exceed max [ 4,294,967,295 ], exit.\n"},
      // Beyond 64 bits: shown as written, not as the saturated value.
      {{},
       "[NETWORK_INFO]\n0\n1 18446744073709551617\n3\n",
       "[ 18,446,744,073,709,551,617 ] exceed max [ 4,294,967,295 ], exit.\n"},
      {{},
       "[NETWORK_INFO]\n0\n1\t+099999999999999999999\n3\n",
       "[ +099,999,999,999,999,999,999 ] exceed max [ 4,294,967,295 ], exit.\n"},
      {{},
       "[NETWORK_INFO]\n0\n1 9223372036854775807\n3\n",
       "[ 9,223,372,036,854,775,807 ] exceed max [ 4,294,967,295 ], exit.\n"},
      {{},
       "[NETWORK_INFO]\n0\n0 4294967295\n3\n",
       "node range end [ 4,294,967,296 ] exceed max [ 4,294,967,295 ], exit.\n"},
      {{},
       "[NETWORK_INFO]\n0\n9 3\n3\n",
       "wrong node range in section[NETWORK_INFO]: largest id [3] below smallest id [9], exit.\n"},
      {{},
       "[NETWORK_INFO]\n0\n-1 3\n3\n",
       "wrong node range in section[NETWORK_INFO]: smallest id [-1] is negative, exit.\n"},
      {{},
       "[NETWORK_INFO]\nyes\n1 3\n3\n",
       "section[NETWORK_INFO] line[1] [yes] error, should be the weighted flag, exit.\n"},
      {{},
       "[NETWORK_INFO]\n0\n1\n3\n",
       "section[NETWORK_INFO] line[2] [1] error, should be the smallest and the largest node id, exit.\n"},
      {{},
       "[NETWORK_INFO]\n0\nfrom 1 to 3\n3\n",
       "section[NETWORK_INFO] line[2] [from 1 to 3] error, should be the smallest and the largest node id, "
       "exit.\n"},
      {{},
       "[NETWORK_INFO]\n0\n1 3\nmany\n",
       "section[NETWORK_INFO] line[3] [many] error, should be the edge number of layer[0], exit.\n"},
      {{},
       "[NETWORK_INFO]\n0\n1 3\n-5\n",
       "section[NETWORK_INFO] line[3] [-5] error, should be the edge number of layer[0], exit.\n"},
      // A number fills its field: none of these is taken for its leading digits.
      {{},
       "[NETWORK_INFO]\n0\n1 3\n1e6\n",
       "section[NETWORK_INFO] line[3] [1e6] error, should be the edge number of layer[0], exit.\n"},
      {{},
       "[NETWORK_INFO]\n0x1\n1 3\n3\n",
       "section[NETWORK_INFO] line[1] [0x1] error, should be the weighted flag, exit.\n"},
      {{},
       "[NETWORK_INFO]\n0\n1 3.5\n3\n",
       "section[NETWORK_INFO] line[2] [1 3.5] error, should be the smallest and the largest node id, exit.\n"},
  });
}

TEST(NetworkInitGraph, OneArrayPerLayerOfTheSelectedKindAndTheSummary) {
  Graph g = described({3, 0}, 1, 8, false, false);
  // Level 1 lets the trace lines through. It is global to the program, so it goes back to 0 right
  // after the capture, or later tests would find trace lines in their output. The number in the
  // third bracket is masked because the test does not depend on it.
  log_level = 1;
  std::string out = capture_stdout([&] { init_graph(g); });
  log_level = 0;
  EXPECT_EQ(
      std::regex_replace(out, std::regex(R"(\]\[\d+\])"), "][*]"),
      "[TRACE][dazov_nrm][*]Init graph begin\n[TRACE][dazov_nrm][*]Init graph end\n"
      "7 nodes start from 1\n2 layers\n3 edges in layer 0\n0 edges in layer 1\n[node range]\t\t[ 1 - 7 ]\n");
  ASSERT_EQ(g.edges.size(), 2u);
  // The layer without edges must have an array as well, not a null pointer.
  EXPECT_TRUE(g.edges[0] && g.edges[1]);
  EXPECT_TRUE(g.wedges.empty());

  Graph w = described({2}, 0, 3, true, true);
  // A flag of 2 must select the weighted arrays just as 1 does, and leave the unweighted list
  // empty.
  w.weighted = 2;
  capture_stdout([&] { init_graph(w); });
  EXPECT_TRUE(w.edges.empty());
  ASSERT_EQ(w.wedges.size(), 1u);
  EXPECT_TRUE(w.wedges[0]);
}

TEST(NetworkInitGraph, AbsurdCountsAreRefusedWithTheirMessage) {
  if (failed_allocations_abort()) GTEST_SKIP() << "needs ASAN_OPTIONS=allocator_may_return_null=1";
  struct Case {
    std::vector<uint64_t> counts;
    bool directed, weighted;
    std::string expected;
  };
  const uint64_t two63 = uint64_t{1} << 63;
  // The first size in a message is the number of copies stored per edge, 2 for an undirected
  // network. 2^63 is refused even with one copy, since its size in bytes no longer fits in 64
  // bits. The two memory cases reach the same 16,000,000,000,000,000 bytes by different ways: 2 *
  // 10^15 edges of 8 bytes, and 10^15 weighted edges of 16. In the first of them the small layer 0
  // succeeds, so the message must name layer 1.
  const Case cases[] = {
      {{two63}, false, false, " Arithematic overflow layer[0], size [2]*[9223372036854775808]\n"},
      {{two63}, true, false, " Arithematic overflow layer[0], size [1]*[9223372036854775808]\n"},
      {{UINT64_MAX}, true, true, " Arithematic overflow layer[0], size [1]*[18446744073709551615]\n"},
      {{5, 1000000000000000},
       false,
       false,
       "Memory allocation failure for layer[1], size[16000000000000000]\n"},
      {{1000000000000000}, true, true, "Memory allocation failure for layer[0], size[16000000000000000]\n"},
  };
  for (const Case& c : cases) {
    StageRun o = run_stage([&] {
      Graph g = described(c.counts, 0, 10, c.directed, c.weighted);
      init_graph(g);
    });
    EXPECT_TRUE(o.fatal);
    // No machine holds 16 PB: the physical memory check refuses the layer
    // and says so below the allocation's own message.
    const bool memory = c.expected.rfind("Memory", 0) == 0;
    EXPECT_EQ(o.out.substr(0, c.expected.size()), c.expected);
    if (memory)
      EXPECT_EQ(o.out.substr(c.expected.size())
                    .rfind("not enough physical memory: [ 16,000,000,000,000,000 ] "
                           "bytes needed, [ ",
                           0),
                0u)
          << o.out;
    else
      EXPECT_EQ(o.out, c.expected);
  }
}

// The engine's per-layer offsets are 32-bit. Such a layer needs 32 GiB, so
// where the allocation itself fails its message stands instead; either way
// the layer is refused.
TEST(NetworkInitGraph, LayerBeyondThirtyTwoBitOffsetsIsRefused) {
  if (failed_allocations_abort()) GTEST_SKIP() << "needs ASAN_OPTIONS=allocator_may_return_null=1";
  StageRun o = run_stage([] {
    // 2^31 undirected edges are stored as 2^32 elements, one more than the limit of 4294967295. At
    // 8 bytes each they take the 34359738368 bytes named in the allocation message.
    Graph g = described({uint64_t{1} << 31}, 0, 10, false, false);
    init_graph(g);
  });
  EXPECT_TRUE(o.fatal);
  const bool limit = o.out ==
                     "too many edges for layer[0], size [2]*[2147483648] exceeds max [4294967295] "
                     "edges of a layer\n";
  const bool memory = o.out.rfind("Memory allocation failure for layer[0], size[34359738368]\n", 0) == 0;
  EXPECT_TRUE(limit || memory) << o.out;
}

TEST(NetworkLoad, UndirectedLayerHoldsTheReverseCopiesAfterTheFileEdges) {
  Layers layers({"# a triangle\n1 2\n2 3\n3 1\n"});
  Graph g = described({3}, 1, 4, false, false);
  std::string out = load(g, layers);
  // The progress line counts the edges read from the file, 3/3, although six are stored
  // afterwards. It also numbers layers from 1, while the dump and the range messages number them
  // from 0.
  EXPECT_EQ(mask_durations(out),
            "Reading network...\n[<t> ]\tlayer[1] [ 3/3 ] edges get\ninitial time cost[ <t> ]\n");
  EXPECT_EQ(g.edge_num[0], 6u);
  // With n edges in the file, the reverse of edge k sits at n + k: edge 0, 1 to 2, comes back as
  // element 3, 2 to 1.
  EXPECT_EQ(edge_dump(g),
            "print edge list\nlayer[0]\nL[0]E[0]i[1]j[2]\nL[0]E[1]i[2]j[3]\nL[0]E[2]i[3]j[1]\n"
            "L[0]E[3]i[2]j[1]\nL[0]E[4]i[3]j[2]\nL[0]E[5]i[1]j[3]\n");
}

TEST(NetworkLoad, DirectedLayerHoldsTheFileEdgesOnly) {
  Layers layers({"1 2\n2 3\n3 1\n"});
  Graph g = described({3}, 1, 4, true, false);
  load(g, layers);
  EXPECT_EQ(g.edge_num[0], 3u);
  EXPECT_EQ(edge_dump(g), "print edge list\nlayer[0]\nL[0]E[0]i[1]j[2]\nL[0]E[1]i[2]j[3]\nL[0]E[2]i[3]j[1]\n");
}

TEST(NetworkLoad, WeightedReverseCopyKeepsTheWeight) {
  // The second weight is written with an exponent, which the loader must read as a number; the
  // dump shows it as 0.001000.
  Layers layers({"1 2 0.5\n2 0 1e-3\n"});
  Graph g = described({2}, 0, 3, false, true);
  load(g, layers);
  ASSERT_EQ(g.edge_num[0], 4u);
  EXPECT_EQ(edge_dump(g),
            "print edge list\nlayer[0]\nL[0]E[0]i[1]j[2]w[0.500000]\nL[0]E[1]i[2]j[0]w[0.001000]\n"
            "L[0]E[2]i[2]j[1]w[0.500000]\nL[0]E[3]i[0]j[2]w[0.001000]\n");
}

TEST(NetworkLoad, EdgesAfterTheCountAreIgnored) {
  // The third line would end the run with the column message if it were read, so this also shows
  // that the loader stops at the described count.
  Layers layers({"1 2\n2 3\nnot even numbers\n"});
  Graph g = described({2}, 1, 4, true, false);
  std::string out = load(g, layers);
  EXPECT_EQ(g.edge_num[0], 2u);
  EXPECT_EQ(mask_durations(out),
            "Reading network...\n[<t> ]\tlayer[1] [ 2/2 ] edges get\ninitial time cost[ <t> ]\n");
}

TEST(NetworkLoad, EmptyLayerAndTwoLayers) {
  // An empty file is accepted because a count of 0 asks for no row. With a count of 1 the same
  // file is fatal, as the short-file cases show.
  Layers layers({"", "0 1\n"});
  Graph g = described({0, 1}, 0, 2, false, false);
  std::string out = load(g, layers);
  EXPECT_EQ(mask_durations(out),
            "Reading network...\n[<t> ]\tlayer[1] [ 0/0 ] edges get\n"
            "[<t> ]\tlayer[2] [ 1/1 ] edges get\ninitial time cost[ <t> ]\n");
  EXPECT_EQ(g.edge_num, (std::vector<uint64_t>{0, 2}));
}

TEST(NetworkLoad, DebugLinesNameTheLayerAndItsKind) {
  Layers layers({"0 1 2.5\n"});
  Graph g = described({1}, 0, 2, true, true);
  capture_stdout([&] { init_graph(g); });
  // The steps of load() are repeated here because the level must rise between the two stages: the
  // output of init_graph stays at level 0, and the captured text belongs to the loader alone.
  log_level = 2;
  FILE* config = fopen(layers.config_path.c_str(), "r");
  std::string out = capture_stdout([&] { load_edges(config, g); });
  fclose(config);
  log_level = 0;
  EXPECT_NE(out.find("]Read layer[1]\n[DEBUG][dazov_nrm]["), std::string::npos) << out;
  EXPECT_NE(out.find("]Read weighted network\n"), std::string::npos) << out;
}

// `n` edges whose both ends lie outside the range [1, 8), and the lines
// that report the first `n` of them.
std::string dropped_edges(int n) {
  // Id 0 lies below the range and 9 + j above it: n = 2 gives the edges 0 9 and 0 10.
  std::string text;
  for (int j = 0; j < n; ++j) text += "0 " + std::to_string(9 + j) + "\n";
  return text;
}
// Two lines per edge, source first, because each bad end is reported separately. The edge number
// is the position in the file, counted from 0.
std::string dropped_lines(int n) {
  std::string text;
  for (int j = 0; j < n; ++j) {
    const std::string edge = "of layer[0]edge[" + std::to_string(j) + "] out of range[1/8]\n";
    text += "node[0" + edge + "node[" + std::to_string(9 + j) + edge;
  }
  return text;
}

// Dropped edges: the kept ones stay in file order, and the reverse copies
// sit right after them, so the count is the number of elements stored.
TEST(NetworkLoad, OutOfRangeEdgesAreReportedAndDropped) {
  struct Case {
    std::string file;
    bool directed;
    std::string messages;
    std::string dump;
  };
  // One bad end is enough to drop an edge: 3 8 goes because 8 is the exclusive end, and just that
  // node is named. In the second case the edge 4 5 moves up into the slot of the dropped one, so
  // the reverse copies start at element 2 and not 3. The limit of ten applies to edges, not to
  // lines: 1013 dropped edges give twenty lines and then a count of 1,003.
  const Case cases[] = {
      {"3 8\n", true, "node[8of layer[0]edge[0] out of range[1/8]\n", ""},
      {"1 2\n0 9\n4 5\n", false,
       "node[0of layer[0]edge[1] out of range[1/8]\nnode[9of layer[0]edge[1] out of range[1/8]\n",
       "L[0]E[0]i[1]j[2]\nL[0]E[1]i[4]j[5]\nL[0]E[2]i[2]j[1]\nL[0]E[3]i[5]j[4]\n"},
      // Never wrapped into range: not node 5, not node 4294967295 - 1.
      {"4294967301 2\n-2 3\n7 1\n", false,
       "node[4294967301of layer[0]edge[0] out of range[1/8]\nnode[-2of layer[0]edge[1] out of range[1/8]\n",
       "L[0]E[0]i[7]j[1]\nL[0]E[1]i[1]j[7]\n"},
      // The first ten dropped edges are shown, then the count of the rest.
      {dropped_edges(10) + "1 2\n", true, dropped_lines(10), "L[0]E[0]i[1]j[2]\n"},
      {dropped_edges(1013) + "1 2\n", true,
       dropped_lines(10) + "[ 1,003 ] more edges of layer[0] with a node out of range[1/8] dropped\n",
       "L[0]E[0]i[1]j[2]\n"},
  };
  for (const Case& c : cases) {
    Layers layers({c.file});
    Graph g = described({3}, 1, 8, c.directed, false);
    // Replaces the count passed to described() with the number of rows in the file. Dropped edges
    // belong to it as well, since the count says how many rows to read, not how many to keep.
    g.edge_num[0] = std::count(c.file.begin(), c.file.end(), '\n');
    std::string out = load(g, layers);
    // 20 is the 19 characters of the first line with its newline, plus the "[" that must follow
    // the expected messages. A further node line would put an "n" there and fail the comparison.
    EXPECT_EQ(mask_durations(out).substr(0, 20 + c.messages.size()), "Reading network...\n" + c.messages + "[")
        << out;
    EXPECT_EQ(edge_dump(g), "print edge list\nlayer[0]\n" + c.dump) << c.file;
  }
}

TEST(NetworkLoad, ShortFilesEndTheRunWithTheColumnMessage) {
  struct Case {
    std::string file;
    uint64_t count;
    bool weighted;
    std::string message;
  };
  // The number at the end of a message is what scanf-style reading returns for the failing row: -1
  // when the file ends before any value, 0 when the first field is no number, otherwise the fields
  // converted before the failure. A comment is skipped ahead of the edges but not between them, so
  // "# late comment" gives 0.
  const Case cases[] = {
      {"1 2\n", 2, false, "Error! Expecting 2 columns, getting -1\n"},
      {"1 2\n3", 2, false, "Error! Expecting 2 columns, getting 1\n"},
      {"1 2\nx 3\n", 2, false, "Error! Expecting 2 columns, getting 0\n"},
      {"1 2\n# late comment\n", 2, false, "Error! Expecting 2 columns, getting 0\n"},
      {"1 2 0.5\n2 3\n", 2, true, "Error! Expecting 3 columns, getting 2\n"},
      {"1 2 0.5\n2 3 w\n", 2, true, "Error! Expecting 3 columns, getting 2\n"},
      {"1 2 0.5\n", 2, true, "Error! Expecting 3 columns, getting -1\n"},
      {"", 1, true, "Error! Expecting 3 columns, getting -1\n"},
  };
  for (const Case& c : cases) {
    Layers layers({c.file});
    StageRun o = load_fatal(described({c.count}, 0, 10, true, c.weighted), layers);
    EXPECT_TRUE(o.fatal) << c.file;
    // The offset 19 steps over the "Reading network..." line and its newline. The message must be
    // all that is left, so no progress line may appear for a layer that failed.
    EXPECT_EQ(o.out.substr(o.out.find("Reading network...\n") + 19), c.message) << c.file;
  }
}

TEST(NetworkLoad, MissingFilesEndTheRun) {
  const struct {
    const char* name;
    std::string config;  // {dir} is the scratch folder
    std::string message;
  } cases[] = {
      {"absent edge file", "[DATA_FILE]\n{dir}/absent.txt\n",
       "Read file[{dir}/absent.txt] error\nreason: No such file or directory\n"},
      {"no path", "[DATA_FILE]\n# no path\n", "missing config item in section[[DATA_FILE]]\n"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    auto in_dir = [&](std::string text) {
      // Replaces one placeholder per pass until none is found. The expected messages go through it
      // too, since they contain the path of the folder.
      for (size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir.dir());
      return text;
    };
    FILE* config = fopen(dir.write("para.txt", in_dir(c.config)).c_str(), "r");
    StageRun o = run_stage([&] {
      // The count of 1 matters: the stage has to look for the edge file, and both cases fail
      // before any row is read.
      Graph g = described({1}, 0, 2, true, false);
      init_graph(g);
      load_edges(config, g);
    });
    fclose(config);
    EXPECT_TRUE(o.fatal) << c.name;
    EXPECT_EQ(o.out.substr(o.out.find("Reading network...\n") + 19), in_dir(c.message)) << c.name;
  }
}

TEST(NetworkLoad, ProgressLineEveryTenMillionEdges) {
  std::string lines;
  lines.reserve(10000001 * 4);
  for (int i = 0; i < 10000000; ++i) lines += "1 2\n";
  // Layer 1 ends exactly on the interval and must print one line, not a progress line and a final
  // one with the same figures. Layer 2 is one edge longer and prints both.
  Layers layers({lines, lines + "2 1\n"});
  Graph g = described({10000000, 10000001}, 1, 3, true, false);
  std::string out = mask_durations(load(g, layers));
  EXPECT_EQ(out,
            "Reading network...\n[<t> ]\tlayer[1] [ 10,000,000/10,000,000 ] edges get\n"
            "[<t> ]\tlayer[2] [ 10,000,000/10,000,001 ] edges get\n"
            "[<t> ]\tlayer[2] [ 10,000,001/10,000,001 ] edges get\ninitial time cost[ <t> ]\n");
  // The first edge after the progress line is the only one that starts at node 2, so finding it in
  // the last slot shows that none was lost or shifted at the interval.
  EXPECT_EQ(g.edges[1][10000000].src, 2u);
}

}  // namespace
