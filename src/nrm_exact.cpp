// Exactness of the rates: which rates are fragile, the residues of summed
// weights, and the total added up again.
//
// The event step changes a node's rate by the change an edge makes
// (old + change) and the total rate by the same amount. Each addition
// rounds by at most 2^-53 of its result, and its result is at most the
// largest rate R a node can reach, so after n changes a carried rate is off
// by at most about n 2^-53 R, and a summed weight of layer k by n 2^-53 W_k.
// That is harmless while R stays within 2^20 of the smallest rate the
// process must still resolve: after 2^20 changes the carried error is below
// 2^-13 of it. The smallest rate to resolve is the smallest positive
// component of a rate (a nodal total, or an edge-based total times the
// smallest weight of its layer) and, where a rate can be exactly zero (no
// nodal rate, or a layer with negative weights), also 2^-10, so that the
// residue of a zero rate stays under RATE_EPSILON (2^20 2^-53 2^10 = 2^-23).
// The bound is taken over all compartments at once, since the total rate
// adds them all. Rates beyond it are fragile. With infectiousness or node
// factors a weight's term is its edge weight times the source's
// infectiousness and infectivity, and an edge-based rate counts times the
// node's susceptibility: each enters at its largest, and at its smallest
// positive value, over all the values the run can give it.
//
// With fragile rates the round takes the exact path of the event step: a
// changed node's rate is added up from its components (its nodal total and
// the edge-based totals times its weights and susceptibility, as the fired
// node's rate), on a layer whose weights are all positive a summed weight
// under half the smallest term is a residue and becomes 0 (a true sum of
// positive terms is 0 or at least the smallest one), and the total's rounding is
// bounded as it goes and the node rates are added up again before a total
// is written that may be off by more than 2^-30 of itself. Plain models, far
// inside the bound, never take that path: their arithmetic, and so their
// output, is that of the incremental step.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "console.h"
#include "nrm_engine.h"
#include "nrm_memory.h"

namespace {

constexpr double kRatioBound = 0x1p20;
constexpr double kZeroFloor = 0x1p-10;
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The largest inducer weight a node can hold on layer a: its weighted
// in-degree at most. On an undirected network every edge is stored both
// ways with its weight, so the weights that reach a node are those that
// leave it, read in order; a directed one takes a pass along the edges.
double layer_weight_bound(const Graph& graph, const LayerAdjacency& a) {
  const double* w = a.weight.get();
  double largest = 0;
  if (!graph.directed) {
    for (uint64_t v = graph.node_begin; v < graph.node_end; ++v) {
      double in = 0;
      for (uint32_t i = a.offset[v]; i < a.offset[v + 1]; ++i) in += w ? std::fabs(w[i]) : 1.0;
      largest = std::max(largest, in);
    }
    return largest;
  }
  Array<double> in = alloc_huge<double>(graph.node_end);
  if (!in) fatal("Memory allocation failure, size[%zu]\n", static_cast<size_t>(graph.node_end) * 8);
  std::fill_n(in.get(), graph.node_end, 0.0);
  for (uint64_t v = graph.node_begin; v < graph.node_end; ++v)
    for (uint32_t i = a.offset[v]; i < a.offset[v + 1]; ++i) in[a.dst[i]] += w ? std::fabs(w[i]) : 1.0;
  for (uint64_t v = graph.node_begin; v < graph.node_end; ++v) largest = std::max(largest, in[v]);
  return largest;
}

// The largest and the smallest positive value a factor takes.
struct Extremes {
  double largest = 0, smallest = kInfinity;
  void add(double v) {
    largest = std::max(largest, v);
    if (v > 0) smallest = std::min(smallest, v);
  }
};

// Per layer, the infectiousness a compartment can have there: 1 without
// graded weights (the inducer adds the edge weight), else every configured
// value of the layer's row and every value an action gives it.
std::vector<Extremes> infectiousness_extremes(const SharedState& s) {
  const uint64_t L = s.graph->layer_num, M = s.trans->comp_num;
  std::vector<Extremes> layer(L);
  if (s.mode == WeightMode::PLAIN) {
    for (Extremes& e : layer) e.add(1);
    return layer;
  }
  for (uint64_t k = 0; k < L; ++k)
    for (uint64_t c = 0; c < M; ++c) layer[k].add(s.trans->infectiousness[k * M + c]);
  for (size_t i = 0; i < s.schedule_length; ++i) {
    const ScheduleAction& a = s.sim->schedule[i];
    if (a.kind == ActionKind::infectiousness) layer[a.layer].add(a.value);
  }
  return layer;
}

// The node factors (susceptibility in `susceptibility`, infectivity in
// `infectivity`) any node can have: 1 without them, else every configured
// value and every value a node action gives.
void node_factor_extremes(const SharedState& s, Extremes& susceptibility, Extremes& infectivity) {
  if (s.mode != WeightMode::FACTORS) {
    susceptibility.add(1);
    infectivity.add(1);
    return;
  }
  const Graph& graph = *s.graph;
  for (uint64_t v = graph.node_begin; v < graph.node_end; ++v) {
    susceptibility.add(s.trans->susceptibility[v]);
    infectivity.add(s.trans->infectivity[v]);
  }
  for (size_t i = 0; i < s.schedule_length; ++i) {
    const ScheduleAction& a = s.sim->schedule[i];
    if (a.kind != ActionKind::node) continue;
    susceptibility.add(a.value);
    infectivity.add(a.infectivity);
  }
}

}  // namespace

// The factors enter with the extremes of every value the configuration and
// the schedule give them: the bounds hold in every state a round can reach,
// so that infectiousness and node actions leave them true (only rate
// actions, which change the totals, change the decision).
void exactness_init(SharedState& s) {
  const Graph& graph = *s.graph;
  const uint64_t L = graph.layer_num;
  const std::vector<Extremes> infectiousness = infectiousness_extremes(s);
  Extremes susceptibility, infectivity;
  node_factor_extremes(s, susceptibility, infectivity);
  s.susceptibility_max = susceptibility.largest;
  s.susceptibility_min = susceptibility.smallest;
  s.weight_bound.assign(L, 0);
  s.smallest_weight.assign(L, 1);
  s.residue_below.assign(L, -kInfinity);
  s.rates_from_components = true;
  for (uint64_t k = 0; k < L; ++k) {
    const LayerAdjacency& a = s.adjacency[k];
    double smallest = 1;
    bool positive = true;
    if (a.weight) {
      const uint64_t n = a.offset[graph.node_end];
      double least = kInfinity;
      for (uint64_t i = 0; i < n; ++i) {
        const double w = a.weight[i];
        positive &= w > 0;
        if (w < 0) s.rates_from_components = false;
        if (w != 0) least = std::min(least, std::fabs(w));
      }
      if (least < kInfinity) smallest = least;
    }
    // What one neighbour adds per unit of edge weight: its infectiousness
    // on the layer times its infectivity, both at least 0.
    const double term_largest = infectiousness[k].largest * infectivity.largest;
    const double term_smallest = infectiousness[k].smallest * infectivity.smallest;
    if (!(term_largest > 0)) continue;  // no neighbour ever adds a weight here
    s.weight_bound[k] = layer_weight_bound(graph, a) * term_largest;
    s.smallest_weight[k] = smallest * term_smallest;
    // A true sum of positive terms is 0 or at least the smallest of them.
    // Zero weights, and negative ones, keep the arithmetic as it is: their
    // sums can be anything, and add_initial_rates leaves out a weight of
    // zero or less.
    // Plain counts on a layer without weights add up exactly.
    if (positive && (a.weight || s.mode != WeightMode::PLAIN)) s.residue_below[k] = s.smallest_weight[k] / 2;
  }
  s.initial_fragile = rates_fragile(s, s.nodal_total.get(), s.edged_total.get());
}

bool rates_fragile(const SharedState& s, const double* nodal_total, const double* edged_total) {
  const uint64_t M = s.trans->comp_num, L = s.graph->layer_num;
  double largest = 0, smallest = kInfinity;
  for (uint64_t c = 0; c < M; ++c) {
    const double nodal = std::fabs(nodal_total[c]);
    double top = nodal, low = nodal > 0 ? nodal : kInfinity;
    bool zero = nodal == 0;
    for (uint64_t k = 0; k < L; ++k) {
      const double edged = std::fabs(edged_total[k * M + c]);
      if (edged == 0 || s.weight_bound[k] == 0 || s.susceptibility_max == 0) continue;
      top += edged * s.weight_bound[k] * s.susceptibility_max;
      low = std::min(low, edged * s.smallest_weight[k] * s.susceptibility_min);
      zero |= !s.rates_from_components;
    }
    if (top == 0) continue;  // the compartment has no rate
    if (zero) low = std::min(low, kZeroFloor);
    largest = std::max(largest, top);
    smallest = std::min(smallest, low);
  }
  // Not finite (the bound of the weights can exceed the exact largest
  // weight that the load-time check allows): fragile too.
  return !(largest <= kRatioBound * smallest);
}

bool snap_residues(const SharedState& s, RoundState& r, uint32_t v) {
  bool snapped = false;
  for (uint64_t k = 0; k < s.graph->layer_num; ++k) {
    double& w = k == 0 ? r.records[v].weight0 : r.weight[k][v];
    if (w != 0 && w < s.residue_below[k]) {
      w = 0;
      snapped = true;
    }
  }
  return snapped;
}

// After rate changes or cancelling events an incremental total can cancel to
// nothing (1e20 added and taken away again leaves 0 of the 3 it held, or
// less): the sum of the node rates is the total.
double summed_rates(const RoundState& r) {
  double total = 0;
  for (uint64_t v = r.list.b; v < r.list.end; ++v) total += r.records[v].rate;
  return total;
}
