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
#pragma once

#include <cstddef>
#include <cstdint>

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
  // Scratch of a rate action (one flag per compartment) and of a move (the
  // candidates, node_end entries, allocated when the schedule moves nodes).
  Array<uint8_t> changed;
  Array<uint32_t> candidates;
};

// The actions a round applies: those of sim.schedule whose time is at most
// max_time.
size_t schedule_length(const SimParam& sim);

// Points the round at the rates it works with (the configured ones, or its
// own copy when there is a schedule, allocated here) and sets the cursor to
// the first action. A failed allocation ends the process with its message.
void round_schedule_init(RoundState& round, const SharedState& shared);

// The bytes round_schedule_init allocates for one round state: none without
// a schedule; with one, L + 1 matrices of M rows of M + 1 rates (nodal and
// edge-based) and their lists of rows, the totals, the flags and, when the
// schedule moves nodes, the candidates. Each worker holds its own copy.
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
