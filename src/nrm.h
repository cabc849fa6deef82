// The simulation engine: next-reaction method over the loaded model.
//
// run_simulation prepares the working structures once (the adjacency, which
// groups the edges by source, the inducer weights, the node rates), then
// runs the simulation rounds. Each round fires, one event at a time, the
// node with the earliest next time held in the reaction list (nrm_heap.h),
// draws its target compartment, and updates only the fired node and the
// nodes its edges reach on the layers whose inducer the event touches.
// This header is what the modules of the engine offer each other; the
// steps that only the tests drive on their own are in nrm_internal.h, and the
// working state of a run is in nrm_engine.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "model.h"
#include "nrm_measures.h"
#include "nrm_output_file.h"
#include "nrm_writer.h"
#include "rng.h"

// A rate under this threshold counts as zero (2^-23).
constexpr double RATE_EPSILON = 1.1920928955078125e-07;
// The next time of a node that cannot fire: the largest finite double.
constexpr double TIME_NEVER = 1.7976931348623157e308;

// How the rounds of a run of several rounds are spread over threads.
struct ThreadOptions {
  // The workers asked for; 0: one per hardware thread (in a job of several
  // ranks, the machine's threads shared among its ranks). Never more run than
  // there are rounds, nor more than fit in memory.
  uint32_t threads = 0;
  // The memory the workers may fill, in bytes; 0: the environment variable
  // DAZOV_MEMORY_LIMIT when it is set, else what the system reports as
  // available.
  uint64_t memory_bytes = 0;
  // The rounds go to a RoundReceiver: each worker then keeps its current
  // round's table apart from its own, which its memory counts.
  bool receiver = false;
};

// Runs every simulation round and writes the result file (and the rounds
// file). Returns 0, or -1 when a file cannot be written, an event falls
// outside the interval table, or the run is stopped.
int run_simulation(Graph& graph, TransParam& trans, NodeStatus& status, SimParam& sim,
                   const ThreadOptions& options = ThreadOptions{});

// The outputs a run writes, the result file first (the files beside it
// with several rounds only), for the same-target checks.
std::vector<NamedOutput> output_names(const SimParam& sim);

// Set from outside the engine (a signal handler, another thread) to end the
// run: every round in progress stops at its next event, and run_simulation
// returns -1 without its final report and without a message of its own. It
// is lock-free, so a signal handler may set it; the engine never clears it.
extern std::atomic<bool> simulation_stop_requested;

// ---------------------------------------------------------------------------
// Preprocessing (nrm_prep.cpp)

// Tables of rows addressed [row][column]; every row is owned.
using MatrixF64 = std::vector<Array<double>>;
using MatrixI64 = std::vector<Array<int64_t>>;

// Zero-filled tables of `rows` rows of `cols` entries: the inducer weights,
// a row per layer, and the interval table, a row per compartment. An
// allocation failure prints the table, the row and its size, and ends the
// process with status -1.
MatrixF64 alloc_matrix_f64(uint64_t rows, uint64_t cols);
MatrixI64 alloc_matrix_i64(uint64_t rows, uint64_t cols);

// Ends the process with a message naming the layer, the edge and the ids
// when a stored edge lies outside [node_begin, node_end), or a node's
// compartment outside [status_begin, status_begin + comp_num): every later
// step indexes arrays with them.
void check_model_ranges(const Graph& graph, const TransParam& trans, const NodeStatus& status);

// The edges of one layer as the event loop walks them: the edges leaving
// node v are the positions offset[v] .. offset[v + 1] - 1 of `dst` (and of
// `weight` on a weighted graph). offset has node_end + 1 entries and never
// decreases, so no special case is needed for node_begin or for nodes above
// the largest source.
struct LayerAdjacency {
  Array<uint32_t> offset;
  Array<uint32_t> dst;   // the other end of each edge
  Array<double> weight;  // only on a weighted graph
};

// Per layer: the stored edges grouped by source, each node's edges in the
// order of the stored array (the order of the edge file, and on an
// undirected network the reverse copies after the edges as read). Linear in
// the edges. The edges must lie in the node range (check_model_ranges), and
// a layer must hold fewer than 2^32 of them, as the loader ensures, for the
// 32-bit offsets.
std::vector<LayerAdjacency> build_adjacency(const Graph& graph);

// Refuses, with its message and exit status -1, a model where a node can
// reach a rate that is not finite: for the configured rates and for those
// every rate action of sim.schedule leaves, the nodal total of a
// compartment plus, per layer, its edge-based total times the largest
// inducer weight a node can have there (the summed weight of its edges in).
void check_rate_bounds(const Graph& graph, const TransParam& trans, const SimParam& sim,
                       const std::vector<LayerAdjacency>& adjacency);

// Per layer: the edges reaching each node, `dst` holding their sources in
// ascending order (a source's repeated edges in adjacency order).
std::vector<LayerAdjacency> build_reverse_adjacency(const std::vector<LayerAdjacency>& forward,
                                                    uint32_t node_end);

// Drops the stored edge arrays, which nothing reads once the adjacency holds
// the edges; the counts and the node range stay.
void release_edge_arrays(Graph& graph);

// The inducer weights, per layer and node: the count (or summed weight) of
// the edges reaching the node from nodes in the layer's inducer
// compartment, each node's terms added in the order of the adjacency; with
// trans.infectiousness (which the engine fills in when only node factors
// are given) each edge's term is its weight times the source's infectivity
// times the infectiousness of the source's compartment. Then every node's
// total rate into `rate` (node_end entries), its weights multiplied by its
// susceptibility. Returns the sum of the rates.
double init_weights_and_rates(const Graph& graph, const TransParam& trans, const NodeStatus& status,
                              const std::vector<LayerAdjacency>& adjacency, MatrixF64& inducer_weight,
                              Array<double>& rate);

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

// The target at the end of a sojourn of [DURATION]: event.from set to
// `from`, a compartment drawn in proportion to from's row of trans.split
// (one draw). Returns 0.
int choose_split(uint64_t from, const TransParam& trans, Event& event, ChoiceScratch& scratch, Rng& rng);

// ---------------------------------------------------------------------------
// Result file (nrm_result.cpp)

// The ids that could have induced an event, appended to its result line:
// " [self],[layer 0 ids],...,[layer L-1 ids]": the neighbours in the
// layer's inducer compartment, or with trans.infectiousness those whose
// infectiousness times infectivity is positive. `inducers` holds per layer
// the edges along which a node can be induced by others: the outgoing edges
// on an undirected network (every edge is stored both ways), the reversed
// edges on a directed one.
void write_inducer_sources(const Graph& graph, const TransParam& trans, const NodeStatus& status,
                           const Event& event, const std::vector<LayerAdjacency>& inducers, ResultWriter& out);

// The same ids group by group, for any form of output: group() opens the
// node's own group and then each layer's, id(j) gives each id in order.
template <class Group, class Id>
void visit_inducer_sources(const Graph& graph, const TransParam& trans, const NodeStatus& status,
                           const Event& event, const std::vector<LayerAdjacency>& inducers, Group group,
                           Id id) {
  group();
  if (trans.nodal[event.from][event.to] > 0) id(event.node);
  const uint64_t B = trans.status_begin, M = trans.comp_num;
  for (uint64_t k = 0; k < graph.layer_num; ++k) {
    group();
    if (!(trans.edged[k][event.from][event.to] > 0)) continue;
    const LayerAdjacency& a = inducers[k];
    const uint32_t first = a.offset[event.node], last = a.offset[uint64_t{event.node} + 1];
    if (trans.infectiousness.empty()) {
      const uint64_t inducer = trans.inducer[k];
      for (uint32_t e = first; e < last; ++e)
        if (status.status[a.dst[e]] == inducer) id(a.dst[e]);
      continue;
    }
    // The neighbours that add to the weight: infectious on the layer, and
    // infective (the edge weight is not looked at, as for the inducer).
    const double* row = trans.infectiousness.data() + k * M;
    for (uint32_t e = first; e < last; ++e) {
      const uint32_t j = a.dst[e];
      const double f = trans.infectivity.empty() ? 1.0 : trans.infectivity[j];
      if (row[status.status[j] - B] * f > 0) id(j);
    }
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
  // With a flow file, cell [c][j] counts the transitions of flow column c
  // in interval j, summed over the rounds (nrm_measures.h); empty otherwise.
  MatrixI64 flows;
  const FlowColumns* columns = nullptr;
  // With a summary file, the populations of the round being counted.
  RoundPeaks* peaks = nullptr;
  // Either of the two: each event is measured further.
  bool measures = false;
};

// A zero table of the run's intervals for every compartment; an allocation
// failure ends the process with its message.
void interval_table_init(IntervalTable& table, const SimParam& sim, const TransParam& trans);

// Ends the process when the averaged table of sim.sim_rounds rounds (more
// than one) of `nodes` nodes could overflow: its cells are exact 64-bit sums
// over the rounds, of counts of up to `nodes` each, so rounds * nodes must
// not exceed INT64_MAX. This also keeps every round number, and the one
// after the last, within 64 bits.
void check_rounds_fit_table(const SimParam& sim, uint64_t nodes);

// Counts the event in its interval. An event at max_time goes to the last
// interval. False when the event has no interval (no intervals at all, or a
// time beyond max_time): the run must end after print_interval_error.
// A scheduled move (`move`) counts under its own flow column.
bool interval_table_add(IntervalTable& table, double time, const Event& event, bool move = false);
void print_interval_error(const IntervalTable& table, double time);

// Adds every cell of `from` into `into`, of the same shape: integer sums,
// so the order in which tables are added does not matter.
void interval_table_merge(IntervalTable& into, const IntervalTable& from);
void interval_table_clear(IntervalTable& table);

// Appends one round's lines of the rounds file: "round time n1 .. nM" at
// time 0 and at the end of every interval, from the round's own table and
// the initial populations in `status`.
void append_round_lines(std::string& text, uint64_t round, const IntervalTable& round_table,
                        const NodeStatus& status);
// Bytes append_round_lines makes at most for one round.
uint64_t round_lines_bytes(const IntervalTable& table, uint64_t comp_num, uint64_t rounds);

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
  double (*clock)() = nullptr;  // clock_seconds; a test may pass its own
  // A worker of a threaded run prints nothing: every PROGRESS_PUBLISH_EVENTS
  // events it stores into *publish the events of its earlier rounds
  // (published_base) and of this one, for the thread that prints.
  std::atomic<uint64_t>* publish = nullptr;
  uint64_t published_base = 0;
};
constexpr int32_t PROGRESS_PUBLISH_EVENTS = 1 << 16;

void progress_init(ProgressMeter& meter, const uint64_t* events, double start_time);
void progress_init_worker(ProgressMeter& meter, const uint64_t* events, std::atomic<uint64_t>* publish);

// Counts one event; prints "elapse time[...], [N]events generated" when the
// countdown runs out (or publishes the count, for a worker).
void progress_report(ProgressMeter& meter);
inline void progress_tick(ProgressMeter& meter) {
  if (--meter.countdown > 0) return;
  progress_report(meter);
}

// Seconds aimed for between two reports, growing with the elapsed time.
int32_t progress_interval(double elapsed);
// The progress line itself.
void print_progress(double elapsed, uint64_t events);
