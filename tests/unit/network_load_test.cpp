// The edge arrays and the loader: capacities and their refusals, the
// reverse copies of an undirected network, the column and range messages,
// the progress lines.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "console.h"
#include "dazov_nrm.h"
#include "network_test_helpers.h"
#include "test_support.h"

namespace {

// Replaces each elapsed time by "<t>", so that expected output can be compared whole. The day,
// hour and minute parts are optional and the seconds need exactly two decimals: "[1 m:2.50 s ]"
// becomes "[<t> ]", with the blank before the bracket kept.
std::string mask_durations(const std::string& text) {
  static const std::regex duration(R"((\d+ d:)?(\d+ h:)?(\d+ m:)?\d+\.\d\d s)");
  return std::regex_replace(text, duration, "<t>");
}

// Writes one edge file per entry and a configuration listing them in the same order, so files[i]
// is read as layer i. There is no [NETWORK_INFO] section; a test states counts and node range
// itself through described().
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
  // The arrays must exist before load_edges fills them. The summary printed here is dropped, so
  // the returned text starts at "Reading network...".
  capture_stdout([&] { init_graph(g); });
  FILE* config = fopen(layers.config_path.c_str(), "r");
  std::string out = capture_stdout([&] { load_edges(config, g); });
  fclose(config);
  return out;
}

// The loader's refusals end the process, hence the child. Unlike load(), the output still holds
// the init_graph summary, so callers cut it at "Reading network...\n".
Outcome load_fatal(Graph g, const Layers& layers) {
  return run_in_child([&] {
    init_graph(g);
    FILE* config = fopen(layers.config_path.c_str(), "r");
    load_edges(config, g);
  });
}

// Under AddressSanitizer a failed allocation aborts the process unless
// allocator_may_return_null=1 is set, so the refusal of an allocation
// cannot be observed without it.
bool failed_allocations_abort() {
#if defined(__SANITIZE_ADDRESS__)
  const char* options = getenv("ASAN_OPTIONS");
  // An unset ASAN_OPTIONS counts as aborting, as does one that lacks this exact setting.
  return !(options && strstr(options, "allocator_may_return_null=1"));
#else
  return false;
#endif
}

// The edges as text with their array positions, so one string comparison checks content, order and
// count together.
std::string edge_dump(const Graph& g) {
  return capture_stdout([&] { dump_edges(g); });
}

TEST(NetworkInitGraph, OneArrayPerLayerOfTheSelectedKindAndTheSummary) {
  Graph g = described({3, 0}, 1, 8, false, false);
  // Level 1 brings out the trace lines. The level is a global shared by the tests of this process,
  // so it goes back to 0 right after the capture.
  log_level = 1;
  std::string out = capture_stdout([&] { init_graph(g); });
  log_level = 0;
  // Only a number alone in a bracket that directly follows another is masked; "[ 1 - 7 ]" stays.
  // The range 1 to 8 excludes its end, which gives 7 nodes and a largest id of 7.
  EXPECT_EQ(std::regex_replace(out, std::regex(R"(\]\[\d+\])"), "][*]"),
            "[TRACE][dazov_nrm][*]Init graph begin\n[TRACE][dazov_nrm][*]Init graph end\n"
            "7 nodes start from 1\n2 layers\n3 edges in layer 0\n0 edges in layer 1\n[node range]\t\t[ 1 - 7 ]\n");
  ASSERT_EQ(g.edges.size(), 2u);
  // A layer of 0 edges gets a non-null array too.
  EXPECT_TRUE(g.edges[0] && g.edges[1]);
  EXPECT_TRUE(g.wedges.empty());

  Graph w = described({2}, 0, 3, true, true);
  // Any non-zero flag selects the weighted arrays, not just 1.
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
  // Undirected, 2 * 2^63 already overflows 64 bits as an edge count. Directed, the count fits but
  // its size in bytes does not. The 10^15 cases pass the arithmetic and fail at the allocation: 2
  // * 10^15 * 8 bytes undirected and 10^15 * 16 bytes weighted are both 16000000000000000.
  const uint64_t two63 = uint64_t{1} << 63;
  const Case cases[] = {
      {{two63}, false, false, " Arithematic overflow layer[0], size [2]*[9223372036854775808]\n"},
      {{two63}, true, false, " Arithematic overflow layer[0], size [1]*[9223372036854775808]\n"},
      {{UINT64_MAX}, true, true, " Arithematic overflow layer[0], size [1]*[18446744073709551615]\n"},
      {{5, 1000000000000000}, false, false, "Memory allocation failure for layer[1], size[16000000000000000]\n"},
      {{1000000000000000}, true, true, "Memory allocation failure for layer[0], size[16000000000000000]\n"},
  };
  for (const Case& c : cases) {
    Outcome o = run_in_child([&] {
      Graph g = described(c.counts, 0, 10, c.directed, c.weighted);
      init_graph(g);
    });
    EXPECT_EQ(o.status, 255);
    // Equality over the whole output also shows that nothing, not even the summary, is printed
    // before the refusal.
    EXPECT_EQ(o.out, c.expected);
  }
}

// The engine's per-layer offsets are 32-bit. Such a layer needs 32 GiB, so
// where the allocation itself fails its message stands instead; either way
// the layer is refused.
TEST(NetworkInitGraph, LayerBeyondThirtyTwoBitOffsetsIsRefused) {
  if (failed_allocations_abort()) GTEST_SKIP() << "needs ASAN_OPTIONS=allocator_may_return_null=1";
  Outcome o = run_in_child([] {
    // Doubled for the reverse copies, 2^31 edges become 2^32, one more than the largest 32-bit
    // value; at 8 bytes each that is the 34359738368 of the memory message.
    Graph g = described({uint64_t{1} << 31}, 0, 10, false, false);
    init_graph(g);
  });
  EXPECT_EQ(o.status, 255);
  const bool limit = o.out == "too many edges for layer[0], size [2]*[2147483648] exceeds max [4294967295] "
                              "edges of a layer\n";
  const bool memory = o.out == "Memory allocation failure for layer[0], size[34359738368]\n";
  EXPECT_TRUE(limit || memory) << o.out;
}

TEST(NetworkLoad, UndirectedLayerHoldsTheReverseCopiesAfterTheFileEdges) {
  Layers layers({"# a triangle\n1 2\n2 3\n3 1\n"});
  Graph g = described({3}, 1, 4, false, false);
  std::string out = load(g, layers);
  EXPECT_EQ(mask_durations(out), "Reading network...\n[<t> ]\tlayer[1] [ 3/3 ] edges get\ninitial time cost[ <t> ]\n");
  // Before loading, edge_num counts the edges of the file; afterwards it counts those stored, here
  // 3 + 3. The reverse of edge k sits at 3 + k: E[1] is 2-3 and E[4] is 3-2. The progress line
  // still counts file edges.
  EXPECT_EQ(g.edge_num[0], 6u);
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
  Layers layers({"1 2 0.5\n2 0 1e-3\n"});
  Graph g = described({2}, 0, 3, false, true);
  load(g, layers);
  ASSERT_EQ(g.edge_num[0], 4u);
  EXPECT_EQ(edge_dump(g),
            "print edge list\nlayer[0]\nL[0]E[0]i[1]j[2]w[0.500000]\nL[0]E[1]i[2]j[0]w[0.001000]\n"
            "L[0]E[2]i[2]j[1]w[0.500000]\nL[0]E[3]i[0]j[2]w[0.001000]\n");
}

TEST(NetworkLoad, EdgesAfterTheCountAreIgnored) {
  // The graph's count bounds the reading, so the third line is never parsed and raises no column
  // message.
  Layers layers({"1 2\n2 3\nnot even numbers\n"});
  Graph g = described({2}, 1, 4, true, false);
  std::string out = load(g, layers);
  EXPECT_EQ(g.edge_num[0], 2u);
  EXPECT_EQ(mask_durations(out), "Reading network...\n[<t> ]\tlayer[1] [ 2/2 ] edges get\ninitial time cost[ <t> ]\n");
}

TEST(NetworkLoad, EmptyLayerAndTwoLayers) {
  Layers layers({"", "0 1\n"});
  Graph g = described({0, 1}, 0, 2, false, false);
  std::string out = load(g, layers);
  EXPECT_EQ(mask_durations(out), "Reading network...\n[<t> ]\tlayer[1] [ 0/0 ] edges get\n"
                                 "[<t> ]\tlayer[2] [ 1/1 ] edges get\ninitial time cost[ <t> ]\n");
  // Zero stays zero and 1 doubles to 2. The empty layer still gets its 0/0 progress line, and
  // those lines number layers from 1 where the edge messages start from 0.
  EXPECT_EQ(g.edge_num, (std::vector<uint64_t>{0, 2}));
}

TEST(NetworkLoad, DebugLinesNameTheLayerAndItsKind) {
  Layers layers({"0 1 2.5\n"});
  Graph g = described({1}, 0, 2, true, true);
  capture_stdout([&] { init_graph(g); });
  // Raised only after init_graph, so its own log lines stay out of the way.
  log_level = 2;
  FILE* config = fopen(layers.config_path.c_str(), "r");
  std::string out = capture_stdout([&] { load_edges(config, g); });
  fclose(config);
  log_level = 0;
  EXPECT_NE(out.find("]Read layer[1]\n[DEBUG][dazov_nrm]["), std::string::npos) << out;
  EXPECT_NE(out.find("]Read weighted network\n"), std::string::npos) << out;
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
  // The edge number in a message is the position in the file, not in the array. In the second case
  // "0 9" is edge[1] and reports both ends but is dropped once; "4 5" then takes slot 1, and the
  // reverse copies start at slot 2.
  const Case cases[] = {
      {"3 8\n", true, "node[8of layer[0]edge[0] out of range[1/8]\n", ""},
      {"1 2\n0 9\n4 5\n", false,
       "node[0of layer[0]edge[1] out of range[1/8]\nnode[9of layer[0]edge[1] out of range[1/8]\n",
       "L[0]E[0]i[1]j[2]\nL[0]E[1]i[4]j[5]\nL[0]E[2]i[2]j[1]\nL[0]E[3]i[5]j[4]\n"},
      // Never wrapped into range: not node 5, not node 4294967295 - 1.
      {"4294967301 2\n-2 3\n7 1\n", false,
       "node[4294967301of layer[0]edge[0] out of range[1/8]\nnode[-2of layer[0]edge[1] out of range[1/8]\n",
       "L[0]E[0]i[7]j[1]\nL[0]E[1]i[1]j[7]\n"},
  };
  for (const Case& c : cases) {
    Layers layers({c.file});
    Graph g = described({3}, 1, 8, c.directed, false);
    // Replaces the 3 given above before load() sizes the arrays. Each file ends in a newline, so
    // newlines count edges.
    g.edge_num[0] = std::count(c.file.begin(), c.file.end(), '\n');
    std::string out = load(g, layers);
    // 20 is the 19 characters of the heading line plus the "[" that opens the progress line, which
    // proves that no further message follows the expected ones.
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
  // The figure is the number of leading columns read as numbers: -1 when the input has ended, 0
  // when the first token is no number. All ids lie within 0 to 10, so no range message can come
  // first.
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
    Outcome o = load_fatal(described({c.count}, 0, 10, true, c.weighted), layers);
    EXPECT_EQ(o.status, 255) << c.file;
    EXPECT_EQ(o.out.substr(o.out.find("Reading network...\n") + 19), c.message) << c.file;
  }
}

// In both cases init_graph succeeds, since it needs only the counts; the failure appears once
// loading has begun, after the heading line.
TEST(NetworkLoad, MissingFilesEndTheRun) {
  {
    Layers layers({"0 1\n"});
    ScratchDir dir;
    std::string config = dir.write("para.txt", "[DATA_FILE]\n" + dir.dir() + "/absent.txt\n");
    Outcome o = run_in_child([&] {
      Graph g = described({1}, 0, 2, true, false);
      init_graph(g);
      load_edges(fopen(config.c_str(), "r"), g);
    });
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(o.out.substr(o.out.find("Reading network...\n") + 19), "Read file[" + dir.dir() + "/absent.txt] error\n");
  }
  {
    ScratchDir dir;
    // A comment line is not taken for a path, so the section counts as having no item for the
    // layer.
    std::string config = dir.write("para.txt", "[DATA_FILE]\n# no path\n");
    Outcome o = run_in_child([&] {
      Graph g = described({1}, 0, 2, true, false);
      init_graph(g);
      load_edges(fopen(config.c_str(), "r"), g);
    });
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(o.out.substr(o.out.find("Reading network...\n") + 19), "missing config item in section[[DATA_FILE]]\n");
  }
}

// The first layer ends exactly on the ten-million mark and prints one line, not two. The second
// passes the mark by one edge and prints both the mark and its end.
TEST(NetworkLoad, ProgressLineEveryTenMillionEdges) {
  std::string lines;
  lines.reserve(10000001 * 4);
  for (int i = 0; i < 10000000; ++i) lines += "1 2\n";
  Layers layers({lines, lines + "2 1\n"});
  Graph g = described({10000000, 10000001}, 1, 3, true, false);
  std::string out = mask_durations(load(g, layers));
  EXPECT_EQ(out, "Reading network...\n[<t> ]\tlayer[1] [ 10,000,000/10,000,000 ] edges get\n"
                 "[<t> ]\tlayer[2] [ 10,000,000/10,000,001 ] edges get\n"
                 "[<t> ]\tlayer[2] [ 10,000,001/10,000,001 ] edges get\ninitial time cost[ <t> ]\n");
  // The one edge past the mark differs from the rest, so finding it in the last slot shows that
  // reading went on correctly after the progress line.
  EXPECT_EQ(g.edges[1][10000000].src, 2u);
}

}  // namespace
