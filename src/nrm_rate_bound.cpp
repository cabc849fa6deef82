// The largest rate a node can reach, checked before the rounds: the nodal
// total of its compartment plus, on every layer, the edge-based total times
// its inducer weight there, which is at most the weight of all the edges
// that reach it. A rate that overflows would be infinite in the event step,
// fire transitions of rate 0 and turn later totals into NaN; it is refused
// for the configured rates and for the rates every action of [SCHEDULE]
// leaves, since the schedule is known at load time.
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

// The most one neighbour adds to an inducer weight on layer k per unit of
// edge weight: the layer's largest infectiousness, 1 without
// [INFECTIOUSNESS].
double strongest(const TransParam& trans, uint64_t k) {
  if (trans.infectiousness.empty()) return 1;
  const double* row = trans.infectiousness.data() + k * trans.comp_num;
  return *std::max_element(row, row + trans.comp_num);
}

double largest_factor(const std::vector<double>& factors, const Graph& graph) {
  if (factors.empty()) return 1;
  return *std::max_element(factors.begin() + graph.node_begin, factors.begin() + graph.node_end);
}

// An upper bound of every layer's LayerWeight from one pass along the
// weights (the sum of them all, times the largest factors), so that the
// exact pass, whose additions land all over the nodes, is only made for
// rates that come near the limit.
std::vector<double> weight_bounds(const Graph& graph, const TransParam& trans,
                                  const std::vector<LayerAdjacency>& adjacency) {
  std::vector<double> bound(adjacency.size(), 0);
  const double factors = largest_factor(trans.susceptibility, graph) * largest_factor(trans.infectivity, graph);
  for (size_t k = 0; k < adjacency.size(); ++k) {
    const LayerAdjacency& a = adjacency[k];
    const uint64_t n = a.offset[graph.node_end];
    if (!a.weight) {
      bound[k] = static_cast<double>(n);
    } else {
      for (uint64_t i = 0; i < n; ++i) bound[k] += std::fabs(a.weight[i]);
    }
    if (!trans.infectiousness.empty() || !trans.susceptibility.empty())
      bound[k] *= strongest(trans, k) * factors;
  }
  return bound;
}

// Per layer: the summed magnitude of the weights of the edges that reach
// each node (its weighted in-degree: the most it holds when every
// neighbour along them is in the inducer compartment), at its largest.
// With [INFECTIOUSNESS] or [NODE_FILE] each edge counts times its source's
// infectivity and the layer's largest infectiousness, and the sum times
// the node's susceptibility, which multiplies its edge-based rates.
std::vector<LayerWeight> largest_weights(const Graph& graph, const TransParam& trans,
                                         const std::vector<LayerAdjacency>& adjacency) {
  const bool graded = !trans.infectiousness.empty() || !trans.susceptibility.empty();
  const double* infectivity = trans.infectivity.empty() ? nullptr : trans.infectivity.data();
  const double* susceptibility = trans.susceptibility.empty() ? nullptr : trans.susceptibility.data();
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
      const double strength = strongest(trans, k);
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
                       std::vector<double>& exact, const Graph& graph, const TransParam& trans,
                       const std::vector<LayerAdjacency>& adjacency, std::vector<LayerWeight>& largest) {
  for (uint64_t c = first; c < last; ++c) {
    if (!row_overflow(r, c, bound).found) continue;
    if (largest.empty()) {
      largest = largest_weights(graph, trans, adjacency);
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
  const std::vector<double> bound = weight_bounds(graph, trans, adjacency);
  std::vector<double> exact;
  std::vector<LayerWeight> largest;
  Overflow o = rows_overflow(configured, 0, M, bound, exact, graph, trans, adjacency, largest);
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
    apply(now, configured, a, B);
    const bool every_row = a.kind == ActionKind::scale;
    const uint64_t first = every_row ? 0 : a.from - B, last = every_row ? M : a.from - B + 1;
    o = rows_overflow(now, first, last, bound, exact, graph, trans, adjacency, largest);
    if (o.found)
      fatal("error: section[SCHEDULE] line[%" PRIu64 "] [%s] %s: %s\n", a.line, number(a.time).c_str(),
            action_text(a).c_str(), reason(now, o, largest, B).c_str());
  }
}
