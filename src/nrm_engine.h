// The engine's working state, split by lifetime.
//
// SharedState is made once per run from the loaded model and is only read
// while the rounds run: the adjacency the event loop walks, the row totals
// of the rate matrices, and the state every round starts from (node
// records, inducer weights, total rate). RoundState is what one round
// changes: the node records, the reaction list, the inducer weights of the
// layers after layer 0, the scratch lists, the round's random stream and its
// event count. A round runs on a RoundState of its own, so that rounds can
// run side by side on one SharedState.
#pragma once

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "model.h"
#include "nrm.h"
#include "nrm_heap.h"
#include "nrm_schedule.h"
#include "rng.h"

// How an event changes the inducer weights, decided once per run so that
// the event loop of a model without [INFECTIOUSNESS] and [NODE_FILE] runs
// as it always has:
//  - PLAIN: by the edge weight (or 1), up when the node enters the layer's
//    inducer compartment and down when it leaves it;
//  - GRADED: by the edge weight times the difference of infectiousness of
//    the two compartments on the layer;
//  - FACTORS: that times the node's infectivity, each neighbour's rate
//    changing by its susceptibility times its weight's change.
enum class WeightMode : uint8_t { PLAIN, GRADED, FACTORS };

struct SharedState {
  const Graph* graph = nullptr;
  const TransParam* trans = nullptr;
  const SimParam* sim = nullptr;

  std::vector<LayerAdjacency> adjacency;  // edges leaving each node
  std::vector<LayerAdjacency> reverse;    // edges reaching each node (directed annotation)
  // The edges along which a node is induced, as the annotation lists them.
  const std::vector<LayerAdjacency>* inducers = nullptr;

  // Row totals of the rate matrices, by compartment - status_begin, so that
  // the event step reads one flat array instead of a row list.
  Array<double> nodal_total;
  Array<double> edged_total;  // [k * comp_num + compartment - status_begin]

  // Every round starts from these: the records with their rates, layer 0
  // weights, compartments and layer 0 edge runs (positions unset), the
  // weights of layers 1 .. L - 1 (row 0 is empty: layer 0's live in the
  // records), and the sum of the rates.
  Array<NodeRecord> initial_records;
  MatrixF64 initial_weight;
  double initial_total_rate = 0;

  // The largest out-degree over the layers: room a round needs between the
  // two passes of a neighbour walk.
  uint64_t max_degree = 0;

  // The actions of sim->schedule that every round applies (those up to
  // max_time); 0 without a schedule.
  size_t schedule_length = 0;

  WeightMode mode = WeightMode::PLAIN;
  // [DURATION] is given: every node has a deadline beside its induced clock
  // (RoundState::later).
  bool durations = false;

  // The transitions a flow file counts (inactive without one).
  FlowColumns flow_columns;

  // What the exactness of the rates needs (nrm_exact.cpp), per layer: a
  // bound of the largest inducer weight a node can hold, the smallest
  // nonzero term of a summed weight (1 unweighted), both over every value
  // the configuration and the schedule give the factors, and the summed
  // weight below which a sum is a residue of rounding (half that smallest
  // term on a layer whose weights are all positive, else -infinity: no
  // residue can be told apart).
  std::vector<double> weight_bound;
  std::vector<double> smallest_weight;
  std::vector<double> residue_below;
  // The largest and the smallest positive susceptibility a node can have
  // (1 without node factors): they multiply every edge-based rate.
  double susceptibility_max = 1, susceptibility_min = 1;
  // No layer has a negative weight, so that a node's rate from its
  // components is the one add_initial_rates gives.
  bool rates_from_components = false;
  // Whether the configured rates are fragile (rates_fragile).
  bool initial_fragile = false;
};

// A neighbour whose rate the current event changes, between the two passes
// of the walk.
struct PendingChange {
  uint32_t node;
  double change;
};

struct RoundState {
  Array<NodeRecord> records;  // node_end records
  ReactionList list;
  MatrixF64 weight;  // layers 1 .. L - 1; row 0 empty
  Array<PendingChange> pending;
  // The change of each layer's inducer weights that the current event makes
  // along the fired node's edges, taken once per event.
  Array<double> sign;
  ChoiceScratch scratch;
  Rng rng{};
  double total_rate = 0;
  // With fragile rates: a bound of the rounding that total_rate carries
  // since it was last added up from the node rates (settle_total).
  double total_error = 0;
  // The rates in force are fragile: the event step takes the exact path.
  bool fragile = false;
  uint64_t event_count = 0;
  // The rates in force: the model's own (SharedState's totals), or under a
  // schedule the round's copy in `schedule`, which its actions change.
  const TransParam* trans = nullptr;
  const double* nodal_total = nullptr;
  const double* edged_total = nullptr;  // [k * comp_num + compartment - status_begin]
  // The factors in force, from `trans` (null in PLAIN mode; the node
  // factors null unless FACTORS).
  const double* infectiousness = nullptr;  // [k * comp_num + compartment - status_begin]
  const double* susceptibility = nullptr;  // by node id
  const double* infectivity = nullptr;
  RoundSchedule schedule;
  // With [DURATION] (null without): per node id the later of its two
  // clocks, the nodal deadline and the induced next time. The heap holds the
  // earlier; the later is stored negated when it is the induced time, so that
  // its sign tells which clock the heap's time is (see set_clocks).
  Array<double> later;
};

// A node's clocks with [DURATION]: the deadline, fixed once drawn at the
// node's entry into its compartment (TIME_NEVER for a compartment without a
// law), and the induced next time, the exponential clock of its edge-based
// rate that the neighbours rescale. Whichever comes first fires; on a tie
// the deadline does.
inline bool deadline_is_key(double later) { return std::signbit(later); }
inline double induced_of(double key, double later) { return std::signbit(later) ? -later : key; }
inline double deadline_of(double key, double later) { return std::signbit(later) ? key : later; }
// Stores both and returns the node's time in the heap.
inline double set_clocks(double& later, double induced, double deadline) {
  if (deadline <= induced) {
    later = -induced;
    return deadline;
  }
  later = deadline;
  return induced;
}

// The induced next time of node v, and its change (the deadline kept) with
// the heap time written; the caller updates the heap at once. Outside the
// event step, where one test per call costs nothing.
inline double induced_time(const RoundState& r, uint32_t v) {
  const double key = r.list.items[r.records[v].pos].time;
  return r.later ? induced_of(key, r.later[v]) : key;
}
inline void set_induced(RoundState& r, uint32_t v, double induced) {
  double& key = r.list.items[r.records[v].pos].time;
  key = r.later ? set_clocks(r.later[v], induced, deadline_of(key, r.later[v])) : induced;
}

struct SharedState;

// A round's events taken in memory instead of a result file, by a caller
// that runs the engine in its own process (the Python module). The
// populations of `status` are up to date when it is called, and so are the
// statuses with the annotation. It cannot fail; a caller stops the round
// by run_round's stop flag. `rates` are the rates in effect at the event,
// which a schedule may have changed from the shared ones.
class EventReceiver {
 public:
  virtual void record(const SharedState& shared, const TransParam& rates, const Event& event, double time,
                      double total_before, const NodeStatus& status) = 0;
  // A node moved by a scheduled action, which is no event (the event log
  // marks its line); taken as an event unless the receiver tells them apart.
  virtual void record_move(const SharedState& shared, const TransParam& rates, const Event& event, double time,
                           double total_before, const NodeStatus& status) {
    record(shared, rates, event, time, total_before, status);
  }

 protected:
  ~EventReceiver() = default;
};

// Where a round's events go: the interval table of a run of several rounds,
// the event log of a single one (which also brings the populations, and
// with the annotation the statuses, of `status` up to date), or a receiver
// that keeps them (with the populations and statuses as for the log).
struct EventSink {
  IntervalTable* table = nullptr;
  ResultWriter* log = nullptr;
  EventReceiver* receiver = nullptr;
  NodeStatus* status = nullptr;
  bool annotate = false;
  // [SHOW_INDUCER] infector: the annotation is the drawn infector, from
  // this stream (kept apart from the round's, so that the events are those
  // of any other annotation).
  Rng* infector = nullptr;
};

// Why a round ended before its limits; all but NONE end the run with -1,
// after the message print_round_failure gives.
enum class RoundFailure {
  NONE,
  WRITE,      // the event log could not be written
  INTERVAL,   // an event without an interval (at `time`)
  STOPPED,    // simulation_stop_requested, or the run's own stop flag
  NO_MEMORY,  // the rounds file lines could not be held
};

// How a round ended.
struct RoundEnd {
  RoundFailure failure = RoundFailure::NONE;
  bool by_time = false;  // the next time passed max_time (else the event limit)
  double time = 0;       // that next time, or the time of the failing event
  uint64_t events = 0;
};

// A waiting time for rate r: -ln(u) / r with u in (0, 1), finite and
// positive.
inline double waiting_time(Rng& rng, double r) { return -(std::log(rng_uniform_open(rng)) / r); }

// ---------------------------------------------------------------------------
// Exactness of the rates (nrm_exact.cpp)
//
// The event step carries each node's rate and the total rate by adding the
// changes. Doubles add exactly only within 53 bits: where a node's rate
// holds components of very different sizes (a nodal rate of 1 beside an
// edge-based 1e17) or a summed weight keeps a residue (1e-17 where no
// inducing neighbour is left), the carried values cancel to nonsense. Such
// rates are fragile; a round whose rates in force are fragile gives every
// changed node its rate from its components, snaps residues of weights to
// 0, and bounds the rounding of the total, which it adds up again before
// it is written.

// The per-layer figures of SharedState above, and initial_fragile.
void exactness_init(SharedState& shared);

// Whether the rates whose row totals are `nodal_total` and `edged_total`
// (laid out as RoundState's) are fragile on the shared network.
bool rates_fragile(const SharedState& shared, const double* nodal_total, const double* edged_total);

// Node v's rate from its compartment and inducer weights under the rates in
// force, its weights times its susceptibility with node factors, added as
// the fired node's rate is added.
inline double rate_from_components(const RoundState& r, uint64_t M, uint64_t L, uint32_t v) {
  const NodeRecord& h = r.records[v];
  const double susceptibility = r.susceptibility ? r.susceptibility[v] : 1.0;
  double rate = r.nodal_total[h.comp];
  for (uint64_t k = 0; k < L; ++k)
    rate += r.edged_total[k * M + h.comp] * (susceptibility * (k == 0 ? h.weight0 : r.weight[k][v]));
  return rate;
}

// Snaps node v's inducer weights that are residues of rounding to 0; true
// when one was.
bool snap_residues(const SharedState& shared, RoundState& round, uint32_t v);

// The sum of the node rates, in node order.
double summed_rates(const RoundState& round);

// total_rate with `old_rate` replaced by `rate`; with fragile rates the
// rounding of the two additions joins total_error.
inline void replace_in_total(RoundState& r, double rate, double old_rate) {
  const double sum = rate + r.total_rate;
  r.total_rate = sum - old_rate;
  if (r.fragile) r.total_error += (std::fabs(sum) + std::fabs(r.total_rate)) * 0x1p-53;
}

// Before the total is written: with fragile rates, a total whose rounding
// may exceed 2^-30 of it is added up again from the node rates.
inline void settle_total(RoundState& r) {
  if (!r.fragile || !(r.total_error > std::fabs(r.total_rate) * 0x1p-30)) return;
  r.total_rate = summed_rates(r);
  r.total_error = 0;
}

// The pending time `old_time` of a clock of rate old_rate, for new_rate from
// time t on: the remaining wait rescaled by old_rate / new_rate.
//
// The ratio of two finite rates can overflow (1e308 / 0.5), and the wait
// times it is then 0 * inf, NaN, for a clock that rounding has put at t; the
// remaining hazard (old_time - t) * old_rate, divided by the new rate, gives
// the same time without the overflow. A time that still exceeds the doubles
// cannot come from an exact clock: its remaining hazard, an exponential of
// mean 1, would have to exceed TIME_NEVER * RATE_EPSILON (about 2e301),
// probability exp(-2e301), so the clock holds only rounding. It restarts
// with a fresh draw, exact by memorylessness: given the state at t, the
// remaining wait of a node of rate new_rate is exponential of that rate
// whatever its past, and the draw is independent of every other clock.
inline double rescaled_time(Rng& rng, double old_time, double t, double old_rate, double new_rate) {
  const double next = (old_time - t) * (old_rate / new_rate) + t;
  if (next < TIME_NEVER) return next;
  const double again = (old_time - t) * old_rate / new_rate + t;
  if (again < TIME_NEVER) return again;
  return t + waiting_time(rng, new_rate);
}

// Checks and sorts the model, then makes everything the rounds share. An
// input the engine cannot index ends the process with its message.
void shared_state_init(SharedState& shared, Graph& graph, TransParam& trans, const NodeStatus& status,
                       const SimParam& sim);

// The switch from the preprocessed per-node arrays to the node records: the
// rates, the layer 0 weights and the compartments go into the initial
// records (the rate array and weight row 0 are released), the weights of
// further layers become the initial rows.
void enter_node_records(SharedState& shared, const NodeStatus& status, MatrixF64& inducer_weight,
                        Array<double>& rate, double total_rate);

// Allocates the arrays of a round state for the shared model (the records
// and weight rows only when it has not adopted the initial ones); a failed
// allocation ends the process with its message.
void round_state_init(RoundState& round, const SharedState& shared);

// Sets the round state to the initial state of every round (the random
// stream is left as it is).
void round_state_reset(RoundState& round, const SharedState& shared);

// The same for the only round of a run, before round_state_init: takes the
// initial records and rows out of `shared` instead of copying them, since
// they serve no other round.
void round_state_adopt(RoundState& round, SharedState& shared);

// Runs one round from the state set by a reset: every node's first time,
// then events until the next time passes max_time or max_events have fired,
// or either stop flag is set (`stop` may be null). `meter` counts the
// events.
RoundEnd run_round(const SharedState& shared, RoundState& round, EventSink& sink, ProgressMeter& meter,
                   const std::atomic<bool>* stop);

// The stop line of a round that reached its limit, or the message of its
// failure.
void print_round_end(const RoundEnd& end, const SimParam& sim, uint64_t round);
void print_round_failure(const RoundEnd& end, const SimParam& sim, const IntervalTable& table);
// print_round_end's line into `line`, which holds ROUND_END_LINE_BYTES;
// returns its length.
constexpr size_t ROUND_END_LINE_BYTES = 256;
size_t format_round_end(char* line, const RoundEnd& end, const SimParam& sim, uint64_t round);

// ---------------------------------------------------------------------------
// Rounds (nrm_rounds.cpp)

// The bytes one worker needs besides the shared state: its round state (with
// its copy of the rates under a schedule), its interval table, with a rounds
// file or a receiver the table of its current round, and with a rounds file
// the lines of the finished rounds it may have to hold.
uint64_t worker_bytes(const SharedState& shared, const NodeStatus& status, bool receiver = false);

// Workers at most per hardware thread of the machine (shared by its ranks).
constexpr uint64_t WORKERS_PER_HARDWARE_THREAD = 4;

// The workers a run of several rounds uses: the ones asked for (or the
// hardware threads), at most one per round of this rank, at most
// WORKERS_PER_HARDWARE_THREAD per hardware thread, one at the DEBUG level, and no
// more than fit in memory; prints one line when the hardware or the memory allows fewer.
uint32_t choose_workers(const SharedState& shared, const NodeStatus& status, const ThreadOptions& options);

// Runs rounds 1 .. sim_rounds of a run of several rounds on `workers`
// threads (1: the calling thread) and prints their console lines in round
// order; round r draws from the simulation stream of the seed advanced by
// r - 1 jumps. Adds every round into `table`, writes the rounds file to
// `rounds_out` when it is not null, and leaves in `status` the compartments
// after the last round. Returns 0 and the last round's end in `last`, or -1
// after the message of the first failing round. In a job of several ranks
// each runs its share of the rounds (nrm_mpi.h): rank 0 prints them all,
// writes the rounds file and receives the summed table; the others print
// and write nothing.
//
// `receiver`, when not null, is given every round that reached its limit,
// from the thread that ran it, in any order.
class RoundReceiver {
 public:
  // The round's end and its own table (the changes of its events alone).
  // Must not throw: it runs on a worker thread.
  virtual void round_done(uint64_t round, const RoundEnd& end, const IntervalTable& round_table) = 0;
  // Whether round_table.peaks should hold the round's populations, as
  // for a summary file.
  virtual bool keeps_peaks() const { return false; }

 protected:
  ~RoundReceiver() = default;
};
// The per-round files rank 0 writes (null: none, or not this rank): each
// round's lines go to them in round order.
struct RoundFiles {
  ResultWriter* rounds = nullptr;   // [ROUNDS_FILE]
  ResultWriter* flows = nullptr;    // [ROUND_FLOWS_FILE]
  ResultWriter* summary = nullptr;  // [SUMMARY_FILE]
};
int run_rounds(const SharedState& shared, NodeStatus& status, uint32_t workers, IntervalTable& table,
               const RoundFiles& files, RoundEnd& last, RoundReceiver* receiver = nullptr);

// A compartment change outside an event (a scheduled move of ev.node from
// ev.from to ev.to at time t): the node's rate under the rates in force and
// a fresh next time, then its neighbours' weights, rates and times, as an
// event's step does them. Counts no event. Deferred: among actions of one
// time that include a move, the clocks wait for the last of them
// (defer_fresh, defer_rate).
void move_node(const SharedState& shared, RoundState& round, const Event& ev, double t, bool deferred = false);

// The compartment of every node after the round, into `status`.
void round_state_store_status(const RoundState& round, const SharedState& shared, NodeStatus& status);
