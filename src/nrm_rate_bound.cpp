// The largest rate a node can reach, checked before the rounds: the nodal
// total of its compartment plus, on every layer, the edge-based total times
// its inducer weight there, which is at most the weight of all the edges
// that reach it. A rate that overflows would be infinite in the event step,
// fire transitions of rate 0 and turn later totals into NaN; it is refused
// for the configured rates and for the rates, infectiousness and node
// factors every action of [SCHEDULE] leaves, since the schedule is known at
// load time.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <string>
#include <vector>

#include "console.h"
#include "nrm.h"
#include "nrm_memory.h"

namespace {

// The rates of the model as the actions leave them, by compartment -
// status_begin, with the row totals added in column order as the
// configuration reader and the round's copy add them.
struct Rates {
  uint64_t M = 0;
  std::vector<double> nodal;               // M x M
  std::vector<std::vector<double>> edged;  // per layer, M x M
  std::vector<double> nodal_total;         // M
  std::vector<std::vector<double>> edged_total;

  double row_total(const std::vector<double>& m, uint64_t c) const {
    double sum = 0;
    for (uint64_t d = 0; d < M; ++d) sum += m[c * M + d];
    return sum;
  }
};

Rates configured_rates(const TransParam& trans, uint64_t L) {
  const uint64_t B = trans.status_begin, M = trans.comp_num;
  Rates r;
  r.M = M;
  r.nodal.resize(M * M);
  r.edged.assign(L, std::vector<double>(M * M));
  for (uint64_t c = 0; c < M; ++c)
    for (uint64_t d = 0; d < M; ++d) {
      r.nodal[c * M + d] = trans.nodal[B + c][B + d];
      for (uint64_t k = 0; k < L; ++k) r.edged[k][c * M + d] = trans.edged[k][B + c][B + d];
    }
  r.nodal_total.resize(M);
  r.edged_total.assign(L, std::vector<double>(M));
  for (uint64_t c = 0; c < M; ++c) {
    r.nodal_total[c] = r.row_total(r.nodal, c);
    for (uint64_t k = 0; k < L; ++k) r.edged_total[k][c] = r.row_total(r.edged[k], c);
  }
  return r;
}

// The rates after a rate action, as the round applies it; the rows it
// changed are those of `from`, or every row of the layer for a scale.
void apply(Rates& r, const Rates& configured, const ScheduleAction& a, uint64_t B) {
  const uint64_t M = r.M;
  if (a.kind == ActionKind::nodal) {
    r.nodal[(a.from - B) * M + a.to - B] = a.value;
    r.nodal_total[a.from - B] = r.row_total(r.nodal, a.from - B);
  } else if (a.kind == ActionKind::edged) {
    r.edged[a.layer][(a.from - B) * M + a.to - B] = a.value;
    r.edged_total[a.layer][a.from - B] = r.row_total(r.edged[a.layer], a.from - B);
  } else {
    for (uint64_t i = 0; i < M * M; ++i) r.edged[a.layer][i] = a.value * configured.edged[a.layer][i];
    for (uint64_t c = 0; c < M; ++c) r.edged_total[a.layer][c] = r.row_total(r.edged[a.layer], c);
  }
}

// The largest inducer weight a node can have on a layer, and the first node
// that can have it.
struct LayerWeight {
  double weight = 0;
  uint32_t node = 0;
};

// The infectiousness and node factors in force: the configured ones, or
// as the actions leave them, in `own` (made at the first action that
// changes them: the inducer rows, or factors of 1, where none are
// configured). Null: the configuration has none.
struct Factors {
  uint64_t M = 0;
  const double* infectiousness = nullptr;  // [k * M + c - B]
  const double* susceptibility = nullptr;  // by node id
  const double* infectivity = nullptr;
  std::vector<double> own_infectiousness, own_susceptibility, own_infectivity;
  // Every value they have held so far, at its largest: the bound below
  // holds for each of their states.
  std::vector<double> strongest;  // per layer
  double susceptibility_max = 1, infectivity_max = 1;

  bool graded() const { return infectiousness || susceptibility; }
};

double largest_of(const double* factors, const Graph& graph) {
  if (!factors) return 1;
  return *std::max_element(factors + graph.node_begin, factors + graph.node_end);
}

// The most one neighbour adds to an inducer weight on layer k per unit of
// edge weight: the layer's largest infectiousness, 1 without it.
double strongest(const Factors& f, uint64_t k) {
  if (!f.infectiousness) return 1;
  const double* row = f.infectiousness + k * f.M;
  return *std::max_element(row, row + f.M);
}

Factors configured_factors(const Graph& graph, const TransParam& trans, uint64_t L) {
  Factors f;
  f.M = trans.comp_num;
  if (!trans.infectiousness.empty()) f.infectiousness = trans.infectiousness.data();
  if (!trans.susceptibility.empty()) {
    f.susceptibility = trans.susceptibility.data();
    f.infectivity = trans.infectivity.data();
  }
  for (uint64_t k = 0; k < L; ++k) f.strongest.push_back(strongest(f, k));
  f.susceptibility_max = largest_of(f.susceptibility, graph);
  f.infectivity_max = largest_of(f.infectivity, graph);
  return f;
}

// An infectiousness or node action on the factors in force.
void apply_factors(Factors& f, const Graph& graph, const TransParam& trans, const ScheduleAction& a) {
  const uint64_t B = trans.status_begin, M = f.M;
  if (a.kind == ActionKind::infectiousness) {
    if (f.own_infectiousness.empty()) {
      if (f.infectiousness) {
        f.own_infectiousness = trans.infectiousness;
      } else {
        f.own_infectiousness.assign(trans.layer_num * M, 0.0);
        for (uint64_t k = 0; k < trans.layer_num; ++k) f.own_infectiousness[k * M + trans.inducer[k] - B] = 1;
      }
      f.infectiousness = f.own_infectiousness.data();
    }
    f.own_infectiousness[a.layer * M + a.from - B] = a.value;
    f.strongest[a.layer] = std::max(f.strongest[a.layer], a.value);
    return;
  }
  if (f.own_susceptibility.empty()) {
    if (f.susceptibility) {
      f.own_susceptibility = trans.susceptibility;
      f.own_infectivity = trans.infectivity;
    } else {
      f.own_susceptibility.assign(graph.node_end, 1.0);
      f.own_infectivity.assign(graph.node_end, 1.0);
    }
    f.susceptibility = f.own_susceptibility.data();
    f.infectivity = f.own_infectivity.data();
  }
  f.own_susceptibility[a.node] = a.value;
  f.own_infectivity[a.node] = a.infectivity;
  f.susceptibility_max = std::max(f.susceptibility_max, a.value);
  f.infectivity_max = std::max(f.infectivity_max, a.infectivity);
}

// The summed magnitude of every layer's edge weights (its edge count
// without weights).
std::vector<double> summed_weights(const Graph& graph, const std::vector<LayerAdjacency>& adjacency) {
  std::vector<double> sum(adjacency.size(), 0);
  for (size_t k = 0; k < adjacency.size(); ++k) {
    const LayerAdjacency& a = adjacency[k];
    const uint64_t n = a.offset[graph.node_end];
    if (!a.weight) {
      sum[k] = static_cast<double>(n);
    } else {
      for (uint64_t i = 0; i < n; ++i) sum[k] += std::fabs(a.weight[i]);
    }
  }
  return sum;
}

// An upper bound of every layer's LayerWeight from the summed weights
// (times the largest factors), so that the exact pass, whose additions land
// all over the nodes, is only made for rates that come near the limit.
std::vector<double> weight_bounds(const std::vector<double>& summed, const Factors& f) {
  std::vector<double> bound = summed;
  if (f.graded())
    for (size_t k = 0; k < bound.size(); ++k)
      bound[k] *= f.strongest[k] * f.susceptibility_max * f.infectivity_max;
  return bound;
}

// Per layer: the summed magnitude of the weights of the edges that reach
// each node (its weighted in-degree: the most it holds when every
// neighbour along them is in the inducer compartment), at its largest.
// With [INFECTIOUSNESS] or [NODE_FILE] each edge counts times its source's
// infectivity and the layer's largest infectiousness, and the sum times
// the node's susceptibility, which multiplies its edge-based rates.
std::vector<LayerWeight> largest_weights(const Graph& graph, const Factors& f,
                                         const std::vector<LayerAdjacency>& adjacency) {
  const bool graded = f.graded();
  const double* infectivity = f.infectivity;
  const double* susceptibility = f.susceptibility;
  std::vector<LayerWeight> largest(adjacency.size());
  Array<double> in = alloc_huge<double>(graph.node_end);
  if (!in) fatal("Memory allocation failure, size[%zu]\n", static_cast<size_t>(graph.node_end) * 8);
  for (size_t k = 0; k < adjacency.size(); ++k) {
    const LayerAdjacency& a = adjacency[k];
    std::fill_n(in.get(), graph.node_end, 0.0);
    for (uint32_t v = graph.node_begin; v < graph.node_end; ++v) {
      const double f = infectivity ? infectivity[v] : 1.0;
      for (uint32_t i = a.offset[v]; i < a.offset[uint64_t{v} + 1]; ++i)
        in[a.dst[i]] += (a.weight ? std::fabs(a.weight[i]) : 1.0) * f;
    }
    if (graded) {
      const double strength = strongest(f, k);
      for (uint32_t v = graph.node_begin; v < graph.node_end; ++v)
        in[v] *= strength * (susceptibility ? susceptibility[v] : 1.0);
    }
    LayerWeight& w = largest[k];
    w.node = graph.node_begin;
    for (uint32_t v = graph.node_begin; v < graph.node_end; ++v)
      if (in[v] > w.weight) w = {in[v], v};
  }
  return largest;
}

// Where a row overflows: the layer whose term makes the sum infinite (-1:
// the nodal total itself), or none.
struct Overflow {
  bool found = false;
  int64_t layer = -1;
  uint64_t row = 0;
};

Overflow row_overflow(const Rates& r, uint64_t c, const std::vector<double>& weight) {
  double rate = r.nodal_total[c];
  if (!std::isfinite(rate)) return {true, -1, c};
  for (size_t k = 0; k < weight.size(); ++k) {
    rate += r.edged_total[k][c] * weight[k];
    if (!std::isfinite(rate)) return {true, static_cast<int64_t>(k), c};
  }
  return {};
}

// The rows [first, last) against the cheap bounds, and against the exact
// weights (made on the first need) when a bound overflows.
Overflow rows_overflow(const Rates& r, uint64_t first, uint64_t last, const std::vector<double>& bound,
                       std::vector<double>& exact, const Graph& graph, const Factors& f,
                       const std::vector<LayerAdjacency>& adjacency, std::vector<LayerWeight>& largest) {
  for (uint64_t c = first; c < last; ++c) {
    if (!row_overflow(r, c, bound).found) continue;
    if (largest.empty()) {
      largest = largest_weights(graph, f, adjacency);
      for (const LayerWeight& w : largest) exact.push_back(w.weight);
    }
    const Overflow o = row_overflow(r, c, exact);
    if (o.found) return o;
  }
  return {};
}

std::string number(double value) {
  char text[64];
  snprintf(text, sizeof text, "%.6g", value);
  return text;
}

// What the message says of the overflowing row: the largest rate of its
// row on the layer, times the weight of the node that attains it.
std::string reason(const Rates& r, const Overflow& o, const std::vector<LayerWeight>& largest, uint64_t B) {
  const uint64_t M = r.M;
  if (o.layer < 0)
    return "nodal rates from compartment[" + std::to_string(B + o.row) +
           "] add up to a total that is not finite";
  const std::vector<double>& row = r.edged[static_cast<size_t>(o.layer)];
  uint64_t to = 0;
  for (uint64_t d = 1; d < M; ++d)
    if (row[o.row * M + d] > row[o.row * M + to]) to = d;
  const LayerWeight& w = largest[static_cast<size_t>(o.layer)];
  return "rate[" + std::to_string(B + o.row) + " -> " + std::to_string(B + to) + "] of layer[" +
         std::to_string(o.layer) + "] [" + number(row[o.row * M + to]) + "] times the inducer weight [" +
         number(w.weight) + "] of node[" + std::to_string(w.node) +
         "] (its edges in), summed over its row and the layers, is not finite";
}

std::string action_text(const ScheduleAction& a) {
  switch (a.kind) {
    case ActionKind::nodal:
      return "nodal rate[" + std::to_string(a.from) + " -> " + std::to_string(a.to) + "] becomes [" +
             number(a.value) + "]";
    case ActionKind::edged:
      return "edged rate[" + std::to_string(a.from) + " -> " + std::to_string(a.to) + "] of layer[" +
             std::to_string(a.layer) + "] becomes [" + number(a.value) + "]";
    case ActionKind::infectiousness:
      return "infectiousness of compartment[" + std::to_string(a.from) + "] on layer[" +
             std::to_string(a.layer) + "] becomes [" + number(a.value) + "]";
    case ActionKind::node:
      return "node[" + std::to_string(a.node) + "] susceptibility becomes [" + number(a.value) +
             "], infectivity [" + number(a.infectivity) + "]";
    default:
      return "scale layer[" + std::to_string(a.layer) + "] to [" + number(a.value) +
             "] times its configured rates";
  }
}

}  // namespace

void check_rate_bounds(const Graph& graph, const TransParam& trans, const SimParam& sim,
                       const std::vector<LayerAdjacency>& adjacency) {
  const uint64_t B = trans.status_begin, M = trans.comp_num, L = adjacency.size();
  const Rates configured = configured_rates(trans, L);
  Factors factors = configured_factors(graph, trans, L);
  const std::vector<double> summed = summed_weights(graph, adjacency);
  std::vector<double> bound = weight_bounds(summed, factors);
  std::vector<double> exact;
  std::vector<LayerWeight> largest;
  Overflow o = rows_overflow(configured, 0, M, bound, exact, graph, factors, adjacency, largest);
  if (o.found) {
    // The configured row: a nodal total that overflows is refused as the
    // configuration is read, so the row is one of the layer's.
    const uint64_t line = static_cast<uint64_t>(o.layer) * M + o.row + 1;
    fatal("error: section[EDGED_TRAN_MATRIX] line[%" PRIu64 "] %s\n", line,
          reason(configured, o, largest, B).c_str());
  }
  Rates now = configured;
  for (const ScheduleAction& a : sim.schedule) {
    // A law and the split of a compartment with one change no rate.
    if (a.kind == ActionKind::move || a.kind == ActionKind::duration ||
        (a.kind == ActionKind::nodal && has_law(trans, a.from)))
      continue;
    const bool weights = a.kind == ActionKind::infectiousness || a.kind == ActionKind::node;
    if (weights) {
      // The weights follow the factors: the exact ones are made again on
      // the next need.
      apply_factors(factors, graph, trans, a);
      bound = weight_bounds(summed, factors);
      exact.clear();
      largest.clear();
    } else {
      apply(now, configured, a, B);
    }
    const bool every_row = weights || a.kind == ActionKind::scale;
    const uint64_t first = every_row ? 0 : a.from - B, last = every_row ? M : a.from - B + 1;
    o = rows_overflow(now, first, last, bound, exact, graph, factors, adjacency, largest);
    if (o.found)
      fatal("error: section[SCHEDULE] line[%" PRIu64 "] [%s] %s: %s\n", a.line, number(a.time).c_str(),
            action_text(a).c_str(), reason(now, o, largest, B).c_str());
  }
}
