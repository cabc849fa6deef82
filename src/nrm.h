// The simulation engine: next-reaction method over the loaded model.
//
// run_simulation prepares the working structures once (edges sorted by
// source, adjacency, inducer weights, node rates; nrm_engine.h holds them),
// then runs the simulation rounds. Each round fires, one event at a time,
// the node with the earliest next time held in the reaction list
// (nrm_heap.h), draws its target compartment, and updates only the fired
// node and the nodes its edges reach on the layers whose inducer the event
// touches. This header is what the modules of the engine offer each other;
// the steps that only the tests drive on their own are in nrm_internal.h.
#pragma once

#include <cstdint>
#include <vector>

#include "model.h"
#include "nrm_writer.h"
#include "rng.h"

// A rate under this threshold counts as zero (2^-23).
constexpr double RATE_EPSILON = 1.1920928955078125e-07;
// The next time of a node that cannot fire: the largest finite double.
constexpr double TIME_NEVER = 1.7976931348623157e308;

// Runs every simulation round and writes the result file. Returns 0, or -1
// when the result file cannot be written or an event falls outside the
// interval table.
int run_simulation(Graph& graph, TransParam& trans, NodeStatus& status, SimParam& sim);

// ---------------------------------------------------------------------------
// Preprocessing (nrm_prep.cpp)

// Tables of rows addressed [row][column]; every row is owned.
using MatrixF64 = std::vector<Array<double>>;
using MatrixU32 = std::vector<Array<uint32_t>>;
using MatrixI64 = std::vector<Array<int64_t>>;

// Zero-filled tables of `rows` rows of `cols` entries. An allocation failure
// prints its size and ends the process with status -1.
MatrixF64 alloc_matrix_f64(uint64_t rows, uint64_t cols);
MatrixU32 alloc_matrix_u32(uint64_t rows, uint64_t cols);
MatrixI64 alloc_matrix_i64(uint64_t rows, uint64_t cols);

// Orders edges of either kind by source id alone: -1, 0 or 1.
int compare_src(const Edge& a, const Edge& b);
int compare_src(const WeightedEdge& a, const WeightedEdge& b);

// Ends the process with a message naming the layer, the edge and the ids
// when a stored edge lies outside [node_begin, node_end), or a node's
// compartment outside [status_begin, status_begin + comp_num): every later
// step indexes arrays with them.
void check_model_ranges(const Graph& graph, const TransParam& trans, const NodeStatus& status);

// Sorts every layer's edge array in place by source.
void sort_edges(Graph& graph);

// Per layer, per node: the count (or summed weight) of the edges reaching
// the node from nodes in the layer's inducer compartment.
MatrixF64 init_inducer_weight(const Graph& graph, const NodeStatus& status, const TransParam& trans);

// Builds graph.index from the sorted edge arrays and returns it. An
// unsorted array ends the process with status -1, and so does a layer of
// more edges than its 32-bit entries can count.
MatrixU32& build_index(Graph& graph);

// Every node's total rate into `rate` (node_end entries); returns their sum.
double init_rates(const Graph& graph, const TransParam& trans, const NodeStatus& status,
                  const MatrixF64& inducer_weight, Array<double>& rate);

// The edges of one layer as the event loop walks them: the edges leaving
// node v are the positions offset[v] .. offset[v + 1] - 1 of `dst` (and of
// `weight` on a weighted graph), in the order of the sorted edge array.
// offset has node_end + 1 entries and never decreases, so no special case is
// needed for node_begin or for nodes above the largest source.
struct LayerAdjacency {
  Array<uint32_t> offset;
  Array<uint32_t> dst;     // the other end of each edge
  Array<double> weight;    // only on a weighted graph
};

// Per layer: the edges leaving each node, from the sorted edge arrays.
std::vector<LayerAdjacency> build_adjacency(const Graph& graph);
// Per layer: the edges reaching each node, `dst` holding their sources, in
// the order of the sorted edge array within each node.
std::vector<LayerAdjacency> build_reverse_adjacency(const Graph& graph);

// ---------------------------------------------------------------------------
// Transition choice (nrm_choice.cpp)

// The transition being fired.
struct Event {
  uint32_t node = 0;
  uint64_t from = 0;
  uint64_t to = 0;
};

// Candidate lists and prefix sums of choose_transition, made once per run so
// that an event allocates nothing.
struct ChoiceScratch {
  Array<double> nodal;   // comp_num candidates
  Array<double> edged;   // layer_num * comp_num candidates
  Array<double> prefix;  // one more than the longer list
  Array<double> weight;  // layer_num entries: the firing node's inducer weights
};

// Sizes the scratch lists for the model; a failed allocation ends the
// process with the list's message.
void init_choice_scratch(ChoiceScratch& scratch, const TransParam& trans);

// Sets event.from to `from` and event.to to a target drawn in proportion to
// the candidate rates, node_weight[k] being the node's inducer weight on
// layer k = 0 .. layer_num - 1. Takes exactly two draws: the group (nodal or
// edge-based), then the candidate inside it. Returns 0.
int choose_transition_weights(uint64_t from, const double* node_weight, uint64_t layer_num,
                              const TransParam& trans, Event& event, ChoiceScratch& scratch, Rng& rng);

// ---------------------------------------------------------------------------
// Result file (nrm_result.cpp)

// The ids that could have induced an event, appended to its result line:
// " [self],[layer 0 ids],...,[layer L-1 ids]". `inducers` holds per layer
// the edges along which a node can be induced by others: the outgoing edges
// on an undirected network (every edge is stored both ways), the reversed
// edges on a directed one.
void write_inducer_sources(const Graph& graph, const TransParam& trans, const NodeStatus& status,
                           const Event& event, const std::vector<LayerAdjacency>& inducers,
                           ResultWriter& out);

// The same ids group by group, for any form of output: group() opens the
// node's own group and then each layer's, id(j) gives each id in order.
template <class Group, class Id>
void visit_inducer_sources(const Graph& graph, const TransParam& trans, const NodeStatus& status,
                           const Event& event, const std::vector<LayerAdjacency>& inducers, Group group,
                           Id id) {
  group();
  if (trans.nodal[event.from][event.to] > 0) id(event.node);
  for (uint64_t k = 0; k < graph.layer_num; ++k) {
    group();
    if (!(trans.edged[k][event.from][event.to] > 0)) continue;
    const LayerAdjacency& a = inducers[k];
    const uint64_t inducer = trans.inducer[k];
    for (uint32_t e = a.offset[event.node], last = a.offset[uint64_t{event.node} + 1]; e < last; ++e)
      if (status.status[a.dst[e]] == inducer) id(a.dst[e]);
  }
}

// One event line: time, total rate before the event, node, from, to, the
// population of every compartment (annotation and line end are the
// caller's).
void write_event_line(ResultWriter& out, double time, double total_rate, const Event& event,
                      const NodeStatus& status);

// Net changes of the compartment counts per time interval, summed over the
// rounds: cell [r][j] for compartment status_begin + r and interval j.
struct IntervalTable {
  MatrixI64 cells;
  uint64_t interval_num = 0;
  double max_time = 0;
  uint64_t status_begin = 0;
};

// Counts the event in its interval. An event at max_time goes to the last
// interval. False, after the fatal interval message, when the event has no
// interval (no intervals at all, or a time beyond max_time).
bool interval_table_add(IntervalTable& table, double time, const Event& event);

// Writes the mean population of every compartment at every time point.
void write_interval_table(IntervalTable& table, const NodeStatus& status, uint64_t sim_rounds,
                          ResultWriter& out);

// "last moment population[ a b ... ]" on standard output.
void print_last_population(const NodeStatus& status);

// ---------------------------------------------------------------------------
// Progress report (nrm_progress.cpp)

// Paces the progress lines: at each report it estimates how many events
// fill the next reporting interval and counts them down, so that a call
// costs a decrement and a test between reports.
struct ProgressMeter {
  const uint64_t* events = nullptr;  // the event count of the current round
  uint64_t last_events = 0;
  int32_t countdown = 0;
  int32_t interval = 0;
  double start_time = 0;
  double elapsed = 0;
  double last_time = 0;
  double (*clock)() = nullptr;       // clock_seconds; a test may pass its own
};

void progress_init(ProgressMeter& meter, const uint64_t* events, double start_time);

// Counts one event; prints "elapse time[...], [N]events generated" when the
// countdown runs out.
void progress_report(ProgressMeter& meter);
inline void progress_tick(ProgressMeter& meter) {
  if (--meter.countdown > 0) return;
  progress_report(meter);
}
