// One call of the R package into the engine, with nothing of R in it: the
// model as the engine's records, the run (one round into an event log, or
// several into the means and, when kept, every round's populations), the
// console of the call, and the fatal errors of the engine as exceptions.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "console.h"
#include "model.h"
#include "nrm.h"
#include "nrm_engine.h"

namespace dazov_r {

// Thrown by the engine's fatal ending; not a std::exception, so that no
// handler of the engine takes it for an allocation failure.
struct FatalExit {};

[[noreturn]] void throw_fatal_exit();

// A refused input or an allocation failure, with its message.
struct EngineError {
  std::string message;
  bool memory = false;
};

// The console of a call: the engine's lines, kept whole, and how much of
// them has been passed on to R's console.
class CallConsole final : public ConsoleSink {
 public:
  void write(const char* data, size_t size) override;
  std::string text();
  // The complete lines not yet passed on; with `all`, the rest too.
  std::string take_new(bool all);

 private:
  std::mutex mutex_;
  std::string text_;
  size_t shown_ = 0;
};

// The error of a fatal exit: the last line the engine printed, and the line
// before it when the last one only explains it (the system's reason for a
// file that does not open, the figures of memory refused).
EngineError fatal_error(const std::string& text);

// Every event of the single round, its populations after it, and with the
// annotation the nodes that could have induced it.
class LogReceiver final : public EventReceiver {
 public:
  bool annotate = false;
  uint64_t M = 0;
  std::vector<double> time, total_rate, node;
  std::vector<int32_t> from, to;
  std::vector<double> population;  // row after row, M a row
  std::vector<uint8_t> move;
  std::vector<int64_t> inducer_offset;
  std::vector<double> inducer_id;
  // The rows the memory holds; at the limit the round is stopped.
  uint64_t room = std::numeric_limits<uint64_t>::max();
  std::atomic<bool>* stop = nullptr;
  bool full = false;

  void record(const SharedState& s, const TransParam& rates, const Event& ev, double t, double total_before,
              const NodeStatus& status) override;
  void record_move(const SharedState& s, const TransParam& rates, const Event& ev, double t,
                   double total_before, const NodeStatus& status) override;
};

// Every round's events and, when kept, its populations at the interval
// times, into slots of its own: workers finish rounds in any order.
class RoundKeeper final : public RoundReceiver {
 public:
  uint64_t M = 0, points = 0;
  const uint32_t* initial = nullptr;  // the populations at time 0
  double* events = nullptr;           // per round
  double* populations = nullptr;      // rounds x points x M, or null

  void round_done(uint64_t round, const RoundEnd& end, const IntervalTable& table) override;
};

struct Job {
  Graph graph;
  TransParam trans;
  NodeStatus status;
  SimParam sim;
  bool inducers = false;
  bool each_round = false;
  bool place = false;  // counts to place at random
  std::vector<uint64_t> counts;
  uint32_t threads = 0;  // 0: the hardware threads
  std::atomic<bool> stop{false};

  std::vector<int32_t> initial_status;
  std::vector<double> initial_population;
  LogReceiver log;
  std::vector<double> times, mean;       // mean: points x M
  std::vector<double> round_population;  // rounds x points x M
  std::vector<double> round_events;
  uint32_t workers = 1;
  double prep_seconds = 0, run_seconds = 0;
  const char* stop_reason = "";
  double last_time = 0;
};

// Places the counts, prepares the engine and runs the rounds; a stopped run
// returns with stop_reason empty. Throws EngineError for arrays that do not
// fit in memory, FatalExit after the engine's message of a refused model.
void run_job(Job& job);

// The configuration readers of the program, with its messages.
struct Loaded {
  Graph graph;
  TransParam trans;
  NodeStatus status;
  SimParam sim;
  int64_t status_lines = 0;
};

void load_files(const std::string& path, Loaded& loaded);

}  // namespace dazov_r
