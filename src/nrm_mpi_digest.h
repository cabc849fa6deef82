// What the ranks of an MPI job compare before any round runs: a digest of
// each item that decides the numbers of a run (nrm_mpi.h).
//
// A rank that loaded another rate, schedule, edge or initial status than
// rank 0 would add rounds of another model into the table, and one with
// another compartment count would send rounds file lines of another length
// and then hang in the final reduction. Every rank digests what it loaded,
// item by item, so that the first item that differs can be named. Paths are
// left out: the same content under another name runs the same rounds.
//
// Each item is hashed from a canonical sequence of 64-bit words (counts and
// ids as integers, rates and times as their IEEE-754 bits, with -0 as 0),
// its length first. A step of the hash is a bijection of its state for any
// fixed word, so a change of any one word always changes the item's digest;
// other changes collide with odds of about 2^-64.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "model.h"

enum class RunItem : uint8_t {
  layer_number,
  compartment_number,
  status_begin,
  nodal_rates,
  edged_rates,
  inducers,
  directed,
  max_time,
  max_events,
  sim_rounds,
  interval_num,
  random_seed,
  rounds_file,
  schedule,
  node_range,
  weighted,
  edge_counts,
  edges,
  initial_status,
  infectiousness,
  node_factors,
  durations,
  debug_level,
  measure_files,
  count
};
constexpr size_t RUN_ITEM_COUNT = static_cast<size_t>(RunItem::count);

// One digest per item, in the order of RunItem.
using RunDigest = std::array<uint64_t, RUN_ITEM_COUNT>;

// The digests of a loaded run: the records as the input stages leave them
// (the stored edges and every node's compartment, before the engine groups
// them), the seed the rounds use, and whether the rank runs at the DEBUG
// level (which runs every round on rank 0 alone).
RunDigest run_digest(const Graph& graph, const TransParam& trans, const NodeStatus& status, const SimParam& sim,
                     bool debug_level);

// The item as the messages name it: "[NODAL_TRAN_MATRIX]", "[compartment number]", ...
const char* run_item_name(RunItem item);

// The first item whose digests differ, or RunItem::count when none does.
RunItem first_difference(const RunDigest& a, const RunDigest& b);

// The hash itself, for its own test: the state after the words.
class WordHash {
 public:
  void add(uint64_t word);
  void add_double(double value);
  uint64_t value() const { return state_; }

 private:
  uint64_t state_ = 0x6a09e667f3bcc909;
};
