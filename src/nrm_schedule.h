// Scheduled actions inside a round: rates that change and nodes that move at
// given times, applied between events.
//
// A round without a schedule reads the configured rates of the model
// (RoundState::trans and the flat row totals point at SharedState's). A
// round with one works on its own copy of the rate matrices and their
// totals, set back to the configured values at the start of every round, so
// that rounds that run side by side never see each other's changes.
//
// Exactness: when a node's rate changes from r to r' at time a, its pending
// next time τ > a becomes a + (τ - a) r / r' (the remaining exponential wait,
// rescaled), or a fresh draw when there is no clock to rescale (r was zero).
// A move is a compartment change like an event's: the moved node gets a
// fresh next time and its neighbours' weights, rates and times follow. The
// choice of the moved nodes draws from the round's own stream.
//
// The actions that share a time are one change: no time passes between
// them, so only the rates before and after them decide the process. A node's
// clock is rescaled once, from its rate before the first of them to its rate
// after the last, so that a rate raised a millionfold and set back at the
// same time leaves every wait as it was (two rescales of an absolute time
// would lose the wait in the rounding). When moves share the time, they run
// in file order with their draws, under the rates in force at their place;
// the nodes they and the rate actions touch keep their remaining hazard
// (wait times rate, an exponential of mean 1) until the last action, and only
// then take a next time (see settle_deferred in nrm_schedule.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "model.h"
#include "nrm.h"

struct SharedState;
struct RoundState;
struct EventSink;

struct RoundSchedule {
  // The round's copy of the rates (empty without a schedule) and its flat
  // row totals, laid out as SharedState's.
  TransParam rates;
  Array<double> nodal_total;
  Array<double> edged_total;
  // The next action to apply, and its time (infinity when none is left, so
  // that the event loop's test never passes).
  size_t next = 0;
  double next_time = 0;
  // Scratch of rate actions: one flag per row total (the M nodal ones, then
  // M per layer) that changed, and the totals before the actions of a time.
  Array<uint8_t> changed;
  Array<double> start_total;
  std::vector<uint64_t> layers;  // the layers with a flag, room for all
  // Scratch of a move: the candidates, node_end entries, allocated when the
  // schedule moves nodes.
  Array<uint32_t> candidates;
  // While the actions of a time that include a move apply: the remaining
  // hazard of every node they touched (NaN for the others, negative for a
  // node without a clock), and those nodes in the order first touched.
  // node_end entries each, allocated when the schedule has such a time.
  Array<double> hazard;
  Array<uint32_t> touched;
  uint64_t touched_count = 0;
  bool deferring = false;
  double time = 0;  // of the actions being applied
  // Scratch of infectiousness and node actions, allocated when the schedule
  // has one: a flag per node whose rate follows a change of the weights or
  // of its susceptibility, those nodes in the order flagged (node_end
  // entries each), the net change of infectiousness over the actions of a
  // time (L M entries) and, per node action of the time, its node's
  // infectivity before them.
  Array<uint8_t> marked;
  Array<uint32_t> marked_nodes;
  uint64_t marked_count = 0;
  Array<double> infectiousness_change;
  std::vector<std::pair<uint32_t, double>> infectivity_before;
};

// Whether the actions a round applies change infectiousness (the event step
// must then weigh every compartment, WeightMode::GRADED) or node factors
// (WeightMode::FACTORS, with a factor for every node).
bool schedule_changes_infectiousness(const SimParam& sim);
bool schedule_changes_node_factors(const SimParam& sim);

// The bytes a round adds to its state for the actions that share a time
// with a move (RoundSchedule::hazard and ::touched); 0 without such a time.
uint64_t round_schedule_deferral_bytes(const SharedState& shared);

// Inside the actions of one time that include a move, at time t: node v
// takes `new_rate` (the caller keeps the total rate) and keeps its clock as
// a remaining hazard, drawn afresh when it had none and new_rate is not
// below the threshold, as an immediate change would draw it.
void defer_rate(RoundState& round, uint32_t v, double new_rate);
// The same for a moved node, whose clock starts afresh for `rate` (none
// when rate is not above the threshold, as for an event's node).
void defer_fresh(RoundState& round, uint32_t v, double rate);

// The actions a round applies: those of sim.schedule whose time is at most
// max_time.
size_t schedule_length(const SimParam& sim);

// Points the round at the rates it works with (the configured ones, or its
// own copy when there is a schedule, allocated here) and sets the cursor to
// the first action. A failed allocation ends the process with its message.
void round_schedule_init(RoundState& round, const SharedState& shared);

// The bytes round_schedule_init allocates for one round state: none without
// a schedule; with one, L + 1 matrices of M rows of M + 1 rates (nodal and
// edge-based) and their lists of rows, the totals, the flags, the
// infectiousness rows and node factors in force and, when the schedule
// moves nodes, the candidates, and when it changes infectiousness or node
// factors, their scratch. Each worker holds its own copy.
uint64_t round_schedule_bytes(const SharedState& shared);

// The start of every round: the configured rates again and the cursor at the
// first action.
void round_schedule_reset(RoundState& round, const SharedState& shared);

// Applies, in order, every action whose time is at most the earliest next
// time of the list (so also when no node can fire). Moved nodes go to the
// sink as events do, with the move marker in the event log. False when the
// run must end with -1, as for an event that cannot be recorded (the event
// log cannot be written, or the time has no interval), with the action's
// time in *failed_at; the caller gives the message.
bool apply_due_actions(const SharedState& shared, RoundState& round, EventSink& sink, double* failed_at);
