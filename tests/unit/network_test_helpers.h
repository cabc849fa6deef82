// Helpers of the network tests: a graph as the description leaves it, and a
// configuration naming edge files in a scratch folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "dazov_nrm.h"
#include "model.h"
#include "test_support.h"

// A graph described as the network stage would leave it: `counts` edges per
// layer over the nodes [begin, end).
inline Graph described(std::vector<uint64_t> counts, uint32_t begin, uint32_t end, bool directed,
                       bool weighted) {
  Graph g;
  g.layer_num = counts.size();
  g.edge_num = std::move(counts);
  g.node_begin = begin;
  g.node_end = end;
  g.node_num = end - begin;
  g.directed = directed ? 1 : 0;
  g.weighted = weighted ? 1 : 0;
  return g;
}

// The node range a description must leave.
inline void expect_range(const Graph& g, uint32_t begin, uint32_t end, uint32_t num) {
  EXPECT_EQ(g.node_begin, begin);
  EXPECT_EQ(g.node_end, end);
  EXPECT_EQ(g.node_num, num);
}

// Edge files and a configuration naming them, for read_network_info.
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

  // Runs read_network_info; the description must succeed.
  std::string read(Graph& graph) const {
    StageRun run = read_fatal(graph);
    EXPECT_FALSE(run.fatal) << run.out;
    return run.out;
  }
  // Runs it where the description may end the run.
  StageRun read_fatal(Graph& graph) const {
    FILE* config = fopen(config_path.c_str(), "r");
    graph.layer_num = paths.size();
    StageRun run = run_stage([&] { read_network_info(config, graph); });
    fclose(config);
    return run;
  }
};

// A description that must end the run: what its output ends with; {path}
// stands for the first edge file.
struct NetworkFatalCase {
  std::vector<std::string> files;  // empty: edge files that do not exist
  std::string info;
  std::string expected_tail;
};

inline void expect_network_fatal_cases(const std::vector<NetworkFatalCase>& cases) {
  for (const NetworkFatalCase& c : cases) {
    std::unique_ptr<Network> net =
        c.files.empty() ? std::make_unique<Network>(c.info, 1) : std::make_unique<Network>(c.files, c.info);
    std::string expected = c.expected_tail;
    const size_t at = expected.find("{path}");
    if (at != std::string::npos) expected.replace(at, 6, net->paths[0]);
    Graph graph;
    StageRun o = net->read_fatal(graph);
    EXPECT_TRUE(o.fatal) << c.info << c.expected_tail;
    ASSERT_GE(o.out.size(), expected.size()) << o.out;
    EXPECT_EQ(o.out.substr(o.out.size() - expected.size()), expected) << "whole output:\n" << o.out;
  }
}
