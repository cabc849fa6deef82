// What a run measures beside the averaged table, each only when its file is
// asked for: the transitions per interval ([FLOW_FILE], [ROUND_FLOWS_FILE]),
// one summary line per round ([SUMMARY_FILE]), and the neighbour that
// caused an induced transition ([SHOW_INDUCER] infector).
//
// The flow counts are cells of the interval table (IntervalTable::flows),
// so that they are kept per round, added over workers and ranks, and
// written exactly as the population changes are: 64-bit integers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model.h"
#include "rng.h"

struct IntervalTable;
struct Event;
struct LayerAdjacency;
struct ResultWriter;

// The transitions a flow file counts: every pair a != b that the nodal or
// an edge-based rate, or a rate action of the schedule, can fire, and apart
// from them, in columns marked as moves, every pair a scheduled move takes.
struct FlowColumns {
  uint64_t status_begin = 0;
  uint64_t comp_num = 0;
  struct Pair {
    uint64_t from = 0;
    uint64_t to = 0;
    bool move = false;
  };
  std::vector<Pair> pairs;  // the columns in file order: the events, then the moves
  // 1 + the column of the pair (a - B) * M + (b - B), 0 for none.
  std::vector<uint32_t> event_column;
  std::vector<uint32_t> move_column;
  bool active() const { return !pairs.empty(); }
};

// The columns of the model and its schedule (none when no flow file is
// asked for, or with one round).
void flow_columns_init(FlowColumns& columns, const TransParam& trans, const SimParam& sim);

// Whether the run writes each kind of measure (several rounds only).
bool counts_flows(const SimParam& sim);
bool writes_summary(const SimParam& sim);

// Zero rows of the flow counts in `table`, one per column, and the columns
// the table counts under; nothing when there are none.
void interval_table_count_flows(IntervalTable& table, const FlowColumns& columns);

// The exact populations of one round along its events: the current count,
// the largest and the time it was first reached, per compartment, and the
// time of the round's last change.
struct RoundPeaks {
  uint64_t status_begin = 0;
  std::vector<int64_t> now;
  std::vector<int64_t> peak;
  std::vector<double> peak_time;
  double last_time = 0;
};

// Back to the initial populations of `status`, each its own peak at time 0.
void round_peaks_reset(RoundPeaks& peaks, const NodeStatus& status);

// The event (or move) in interval b at `time` counted by the measures of
// the table: its flow column and the populations.
void measure_event(IntervalTable& table, uint64_t b, double time, const Event& event, bool move);

// "#time 0->1 ... move:2->0 ..." (no line end): the flow file's header;
// `lead` is the first column's name.
std::string flow_header(const FlowColumns& columns, const char* lead);

// The flow file: its header, then per interval "time mean ...", the mean
// over sim_rounds rounds of each column's count in the interval.
void write_flow_table(const IntervalTable& table, const FlowColumns& columns, uint64_t sim_rounds,
                      ResultWriter& out);

// One round's lines of [ROUND_FLOWS_FILE]: "round time count ..." for every
// interval, from the round's own table.
void append_round_flow_lines(std::string& text, uint64_t round, const IntervalTable& round_table);
// Bytes append_round_flow_lines makes at most for one round.
uint64_t round_flow_lines_bytes(const IntervalTable& table, uint64_t columns, uint64_t rounds);

// How a round ended, as the summary file words it.
const char* round_end_word(bool by_time, double end_time);

// "#round end_time end events final_0 ... peak_0 ... peak_time_0 ..." (no
// line end), by compartment id.
std::string summary_header(const NodeStatus& status);
// One round's line of the summary file, with its line end.
void append_summary_line(std::string& text, uint64_t round, bool by_time, double end_time, uint64_t events,
                         double max_time, const RoundPeaks& peaks);

// The cause of an induced transition: the layer and the neighbour, -1 both
// for a nodal one.
struct Infector {
  int64_t node = -1;
  int64_t layer = -1;
};

// Draws which clock fired the transition event.from -> event.to of
// event.node: the nodal rate, or the edge of layer k from neighbour j, in
// proportion to nodal[a][b], or to edged_k[a][b] x the edge weight x the
// infectiousness of j's compartment on k x j's infectivity x the node's
// susceptibility. `inducers` holds the edges reaching each node, `status`
// every node's compartment at the event (the fired node's may be either).
// One uniform draw from `rng`, none when a single clock could fire it.
Infector draw_infector(const Graph& graph, const TransParam& rates, const NodeStatus& status,
                       const Event& event, const std::vector<LayerAdjacency>& inducers, Rng& rng);

// " [j],[k]" after an event line.
void write_infector(ResultWriter& out, const Infector& infector);
