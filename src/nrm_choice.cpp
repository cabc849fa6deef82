// The choice of a fired node's target compartment: first the group (nodal or
// edge-based) in proportion to the group sums, then one candidate of the
// group in proportion to its rate.
#include <algorithm>
#include <cstdio>
#include <limits>

#include "console.h"
#include "nrm.h"
#include "nrm_internal.h"

namespace {

// Byte count for a message; saturates instead of wrapping.
size_t bytes_of_doubles(uint64_t a, uint64_t b) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  if (a > max - b || a + b > max / 8) return static_cast<size_t>(max);
  return static_cast<size_t>((a + b) * 8);
}

uint64_t sample_cumulative(const double* weights, uint64_t n, double* prefix, Rng& rng) {
  return sample_cumulative_at(weights, n, prefix, rng_uniform(rng));
}

}  // namespace

void init_choice_scratch(ChoiceScratch& scratch, const TransParam& trans) {
  const uint64_t B = trans.status_begin, M = trans.comp_num, L = trans.layer_num;
  scratch.nodal = alloc_zeroed<double>(M);
  if (!scratch.nodal)
    fatal("Memory allocation failure for temp nodal rate sumation list, size[%zu]\n",
          bytes_of_doubles(B, M + 1));
  const bool fits = M == 0 || L <= std::numeric_limits<uint64_t>::max() / M;
  const uint64_t LM = fits ? L * M : 0;
  if (fits) scratch.edged = alloc_zeroed<double>(LM);
  if (!scratch.edged)
    fatal("Memory allocation failure for temp edge based rate sumation list, size[%zu]\n",
          fits ? bytes_of_doubles(B, LM + 1) : static_cast<size_t>(std::numeric_limits<uint64_t>::max()));
  const uint64_t longest = std::max(M, LM);
  scratch.prefix = alloc_zeroed<double>(longest + 1);
  if (!scratch.prefix)
    fatal("Memory allocation failure for temp rate sumation list, size[%zu]\n", bytes_of_doubles(longest, 1));
  scratch.weight = alloc_zeroed<double>(L);
  if (!scratch.weight) fatal("Memory allocation failure, size[%zu]\n", bytes_of_doubles(L, 0));
}

int choose_transition(const MatrixF64& inducer_weight, const Graph& graph, const TransParam& trans,
                      const NodeStatus& status, Event& event, ChoiceScratch& scratch, Rng& rng) {
  double* weight = scratch.weight.get();
  for (uint64_t k = 0; k < graph.layer_num; ++k) weight[k] = inducer_weight[k][event.node];
  return choose_transition_weights(status.status[event.node], weight, graph.layer_num, trans, event, scratch,
                                   rng);
}

int choose_transition_weights(uint64_t from, const double* node_weight, uint64_t layer_num,
                              const TransParam& trans, Event& event, ChoiceScratch& scratch, Rng& rng) {
  const uint64_t B = trans.status_begin, M = trans.comp_num, L = layer_num;
  event.from = from;

  const double* nodal_row = trans.nodal[event.from].columns();
  double* nodal = scratch.nodal.get();
  double sum = 0;
  for (uint64_t m = 0; m < M; ++m) {
    nodal[m] = nodal_row[m];
    sum += nodal[m];
  }

  // Every layer takes part, whatever the sign of its inducer weight.
  double* edged = scratch.edged.get();
  double total = 0;
  for (uint64_t k = 0; k < L; ++k) {
    const double* row = trans.edged[k][event.from].columns();
    const double w = node_weight[k];
    for (uint64_t m = 0; m < M; ++m) {
      edged[k * M + m] = row[m] * w;
      total += edged[k * M + m];
    }
  }

  // u < 1, so a group whose sum is 0 is never taken while the other's is
  // positive; 0 / 0 is not above u, so an all-zero node takes the
  // edge-based group.
  const double u = rng_uniform(rng);
  uint64_t i;
  if (sum / (total + sum) > u)
    i = sample_cumulative(nodal, M, scratch.prefix.get(), rng);
  else
    i = sample_cumulative(edged, L * M, scratch.prefix.get(), rng);
  event.to = B + (M ? i % M : 0);
  return 0;
}

int choose_split(uint64_t from, const TransParam& trans, Event& event, ChoiceScratch& scratch, Rng& rng) {
  const uint64_t B = trans.status_begin, M = trans.comp_num;
  event.from = from;
  event.to = B + sample_cumulative(trans.split.data() + (from - B) * M, M, scratch.prefix.get(), rng);
  return 0;
}

uint64_t sample_cumulative_at(const double* weights, uint64_t n, double* prefix, double u) {
  if (n == 0) return 0;
  prefix[0] = 0;
  for (uint64_t j = 0; j < n; ++j) prefix[j + 1] = prefix[j] + weights[j];
  const double* C = prefix + 1;  // C[i]: the sum of weights 0 .. i
  const double e = u * C[n - 1];

  // The smallest i with C[i] > e; n - 1 when none exceeds it.
  uint64_t r = 0;
  uint64_t lo = 0, hi = n - 1;
  if (hi != 0) {
    for (;;) {
      if (hi == lo + 1) {
        r = C[lo] > e ? lo : hi;
        break;
      }
      const uint64_t mid = lo + (hi - lo) / 2;
      if (C[mid] > e)
        hi = mid;
      else
        lo = mid;
    }
  }
  // A negative weight makes the prefix sums fall; the search can then land
  // past the candidate whose sum first exceeded e. Step back over the fall.
  while (r > 0 && C[r - 1] > C[r]) --r;
  return r;
}
