#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "nrm.h"
#include "nrm_internal.h"
#include "nrm_test_model.h"
#include "rng.h"

namespace {

uint64_t sample(std::vector<double> w, double u) {
  std::vector<double> prefix(w.size() + 1);
  return sample_cumulative_at(w.data(), w.size(), prefix.data(), u);
}

TEST(SampleCumulative, PicksTheFirstPrefixSumAboveTheTarget) {
  const struct {
    std::vector<double> weights;
    double u;
    uint64_t expected;
  } cases[] = {
      {{5}, 0, 0},  // n = 1
      {{5}, 0.999, 0},
      {{0}, 0.5, 0},
      {{1, 1, 1, 1}, 0, 0},
      {{1, 1, 1, 1}, 0.25, 1},  // e = 1 equals C[0]: strictly above is C[1]
      {{1, 1, 1, 1}, 0.74, 2},
      {{1, 1, 1, 1}, 0.9999, 3},
      {{0, 1, 0, 2}, 0, 1},  // zero weights are skipped at the low end
      {{0, 1, 0, 2}, 0.3333, 1},
      {{0, 1, 0, 2}, 0.34, 3},  // and in the middle
      {{0, 0, 0}, 0.5, 2},      // all zero: the last index
      {{0, 0, 0}, 0, 2},
      {{1, 0}, 1.0, 1},  // u = 1: no sum exceeds the total
      {{2, 3, 0}, 1.0, 2},
      {{-1, -1, -1}, 0.5, 0},  // falling sums: the search lands on 2 and steps back twice
      {{-1, 0, -1}, 0.5, 1},   // equal prefix sums stop the step back
      {{-2, -2}, 0.5, 0},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (double w : c.weights) shown += std::to_string(w) + " ";
    EXPECT_EQ(sample(c.weights, c.u), c.expected) << "weights " << shown << "u " << c.u;
  }
}

// With weights of zero or more and a positive total, a zero weight is never
// drawn for any u below 1.
TEST(SampleCumulative, NeverReturnsAZeroWeightBelowUOne) {
  const std::vector<std::vector<double>> lists = {
      {0, 1, 0, 2, 0}, {0, 0, 0, 0.5}, {3, 0, 0, 0, 0, 0, 0, 1e-9}, {0, 1e-300, 0}};
  for (const auto& w : lists)
    for (int i = 0; i < 10000; ++i) {
      const double u = i / 10000.0;
      const uint64_t r = sample(w, u);
      ASSERT_LT(r, w.size());
      ASSERT_GT(w[r], 0) << "u " << u;
    }
}

struct ChoiceFixture {
  TestModel model;
  MatrixF64 weight;
  ChoiceScratch scratch;

  // Three compartments 4..6, two layers.
  explicit ChoiceFixture(const std::vector<std::vector<double>>& nodal,
                         const std::vector<std::vector<std::vector<double>>>& edged) {
    ModelShape shape;
    shape.node_begin = 1;
    shape.node_end = 3;
    shape.status_begin = 4;
    shape.comp_num = nodal.size();
    shape.layer_num = edged.size();
    ModelBuilder b(shape);
    b.nodal = nodal;
    b.edged = edged;
    finish_model(b, model);
    weight = alloc_matrix_f64(shape.layer_num, shape.node_end);
    init_choice_scratch(scratch, model.trans);
  }
  Event choose(uint32_t node, uint64_t compartment, Rng& rng) {
    model.status.status[node] = compartment;
    Event ev;
    ev.node = node;
    choose_transition(weight, model.graph, model.trans, model.status, ev, scratch, rng);
    return ev;
  }
};

TEST(ChooseTransition, TakesTwoDrawsGroupFirstThenCandidate) {
  ChoiceFixture f({{0.5, 1, 0}, {0, 0, 2}, {1, 1, 1}},
                  {{{0, 3, 1}, {0, 0, 0}, {1, 0, 0}}, {{2, 0, 1}, {0, 1, 0}, {0, 0, 4}}});
  f.weight[0][2] = 1.5;
  f.weight[1][2] = -0.5;  // a negative weight takes part as it is
  const uint64_t M = 3, L = 2;
  for (uint64_t seed = 0; seed < 300; ++seed) {
    for (uint64_t from = 4; from < 7; ++from) {
      Rng rng;
      rng_seed(rng, seed, 5);
      Rng expected_rng = rng;
      const double u_group = rng_uniform(expected_rng);
      const double u_pick = rng_uniform(expected_rng);
      std::vector<double> nodal(M), edged(L * M);
      double sum = 0, total = 0;
      for (uint64_t m = 0; m < M; ++m) sum += nodal[m] = f.model.trans.nodal[from][4 + m];
      for (uint64_t k = 0; k < L; ++k)
        for (uint64_t m = 0; m < M; ++m)
          total += edged[k * M + m] = f.model.trans.edged[k][from][4 + m] * f.weight[k][2];
      const uint64_t i = sum / (total + sum) > u_group ? sample(nodal, u_pick) : sample(edged, u_pick);

      const Event ev = f.choose(2, from, rng);
      EXPECT_EQ(ev.from, from);
      EXPECT_EQ(ev.to, 4 + i % M) << "seed " << seed;
      // Exactly two numbers were taken.
      EXPECT_EQ(rng_next(rng), rng_next(expected_rng));
    }
  }
}

TEST(ChooseTransition, EdgeCasesOfTheGroups) {
  Rng rng;
  rng_seed(rng, 77, 5);
  {
    // One compartment: always the first id.
    ChoiceFixture f({{2}}, {{{1}}});
    f.weight[0][1] = 3;
    for (int i = 0; i < 100; ++i) EXPECT_EQ(f.choose(1, 4, rng).to, 4u);
  }
  {
    // Nodal sum 0, edge-based total positive: always the edge-based group,
    // whose only positive candidate is layer 1 -> compartment 5.
    ChoiceFixture f({{0, 0}, {0, 0}}, {{{0, 0}, {0, 0}}, {{0, 1}, {0, 0}}});
    f.weight[1][1] = 1;
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(f.choose(1, 4, rng).to, 5u);
  }
  {
    // Both sums 0: the edge-based group and its last candidate.
    ChoiceFixture f({{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, {{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}});
    for (int i = 0; i < 100; ++i) EXPECT_EQ(f.choose(1, 5, rng).to, 6u);
  }
  {
    // Nodal only: the edge-based group is never taken although the node
    // has an inducer weight, since its edge-based row is 0.
    ChoiceFixture f({{0, 1}, {0, 0}}, {{{0, 0}, {0, 0}}});
    f.weight[0][1] = 5;
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(f.choose(1, 4, rng).to, 5u);
  }
  {
    // The node's own compartment can be drawn (a self-event).
    ChoiceFixture f({{1, 0}, {0, 0}}, {{{0, 0}, {0, 0}}});
    EXPECT_EQ(f.choose(1, 4, rng).to, 4u);
  }
}

// Targets come out in proportion to their rates: nodal and edge-based
// candidates of the same target add up, whichever layer they come from.
TEST(ChooseTransition, FrequenciesFollowTheRates) {
  ChoiceFixture f({{0.5, 1, 0}, {0, 0, 0}, {0, 0, 0}},
                  {{{0, 0.25, 1}, {0, 0, 0}, {0, 0, 0}}, {{0.5, 0, 0.5}, {0, 0, 0}, {0, 0, 0}}});
  f.weight[0][1] = 2;
  f.weight[1][1] = 3;
  // Rates: to 4: 0.5 + 3*0.5 = 2; to 5: 1 + 2*0.25 = 1.5; to 6: 2*1 + 3*0.5 = 3.5.
  const double rates[3] = {2, 1.5, 3.5};
  const double total = 7;
  Rng rng;
  rng_seed(rng, 4242, 5);
  const int n = 200000;
  int count[3] = {0, 0, 0};
  for (int i = 0; i < n; ++i) ++count[f.choose(1, 4, rng).to - 4];
  for (int c = 0; c < 3; ++c) {
    const double p = rates[c] / total;
    const double se = std::sqrt(p * (1 - p) / n);
    EXPECT_NEAR(count[c] / static_cast<double>(n), p, 5 * se) << "target " << 4 + c;
  }
}

}  // namespace
