// The digests of a run's items (see nrm_mpi_digest.h).
#include "nrm_mpi_digest.h"

#include <cstring>

namespace {

// The finaliser of MurmurHash3: a bijection that spreads every input bit
// over the whole word.
uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

// The M x M rates of a matrix, its row totals left out (they follow from
// the rates): its own shape, so that the rates are one item and the
// compartment count another.
void add_rates(WordHash& h, const RateMatrix& m) {
  const uint64_t begin = m.row_begin(), end = m.row_end();
  h.add(end - begin);
  for (uint64_t a = begin; a < end; ++a)
    for (uint64_t b = begin; b < end; ++b) h.add_double(m[a][b]);
}

uint64_t one_word(uint64_t word) {
  WordHash h;
  h.add(1);
  h.add(word);
  return h.value();
}

uint64_t double_word(double value) {
  WordHash h;
  h.add(1);
  h.add_double(value);
  return h.value();
}

uint64_t nodal_digest(const TransParam& trans) {
  WordHash h;
  add_rates(h, trans.nodal);
  return h.value();
}

uint64_t edged_digest(const TransParam& trans) {
  WordHash h;
  h.add(trans.edged.size());
  for (const RateMatrix& m : trans.edged) add_rates(h, m);
  return h.value();
}

uint64_t inducer_digest(const TransParam& trans) {
  WordHash h;
  h.add(trans.inducer.size());
  for (uint64_t c : trans.inducer) h.add(c);
  return h.value();
}

uint64_t doubles_digest(const std::vector<double>& values) {
  WordHash h;
  h.add(values.size());
  for (double v : values) h.add_double(v);
  return h.value();
}

uint64_t node_factor_digest(const TransParam& trans) {
  WordHash h;
  h.add(doubles_digest(trans.susceptibility));
  h.add(doubles_digest(trans.infectivity));
  return h.value();
}

void add_duration(WordHash& h, const Duration& d) {
  h.add(static_cast<uint64_t>(d.form));
  h.add_double(d.a);
  h.add_double(d.b);
}

uint64_t schedule_digest(const SimParam& sim) {
  WordHash h;
  h.add(9 * sim.schedule.size());
  // The line an action came from names it in messages; it decides nothing.
  for (const ScheduleAction& a : sim.schedule) {
    h.add_double(a.time);
    h.add(static_cast<uint64_t>(a.kind));
    h.add(a.layer);
    h.add(a.from);
    h.add(a.to);
    h.add_double(a.value);
    h.add(a.count);
    h.add(a.node);
    h.add_double(a.infectivity);
    if (a.kind == ActionKind::duration) add_duration(h, a.sojourn);
  }
  return h.value();
}

// [DURATION]: every compartment's law and parameters (none without the
// section); the split is the nodal rows' item.
uint64_t duration_digest(const TransParam& trans) {
  WordHash h;
  h.add(trans.duration.size());
  for (const Duration& d : trans.duration) add_duration(h, d);
  return h.value();
}

uint64_t node_range_digest(const Graph& graph) {
  WordHash h;
  h.add(3);
  h.add(graph.node_begin);
  h.add(graph.node_end);
  h.add(graph.node_num);
  return h.value();
}

uint64_t edge_count_digest(const Graph& graph) {
  WordHash h;
  h.add(graph.edge_num.size());
  for (uint64_t n : graph.edge_num) h.add(n);
  return h.value();
}

// The stored edges, layer by layer in the order the engine reads them (on
// an undirected network the reverse copies included): one word per edge,
// and one more for its weight. The counts bound the arrays; their words are
// the edge counts' item.
uint64_t edge_digest(const Graph& graph) {
  WordHash h;
  for (uint64_t k = 0; k < graph.edge_num.size(); ++k) {
    const uint64_t n = graph.edge_num[k];
    if (k < graph.wedges.size() && graph.wedges[k]) {
      const WeightedEdge* e = graph.wedges[k].get();
      for (uint64_t j = 0; j < n; ++j) {
        h.add(uint64_t{e[j].src} << 32 | e[j].dst);
        h.add_double(e[j].weight);
      }
    } else if (k < graph.edges.size() && graph.edges[k]) {
      const Edge* e = graph.edges[k].get();
      for (uint64_t j = 0; j < n; ++j) h.add(uint64_t{e[j].src} << 32 | e[j].dst);
    }
  }
  return h.value();
}

uint64_t status_digest(const NodeStatus& status) {
  WordHash h;
  const bool stored = status.status != nullptr && status.node_end >= status.node_begin;
  h.add(stored ? status.node_end - status.node_begin : 0);
  if (stored)
    for (uint64_t v = status.node_begin; v < status.node_end; ++v) h.add(status.status[v]);
  return h.value();
}

}  // namespace

void WordHash::add(uint64_t word) { state_ = mix(state_ + word * 0x9e3779b97f4a7c15ULL); }

void WordHash::add_double(double value) {
  // -0 and 0 behave alike in every rate and time.
  if (value == 0) value = 0;
  uint64_t bits = 0;
  memcpy(&bits, &value, sizeof bits);
  add(bits);
}

RunDigest run_digest(const Graph& graph, const TransParam& trans, const NodeStatus& status, const SimParam& sim,
                     bool debug_level) {
  RunDigest d{};
  auto at = [&d](RunItem item) -> uint64_t& { return d[static_cast<size_t>(item)]; };
  at(RunItem::layer_number) = one_word(graph.layer_num);
  at(RunItem::compartment_number) = one_word(trans.comp_num);
  at(RunItem::status_begin) = one_word(trans.status_begin);
  at(RunItem::nodal_rates) = nodal_digest(trans);
  at(RunItem::edged_rates) = edged_digest(trans);
  at(RunItem::inducers) = inducer_digest(trans);
  at(RunItem::directed) = one_word(graph.directed != 0);
  at(RunItem::max_time) = double_word(sim.max_time);
  at(RunItem::max_events) = one_word(sim.max_events);
  at(RunItem::sim_rounds) = one_word(sim.sim_rounds);
  at(RunItem::interval_num) = one_word(sim.interval_num);
  at(RunItem::random_seed) = one_word(sim.random_seed);
  at(RunItem::rounds_file) = one_word(!sim.rounds_file.empty());
  at(RunItem::schedule) = schedule_digest(sim);
  at(RunItem::node_range) = node_range_digest(graph);
  at(RunItem::weighted) = one_word(graph.weighted != 0);
  at(RunItem::edge_counts) = edge_count_digest(graph);
  at(RunItem::edges) = edge_digest(graph);
  at(RunItem::initial_status) = status_digest(status);
  at(RunItem::infectiousness) = doubles_digest(trans.infectiousness);
  at(RunItem::node_factors) = node_factor_digest(trans);
  at(RunItem::durations) = duration_digest(trans);
  at(RunItem::debug_level) = one_word(debug_level);
  // Which of them are written decides the cells summed and the lines sent.
  at(RunItem::measure_files) =
      one_word(uint64_t{!sim.flow_file.empty()} | uint64_t{!sim.round_flows_file.empty()} << 1 |
               uint64_t{!sim.summary_file.empty()} << 2);
  return d;
}

const char* run_item_name(RunItem item) {
  switch (item) {
    case RunItem::layer_number: return "[layer number]";
    case RunItem::compartment_number: return "[compartment number]";
    case RunItem::status_begin: return "[STATUS_BEGIN]";
    case RunItem::nodal_rates: return "[NODAL_TRAN_MATRIX]";
    case RunItem::edged_rates: return "[EDGED_TRAN_MATRIX]";
    case RunItem::inducers: return "[INDUCER_LIST]";
    case RunItem::directed: return "[DIRECTED]";
    case RunItem::max_time: return "[MAX_TIME]";
    case RunItem::max_events: return "[MAX_EVENTS]";
    case RunItem::sim_rounds: return "[SIM_ROUNDS]";
    case RunItem::interval_num: return "[INTERVAL_NUM]";
    case RunItem::random_seed: return "[RANDOM_SEED]";
    case RunItem::rounds_file: return "[ROUNDS_FILE]";
    case RunItem::schedule: return "[SCHEDULE]";
    case RunItem::node_range: return "[node range]";
    case RunItem::weighted: return "[weighted]";
    case RunItem::edge_counts: return "[edge counts]";
    case RunItem::edges: return "[DATA_FILE] edges";
    case RunItem::initial_status: return "[STATUS_FILE] initial status";
    case RunItem::infectiousness: return "[INFECTIOUSNESS]";
    case RunItem::node_factors: return "[NODE_FILE] node factors";
    case RunItem::durations: return "[DURATION]";
    case RunItem::debug_level: return "level [DEBUG]";
    case RunItem::measure_files:
      return "[FLOW_FILE], [ROUND_FLOWS_FILE] or [SUMMARY_FILE] (whether one is written)";
    case RunItem::count: break;
  }
  return "[unknown item]";
}

RunItem first_difference(const RunDigest& a, const RunDigest& b) {
  for (size_t i = 0; i < RUN_ITEM_COUNT; ++i)
    if (a[i] != b[i]) return static_cast<RunItem>(i);
  return RunItem::count;
}
