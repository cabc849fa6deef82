// Node and status records as the network stage leaves them, for the tests
// of the initial status stages.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "model.h"
#include "para.h"
#include "rng.h"
#include "test_support.h"

struct StatusModel {
  Graph graph;
  NodeStatus st;
  StatusModel(uint32_t begin, uint32_t end, uint64_t status_begin, uint64_t comps) {
    graph.node_begin = st.node_begin = begin;
    graph.node_end = st.node_end = end;
    graph.node_num = end - begin;
    st.status_begin = status_begin;
    st.comp_num = comps;
  }
  std::vector<uint64_t> statuses() const {
    return std::vector<uint64_t>(st.status.get() + graph.node_begin, st.status.get() + graph.node_end);
  }
  std::vector<uint32_t> counts() const {
    return std::vector<uint32_t>(st.population.get() + st.status_begin,
                                 st.population.get() + st.status_begin + st.comp_num);
  }
  // population[c] must be the number of nodes whose status is c.
  void expect_counts_follow_statuses() const {
    std::vector<uint32_t> tally(st.comp_num, 0);
    for (uint64_t s : statuses()) {
      ASSERT_GE(s, st.status_begin);
      ASSERT_LT(s, st.status_begin + st.comp_num);
      ++tally[s - st.status_begin];
    }
    EXPECT_EQ(tally, counts());
  }
};

// The five-node model: ids 0 .. 4, B = 0, M = 3.
inline StatusModel five() { return StatusModel(0, 5, 0, 3); }

inline int64_t parse(StatusModel& m, const std::string& text, uint64_t seed = 1) {
  TempFile f(text);
  Rng rng;
  rng_seed(rng, seed, RNG_STREAM_PLACEMENT);
  return parse_status(f.file(), m.graph, m.st, rng);
}
