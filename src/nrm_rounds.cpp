// The rounds of a run of several rounds: one after another on the calling
// thread, or side by side on worker threads.
//
// Every worker owns a round state and an interval table; the shared state
// is only read. Rounds are handed out in order, each with its own random
// stream, so a round's events do not depend on which worker runs it or
// when.
//
// Round r's stream is the simulation stream of the seed advanced by r - 1
// jumps of 2^128 draws. Why the rounds are independent: xoshiro256 runs
// through all its non-zero states on one cycle of 2^256 - 1 steps, so the
// rounds draw from consecutive, disjoint segments of one sequence, each
// 2^128 draws long. A round would overrun its segment only after 2^128
// draws (at 10^9 draws a second, some 10^22 years), and the generator's
// quality holds on any stretch of its sequence: the rounds are as
// independent as the consecutive stretches one thread used to draw them
// from, which is what its authors give the jump for. The random placement
// of the initial status draws from another stream of the seed, before the
// rounds. The calling thread prints the console lines and writes the rounds
// file in round order: a round that finishes before its turn waits in one
// of 2 x workers slots, and no round is handed out while its slot is still
// taken, which bounds the memory the waiting lines take. The workers' tables
// are added at the end; the cells are integers, so the sum is exact and the
// result file is the same for any number of workers.
//
// In a job of several ranks (nrm_mpi.h) rank k runs rounds k + 1, k + 1 + K,
// ... on its workers, its first stream k jumps from the seed's and each next
// one K jumps further, so every round draws what it draws in one process.
// The printing thread of rank 0 shows every round in turn, taking those of
// the other ranks from them as their turn comes; the printing thread of the
// others hands their rounds over in order, each send ending only when rank 0
// takes it, so a rank holds no more waiting rounds than its slots. The
// tables are summed onto rank 0 at the end, integers again. (The
// compartments after the last round stay on the rank that ran it: a run of
// several rounds prints the table, not them.)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "console.h"
#include "memory_figures.h"
#include "nrm.h"
#include "nrm_engine.h"
#include "nrm_mpi.h"
#include "port.h"

namespace {

struct Worker {
  RoundState state;
  IntervalTable own_table;  // the sum over the worker's rounds, when it is not the run's
  IntervalTable* table = nullptr;
  IntervalTable round_table;  // with a rounds file or a receiver: the current round alone
  ProgressMeter meter;
  // The events of the worker's rounds so far, for the progress line.
  std::atomic<uint64_t> events{0};
  // Set when the round the worker runs will never be shown: it stops at its
  // next event.
  std::atomic<bool> cancel{false};
  uint64_t round = 0;  // the round it runs; 0 between rounds
};

// A round's outcome and its lines of the rounds file.
struct FinishedRound {
  RoundEnd end;
  std::string lines;
};

// `per_round`: the worker keeps each round's table apart (for the rounds
// file or a receiver) before adding it to its own.
void init_worker(Worker& w, const SharedState& s, IntervalTable* run_table, bool per_round) {
  round_state_init(w.state, s);
  if (run_table) {
    w.table = run_table;
  } else {
    interval_table_init(w.own_table, *s.sim, *s.trans);
    w.table = &w.own_table;
  }
  if (per_round) interval_table_init(w.round_table, *s.sim, *s.trans);
}

// Runs round r on worker w from the stream `rng`.
FinishedRound play_round(const SharedState& s, const NodeStatus& status, Worker& w, uint64_t r, const Rng& rng,
                         bool rounds_file, RoundReceiver* receiver) {
  FinishedRound f;
  round_state_reset(w.state, s);
  w.state.rng = rng;
  const bool per_round = rounds_file || receiver;
  EventSink sink;
  sink.table = per_round ? &w.round_table : w.table;
  f.end = run_round(s, w.state, sink, w.meter, &w.cancel);
  w.meter.published_base += f.end.events;
  w.events.store(w.meter.published_base, std::memory_order_relaxed);
  if (f.end.failure != RoundFailure::NONE || !per_round) return f;
  if (receiver) receiver->round_done(r, f.end, w.round_table);
  if (rounds_file) try {
      append_round_lines(f.lines, r, w.round_table, status);
    } catch (const std::bad_alloc&) {
      f.end.failure = RoundFailure::NO_MEMORY;
    }
  interval_table_merge(*w.table, w.round_table);
  interval_table_clear(w.round_table);
  return f;
}

void print_round_start(const SimParam& sim, uint64_t r) {
  TRACE("nrm", "Start simulation round [%zu/%zu]\n", static_cast<size_t>(r),
        static_cast<size_t>(sim.sim_rounds));
}

// The rest of round r's console lines and its lines of the rounds file, in
// the round's turn. False when the run must end with -1 (after the message).
bool show_round(const SharedState& s, ResultWriter* rounds_out, const IntervalTable& table, uint64_t r,
                const FinishedRound& f) {
  const SimParam& sim = *s.sim;
  if (f.end.failure != RoundFailure::NONE) {
    print_round_failure(f.end, sim, table);
    return false;
  }
  print_round_end(f.end, sim, r);
  if (rounds_out) {
    writer_put(*rounds_out, f.lines.data(), f.lines.size());
    if (rounds_out->failed) {
      console_printf("write output file[%s] failed\n", sim.rounds_file.c_str());
      return false;
    }
  }
  if (r < sim.sim_rounds)
    TRACE("nrm", "End simulation round [%zu/%zu]\n", static_cast<size_t>(r + 1),
          static_cast<size_t>(sim.sim_rounds));
  return true;
}

int run_in_turn(const SharedState& s, NodeStatus& status, IntervalTable& table, ResultWriter* rounds_out,
                RoundEnd& last, RoundReceiver* receiver) {
  const SimParam& sim = *s.sim;
  Worker w;
  init_worker(w, s, &table, rounds_out != nullptr || receiver);
  progress_init(w.meter, &w.state.event_count, clock_seconds());
  Rng stream;
  rng_seed(stream, sim.random_seed, RNG_STREAM_SIMULATION);
  for (uint64_t r = 1; r <= sim.sim_rounds; ++r) {
    print_round_start(sim, r);
    const FinishedRound f = play_round(s, status, w, r, stream, rounds_out != nullptr, receiver);
    rng_jump(stream);
    if (!show_round(s, rounds_out, table, r, f)) {
      round_state_store_status(w.state, s, status);
      return -1;
    }
    last = f.end;
  }
  round_state_store_status(w.state, s, status);
  return 0;
}

// What the workers and the printing thread share, under `mutex`. The rank
// runs every stride-th round from its rank + 1; the slots and the counts
// below number its own rounds from 0.
struct Schedule {
  std::mutex mutex;
  std::condition_variable finished_one;  // to the printing thread
  std::condition_variable slot_freed;    // to the workers
  uint64_t stride = 1;
  uint64_t next_round = 1;           // the next round to hand out
  uint64_t next_handed = 0;          // and its count among the rank's
  Rng next_stream{};                 // and its stream
  uint64_t last_round = 0;           // lowered to a round that failed
  uint64_t next_shown = 0;           // the count of the rank's next round to show
  std::vector<FinishedRound> slots;  // the rank's k-th round waits in slot k % size
  std::vector<char> ready;
  std::vector<std::unique_ptr<Worker>>* workers = nullptr;
};

// No round after r will be shown: the workers running one stop.
void cancel_after(Schedule& q, uint64_t r) {
  q.last_round = std::min(q.last_round, r);
  for (std::unique_ptr<Worker>& w : *q.workers)
    if (w->round > r) w->cancel.store(true, std::memory_order_relaxed);
}

// `status` holds the initial populations, which every worker reads, and
// receives the compartments after the last round from the worker that runs
// it.
void work(const SharedState& s, NodeStatus& status, Worker& w, Schedule& q, bool rounds_file,
          RoundReceiver* receiver) {
  const uint64_t window = q.slots.size();
  for (;;) {
    uint64_t r, k;
    Rng rng;
    {
      std::unique_lock<std::mutex> lock(q.mutex);
      q.slot_freed.wait(lock,
                        [&] { return q.next_round > q.last_round || q.next_handed < q.next_shown + window; });
      if (q.next_round > q.last_round) return;
      r = q.next_round;
      k = q.next_handed++;
      q.next_round += q.stride;
      rng = q.next_stream;
      for (uint64_t i = 0; i < q.stride; ++i) rng_jump(q.next_stream);
      w.round = r;
    }
    FinishedRound f = play_round(s, status, w, r, rng, rounds_file, receiver);
    if (r == s.sim->sim_rounds && f.end.failure == RoundFailure::NONE)
      round_state_store_status(w.state, s, status);
    {
      std::lock_guard<std::mutex> lock(q.mutex);
      w.round = 0;
      if (f.end.failure != RoundFailure::NONE) cancel_after(q, r);
      q.slots[k % window] = std::move(f);
      q.ready[k % window] = 1;
    }
    q.finished_one.notify_one();
    q.slot_freed.notify_all();
  }
}

uint64_t published_events(const std::vector<std::unique_ptr<Worker>>& workers) {
  uint64_t total = 0;
  for (const std::unique_ptr<Worker>& w : workers) total += w->events.load(std::memory_order_relaxed);
  return total;
}

// The progress lines of the printing thread, from the events of the rank's
// workers.
struct Progress {
  const std::vector<std::unique_ptr<Worker>>* workers = nullptr;
  double start = 0;
  double next_report = 0;
};

void report_if_due(void* context) {
  Progress& p = *static_cast<Progress*>(context);
  const double now = clock_seconds();
  if (now < p.next_report) return;
  print_progress(now - p.start, published_events(*p.workers));
  p.next_report = now + progress_interval(now - p.start);
}

// Waits, the lock held, for the rank's next round to finish and takes it;
// prints the progress lines meanwhile when `progress` is not null.
FinishedRound take_own_round(Schedule& q, std::unique_lock<std::mutex>& lock, Progress* progress) {
  using Clock = std::chrono::steady_clock;
  const uint64_t window = q.slots.size();
  const uint64_t k = q.next_shown;
  while (!q.ready[k % window]) {
    if (!progress) {
      q.finished_one.wait(lock);
      continue;
    }
    const auto wait = std::chrono::duration<double>(std::max(0.0, progress->next_report - clock_seconds()));
    q.finished_one.wait_for(lock, std::chrono::duration_cast<Clock::duration>(wait));
    if (!q.ready[k % window] && clock_seconds() >= progress->next_report) {
      lock.unlock();
      report_if_due(progress);
      lock.lock();
    }
  }
  FinishedRound f = std::move(q.slots[k % window]);
  q.ready[k % window] = 0;
  return f;
}

// The printing thread's part: every round's lines in turn, and the
// progress lines meanwhile. On a job of several ranks, rank 0 takes the
// rounds of the others from them in their turn. Returns 0, or -1 after a
// failing round.
int show_in_turn(const SharedState& s, Schedule& q, ResultWriter* rounds_out, const IntervalTable& table,
                 RoundEnd& last) {
  Progress progress;
  progress.workers = q.workers;
  progress.start = clock_seconds();
  progress.next_report = progress.start + progress_interval(0);
  const uint64_t ranks = ranks_size(), rank = ranks_rank();
  std::unique_lock<std::mutex> lock(q.mutex);
  for (uint64_t r = 1; r <= q.last_round; ++r) {
    const bool own = (r - 1) % ranks == rank;
    FinishedRound f;
    if (own) {
      f = take_own_round(q, lock, &progress);
      lock.unlock();
    } else {
      lock.unlock();
      ranks_receive_round(r, f.end, f.lines, report_if_due, &progress);
    }
    print_round_start(*s.sim, r);
    const bool shown = show_round(s, rounds_out, table, r, f);
    lock.lock();
    if (!shown) {
      cancel_after(q, 0);
      q.slot_freed.notify_all();
      return -1;
    }
    last = f.end;
    if (own) ++q.next_shown;
    q.slot_freed.notify_all();
  }
  return 0;
}

// The printing thread of a rank other than 0: its rounds go to rank 0, in
// order.
int send_in_turn(Schedule& q) {
  std::unique_lock<std::mutex> lock(q.mutex);
  for (uint64_t r = ranks_rank() + 1; r <= q.last_round; r += q.stride) {
    FinishedRound f = take_own_round(q, lock, nullptr);
    lock.unlock();
    const bool sent = ranks_send_round(r, f.end, f.lines, nullptr, nullptr);
    lock.lock();
    ++q.next_shown;
    if (!sent || f.end.failure != RoundFailure::NONE) {
      cancel_after(q, 0);
      q.slot_freed.notify_all();
      return -1;
    }
    q.slot_freed.notify_all();
  }
  return 0;
}

int run_side_by_side(const SharedState& s, NodeStatus& status, uint32_t count, IntervalTable& table,
                     ResultWriter* rounds_out, RoundEnd& last, RoundReceiver* receiver) {
  const SimParam& sim = *s.sim;
  const bool rounds_file = !sim.rounds_file.empty();
  std::vector<std::unique_ptr<Worker>> workers;
  for (uint32_t i = 0; i < count; ++i) {
    workers.push_back(std::make_unique<Worker>());
    init_worker(*workers.back(), s, nullptr, rounds_file || receiver);
    progress_init_worker(workers.back()->meter, &workers.back()->state.event_count, &workers.back()->events);
  }
  Schedule q;
  q.workers = &workers;
  q.last_round = sim.sim_rounds;
  q.stride = ranks_size();
  q.next_round = ranks_rank() + 1;
  rng_seed(q.next_stream, sim.random_seed, RNG_STREAM_SIMULATION);
  for (uint64_t i = 1; i < q.next_round; ++i) rng_jump(q.next_stream);
  q.slots.resize(2 * uint64_t{count});
  q.ready.assign(q.slots.size(), 0);

  std::vector<std::thread> threads;
  // A worker that prints (a fatal error) writes to the caller's console.
  ConsoleSink* console = console_sink();
  try {
    for (std::unique_ptr<Worker>& w : workers)
      threads.emplace_back(
          [&s, &status, &q, console, rounds_file, receiver](Worker* worker) {
            ConsoleScope scope(console);
            work(s, status, *worker, q, rounds_file, receiver);
          },
          w.get());
  } catch (const std::system_error&) {
    // Fewer threads than asked for: those that started share the rounds.
    if (threads.empty() && ranks_size() > 1) fatal("no thread could be started for the rounds\n");
    if (threads.empty()) return run_in_turn(s, status, table, rounds_out, last, receiver);
  }
  const int result = ranks_rank() == 0 ? show_in_turn(s, q, rounds_out, table, last) : send_in_turn(q);
  for (std::thread& t : threads) t.join();
  if (result != 0) return result;
  for (const std::unique_ptr<Worker>& w : workers) interval_table_merge(table, *w->table);
  ranks_sum_table(table);
  return 0;
}

// The memory figure the workers may fill: the caller's, the environment's,
// or the system's; 0 when none is known.
uint64_t memory_for_workers(const ThreadOptions& options) {
  if (options.memory_bytes) return options.memory_bytes;
  if (const uint64_t bytes = environment_bytes("DAZOV_MEMORY_LIMIT")) return bytes;
  const uint64_t available = available_memory("");
  return available != NO_MEMORY_FIGURE ? available : port::free_memory_bytes();
}

// The rounds this rank runs out of `rounds`: every ranks_size()-th from
// round ranks_rank() + 1.
uint64_t rank_rounds(uint64_t rounds) {
  const uint64_t rank = ranks_rank(), ranks = ranks_size();
  return rounds > rank ? (rounds - rank - 1) / ranks + 1 : 0;
}

}  // namespace

uint64_t worker_bytes(const SharedState& s, const NodeStatus& status, bool receiver) {
  const SimParam& sim = *s.sim;
  const uint64_t n = s.graph->node_end, L = s.graph->layer_num, M = s.trans->comp_num;
  const uint64_t cols = sim.interval_num + 1;
  uint64_t bytes = n * sizeof(NodeRecord) + (n + 4) * sizeof(Reaction) + (L > 0 ? L - 1 : 0) * n * 8 +
                   s.max_degree * sizeof(PendingChange) + 8 * (L + M + 2 * L * M + 1 + L) + 8 * M * cols +
                   round_schedule_bytes(s) + round_schedule_deferral_bytes(s);
  if (sim.sim_rounds > 1 && !sim.rounds_file.empty()) {
    IntervalTable shape;
    shape.interval_num = sim.interval_num;
    shape.max_time = sim.max_time;
    // Its current round's table, and the lines of two finished rounds.
    bytes += 8 * M * cols + 2 * round_lines_bytes(shape, status.comp_num, sim.sim_rounds);
  } else if (sim.sim_rounds > 1 && receiver) {
    bytes += 8 * M * cols;
  }
  return bytes;
}

uint32_t choose_workers(const SharedState& s, const NodeStatus& status, const ThreadOptions& options) {
  uint64_t wanted =
      options.threads ? options.threads : std::thread::hardware_concurrency() / ranks_on_machine();
  wanted = std::clamp<uint64_t>(wanted, 1, std::max<uint64_t>(rank_rounds(s.sim->sim_rounds), 1));
  // One line per event from several threads would interleave.
  if (log_level >= LOG_DEBUG) wanted = 1;
  if (wanted == 1) return 1;
  const uint64_t available = memory_for_workers(options);
  const uint64_t each = std::max<uint64_t>(worker_bytes(s, status, options.receiver), 1);
  if (available == 0 || available / each >= wanted) return static_cast<uint32_t>(wanted);
  const uint64_t fit = std::max<uint64_t>(available / each, 1);
  console_printf("running [%zu] threads instead of [%zu]: ", static_cast<size_t>(fit),
                 static_cast<size_t>(wanted));
  print_grouped("[", static_cast<int64_t>(std::min<uint64_t>(each, INT64_MAX)), "] bytes per thread, ");
  print_grouped("[", static_cast<int64_t>(std::min<uint64_t>(available, INT64_MAX)),
                "] bytes of memory available\n");
  return static_cast<uint32_t>(fit);
}

int run_rounds(const SharedState& shared, NodeStatus& status, uint32_t workers, IntervalTable& table,
               ResultWriter* rounds_out, RoundEnd& last, RoundReceiver* receiver) {
  // Several ranks always take the threaded path: its printing thread is the
  // one that talks to the other ranks.
  if (workers <= 1 && ranks_size() == 1) return run_in_turn(shared, status, table, rounds_out, last, receiver);
  return run_side_by_side(shared, status, workers, table, rounds_out, last, receiver);
}
