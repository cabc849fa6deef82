// The model records that carry a run from the input stages to the engine.
//
// Index conventions, shared by every module:
//  - Node ids are unsigned 32-bit in [node_begin, node_end). Every array
//    indexed by node has node_end entries and is addressed by the id itself;
//    the entries below node_begin exist and are never used.
//  - Compartment ids are unsigned 64-bit in [B, B + M) with B = status_begin
//    and M = comp_num. Tables indexed by compartment have B + M entries and
//    a rate row has one more: column B + M holds the row total.
//  - Layers are numbered 0 .. layer_num - 1.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

struct Edge {
  uint32_t src;
  uint32_t dst;
};

struct WeightedEdge {
  uint32_t src;
  uint32_t dst;
  double weight;
};

// An owned array of trivially-constructible elements. Large arrays (edge
// lists of hundreds of millions of elements) are allocated without touching
// their memory; alloc_array returns null on failure instead of throwing.
template <class T>
using Array = std::unique_ptr<T[]>;

// Byte size of n elements of T, or false when it does not fit in 64 bits.
template <class T>
bool array_bytes(uint64_t n, uint64_t* bytes) {
  if (n > std::numeric_limits<uint64_t>::max() / sizeof(T)) return false;
  *bytes = n * sizeof(T);
  return true;
}

// The largest single allocation the helpers below attempt, in bytes. The
// program leaves it unlimited, so that only the machine decides; a fuzzing
// harness lowers it, so that an input declaring a billion nodes meets the
// program's own out-of-memory message rather than the harness's memory cap.
uint64_t allocation_limit();
void set_allocation_limit(uint64_t bytes);

// The physical memory the program can hold in all, in bytes: what it held
// when first asked, and what the system had available beside it (the
// memory left free, within the limits of the process's control groups:
// memory_figures.h), never more than the machine's. The environment
// variable DAZOV_PHYSICAL_MEMORY (a number of bytes) lowers it, so that
// tests can meet the refusal below on any machine; set_physical_memory does
// the same in-process (0 returns to the system's figure).
uint64_t physical_memory();
void set_physical_memory(uint64_t bytes);

// Bytes the program holds on its heap now.
uint64_t memory_in_use();

// A group of allocations that together need `bytes` (the rows of a table):
// while the plan lives, each allocation is judged as if the rest of the
// group came with it, so that a table too large for the machine is refused
// at its first row, before any row is touched.
class MemoryPlan {
 public:
  explicit MemoryPlan(uint64_t bytes);
  ~MemoryPlan();
  MemoryPlan(const MemoryPlan&) = delete;
  MemoryPlan& operator=(const MemoryPlan&) = delete;

 private:
  uint64_t outer_;
};

// Whether `bytes` more (or the rest of the current plan, when larger) fit
// beside what the program holds in physical memory. The overcommitting
// kernel grants far more than that, and then kills the process once the
// memory is touched, without a word; a refusal here makes the allocation
// fail instead, with the caller's message, and fatal_exit adds the figures.
bool memory_allows(uint64_t bytes);

// The figures of the last refusal of memory_allows, if it refused last.
struct MemoryRefusal {
  uint64_t needed = 0;
  uint64_t in_use = 0;
  uint64_t physical = 0;
};
bool take_memory_refusal(MemoryRefusal* refusal);

// Uninitialised array of n elements, or null when n elements cannot be had.
template <class T>
Array<T> alloc_array(uint64_t n) {
  uint64_t bytes = 0;
  if (!array_bytes<T>(n, &bytes) || bytes > std::numeric_limits<size_t>::max() / 2 ||
      bytes > allocation_limit() || !memory_allows(bytes))
    return nullptr;
  return Array<T>(new (std::nothrow) T[static_cast<size_t>(n ? n : 1)]);
}

// Zero-filled array of n elements, or null.
template <class T>
Array<T> alloc_zeroed(uint64_t n) {
  Array<T> a = alloc_array<T>(n);
  if (a) std::fill_n(a.get(), n, T{});
  return a;
}

// Resizes a small list (row pointers, per-layer lists); false when the size
// cannot be allocated.
template <class V>
bool try_resize(V& v, uint64_t n) {
  try {
    if (n > v.max_size() || n > allocation_limit() / sizeof(typename V::value_type)) return false;
    v.resize(static_cast<size_t>(n));
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// One row of a rate matrix, addressed by compartment id: the rates to the
// compartments B .. B+M-1, and their total at column B+M.
template <class T>
class RateRowOf {
 public:
  RateRowOf(T* data, uint64_t begin) : data_(data), begin_(begin) {}
  T& operator[](uint64_t column) const { return data_[column - begin_]; }
  // The row as a plain array: the M rates from compartment B on, then the total.
  T* columns() const { return data_; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  T* data_;
  uint64_t begin_;
};
using RateRow = RateRowOf<double>;
using ConstRateRow = RateRowOf<const double>;

// A matrix of rates addressed [row][column] by compartment id. Only the
// model's own compartments B .. B+M-1 take memory: M rows of M + 1 entries,
// whatever B is.
class RateMatrix {
 public:
  // Unallocated rows for the compartments [begin, end); false when the list
  // of rows cannot be had.
  bool init(uint64_t begin, uint64_t end) {
    rows_.clear();
    begin_ = begin;
    return end >= begin && try_resize(rows_, end - begin);
  }
  // Allocates the (uninitialised) entries of one row; false when they cannot
  // be had.
  bool alloc_row(uint64_t row) {
    rows_[row - begin_] = alloc_array<double>(rows_.size() + 1);
    return rows_[row - begin_] != nullptr;
  }
  // Bytes of one row, its total included.
  uint64_t row_bytes() const { return (rows_.size() + 1) * sizeof(double); }

  RateRow operator[](uint64_t row) { return RateRow(rows_[row - begin_].get(), begin_); }
  ConstRateRow operator[](uint64_t row) const { return ConstRateRow(rows_[row - begin_].get(), begin_); }
  uint64_t row_begin() const { return begin_; }
  uint64_t row_end() const { return begin_ + rows_.size(); }
  bool empty() const { return rows_.empty(); }
  void release() {
    rows_.clear();
    rows_.shrink_to_fit();
  }

 private:
  uint64_t begin_ = 0;
  std::vector<Array<double>> rows_;
};

struct Graph {
  std::vector<Array<Edge>> edges;           // unweighted layers; empty when weighted
  std::vector<Array<WeightedEdge>> wedges;  // weighted layers; empty otherwise
  uint32_t node_num = 0;
  uint32_t node_begin = 0;
  uint32_t node_end = 0;
  std::vector<uint64_t> edge_num;  // edges stored per layer
  uint32_t weighted = 0;           // any non-zero value: wedges
  int32_t directed = 0;
  uint64_t layer_num = 0;
};

// [DURATION]: the law of the sojourn a node draws when it enters a
// compartment. EXPONENTIAL is the compartment without a line: its nodal row
// holds rates, as everywhere else. The parameters are those of the
// section's line, in its order (gamma: shape, scale; lognormal: mu, sigma
// of the log; weibull: shape, scale; fixed: the duration; uniform: low,
// high).
enum class DurationForm : uint8_t { exponential, gamma, lognormal, weibull, fixed, uniform };

struct Duration {
  DurationForm form = DurationForm::exponential;
  double a = 0;
  double b = 0;
};

struct TransParam {
  uint64_t comp_num = 0;
  uint64_t layer_num = 0;
  uint64_t status_begin = 0;
  RateMatrix nodal;               // M rows of M rates and their total
  std::vector<RateMatrix> edged;  // one matrix per layer
  std::vector<uint64_t> inducer;  // inducer compartment per layer
  // [INFECTIOUSNESS]: what a neighbour in compartment c adds, per unit of
  // edge weight, to a node's inducer weight on layer k, at [k * M + c - B].
  // Empty when the section is absent: then 1 for the layer's inducer and 0
  // for every other compartment, and the engine fills it in so.
  std::vector<double> infectiousness;
  // [NODE_FILE]: per node id (node_end entries), the factor of its
  // edge-based rates and the factor of its contribution to its neighbours'
  // inducer weights. Both empty when no file is given (every factor 1).
  std::vector<double> susceptibility;
  std::vector<double> infectivity;
  // [DURATION]: per compartment - B (comp_num entries), empty when the
  // section is absent. The engine moves the nodal rows of the compartments
  // with a duration into `split` ([(c - B) * M + b - B], the weights of the
  // targets at the end of the sojourn) and leaves zeros in their place, so
  // that a nodal row holds rates only where it is one.
  std::vector<Duration> duration;
  std::vector<double> split;
};

// Whether compartment c (an id) has a law of [DURATION] other than the
// exponential.
inline bool has_law(const TransParam& trans, uint64_t c) {
  return !trans.duration.empty() && trans.duration[c - trans.status_begin].form != DurationForm::exponential;
}

struct NodeStatus {
  uint64_t comp_num = 0;
  uint64_t status_begin = 0;
  uint32_t node_begin = 0;
  uint32_t node_end = 0;
  Array<uint64_t> status;      // node_end entries
  Array<uint32_t> population;  // B + M entries
};

// One line of [SCHEDULE]: at `time`, a rate of the model changes, nodes
// move, a compartment's infectiousness on a layer or a node's factors
// change, or a compartment takes another law of its sojourn. Compartments
// are ids in the configuration's numbering, nodes ids of the network.
enum class ActionKind : uint8_t { nodal, edged, scale, move, infectiousness, node, duration };

struct ScheduleAction {
  double time = 0;
  ActionKind kind = ActionKind::nodal;
  uint64_t layer = 0;  // edged, scale, infectiousness
  uint64_t from = 0;   // nodal, edged, move; the compartment of infectiousness
  uint64_t to = 0;
  // The rate (nodal, edged), the factor (scale), the weight
  // (infectiousness) or the susceptibility (node).
  double value = 0;
  uint64_t count = 0;      // move
  uint64_t line = 0;       // data line of the section, for messages
  uint64_t node = 0;       // node
  double infectivity = 0;  // node
  Duration sojourn{};      // duration: the law for the nodes entering `from` afterwards
};

constexpr int32_t SHOW_INFECTOR = 2;

struct SimParam {
  double max_time = 0;
  uint64_t max_events = 0;
  uint64_t sim_rounds = 0;
  uint64_t interval_num = 0;
  std::string out_file;
  std::string rounds_file;  // every round's populations; empty: none
  // The measures of a run of several rounds (nrm_measures.h); empty: none.
  std::string flow_file;         // the mean transitions per interval
  std::string round_flows_file;  // every round's transitions per interval
  std::string summary_file;      // one line per round
  // 0: no annotation, 1: the neighbours that could have induced an event,
  // SHOW_INFECTOR: the one that did.
  int32_t show_inducer = 0;
  // Seed of every random stream of the run: [RANDOM_SEED] when configured,
  // otherwise drawn from a non-deterministic source.
  uint64_t random_seed = 0;
  bool seed_configured = false;
  // [SCHEDULE] in time order (equal times in file order); empty when absent.
  std::vector<ScheduleAction> schedule;
};

// Release the memory the records point to (the records stay usable, empty).
void free_graph(Graph& graph);
void free_trans_param(TransParam& trans);
