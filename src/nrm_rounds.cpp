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
// rounds. Rounds go to the workers in blocks of consecutive rounds, so that
// rounds of microseconds do not pay a hand-out each (see BLOCK_SECONDS); a
// block's first stream is taken by jumping all the block before it at once
// (RngJumps), and the worker steps from round to round inside it. The
// calling thread prints the console lines and writes the rounds file in
// round order: a block that finishes before its turn waits in one of
// 2 x workers slots, and no block is handed out while its slot is still
// taken, which bounds the memory the waiting lines take. The workers' tables
// are added at the end; the cells are integers, so the sum is exact and the
// result file is the same for any number of workers.
//
// In a job of several ranks (nrm_mpi.h) rank k runs rounds k + 1, k + 1 + K,
// ... on its workers, its first stream k jumps from the seed's and each next
// one K jumps further, so every round draws what it draws in one process;
// its blocks are runs of its own rounds.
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
#include <limits>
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
  RoundPeaks peaks;           // with a summary file: the current round's populations
  bool peaks_kept = false;
  ProgressMeter meter;
  // The events of the worker's rounds so far, for the progress line.
  std::atomic<uint64_t> events{0};
  // Set when the round the worker runs will never be shown: it stops at its
  // next event.
  std::atomic<bool> cancel{false};
  std::atomic<uint64_t> round{0};  // the round it runs; 0 between blocks
  RngJumps jumps;                  // from one round's stream to the next of its block
};

// A round's outcome and its lines of the per-round files.
struct FinishedRound {
  RoundEnd end;
  std::string lines;
};

// The lines a round makes for the per-round files, alike on every rank (the
// ranks agree on the files: RunItem::rounds_file, RunItem::measure_files).
// A round's lines are those of the rounds file, then, with a round flows
// or a summary file, a NUL byte, which no line holds, the round flows
// lines, another NUL and the summary line.
struct RoundTexts {
  bool rounds = false;
  bool flows = false;
  bool summary = false;
  bool extra() const { return flows || summary; }
  bool per_round() const { return rounds || flows; }
};

RoundTexts round_texts(const SimParam& sim) {
  RoundTexts t;
  t.rounds = sim.sim_rounds > 1 && !sim.rounds_file.empty();
  t.flows = sim.sim_rounds > 1 && !sim.round_flows_file.empty();
  t.summary = writes_summary(sim);
  return t;
}

// Bytes a round's lines of the per-round files take at most.
uint64_t round_text_bytes(const SharedState& s, const NodeStatus& status, const IntervalTable& shape) {
  const SimParam& sim = *s.sim;
  const RoundTexts texts = round_texts(sim);
  const uint64_t most = std::numeric_limits<uint64_t>::max() / 4;
  uint64_t bytes = texts.extra() ? 2 : 0;
  if (texts.rounds) bytes += std::min(round_lines_bytes(shape, status.comp_num, sim.sim_rounds), most);
  if (texts.flows)
    bytes += std::min(round_flow_lines_bytes(shape, s.flow_columns.pairs.size(), sim.sim_rounds), most);
  // The summary line: the round, two times, a word, and per compartment two
  // counts and a time.
  if (texts.summary) bytes += 3 * 330 + 24 + status.comp_num * (2 * 21 + 330);
  return std::min(bytes, most);
}

// A table of the run's intervals, with the flow rows when the run counts
// them.
void init_table(IntervalTable& table, const SharedState& s) {
  interval_table_init(table, *s.sim, *s.trans);
  interval_table_count_flows(table, s.flow_columns);
}

// `per_round`: the worker keeps each round's table apart (for the per-round
// files or a receiver) before adding it to its own.
void init_worker(Worker& w, const SharedState& s, IntervalTable* run_table, bool per_round,
                 const RoundReceiver* receiver) {
  round_state_init(w.state, s);
  if (run_table) {
    w.table = run_table;
  } else {
    init_table(w.own_table, s);
    w.table = &w.own_table;
  }
  if (per_round) init_table(w.round_table, s);
  w.peaks_kept = writes_summary(*s.sim) || (receiver && receiver->keeps_peaks());
  if (w.peaks_kept) {
    IntervalTable& counted = per_round ? w.round_table : *w.table;
    counted.peaks = &w.peaks;
    counted.measures = true;
  }
}

// Runs round r on worker w from the stream `rng` into `f`, whose lines keep
// their capacity from the round it held before.
void play_round(const SharedState& s, const NodeStatus& status, Worker& w, uint64_t r, const Rng& rng,
                const RoundTexts& texts, RoundReceiver* receiver, FinishedRound& f) {
  f.lines.clear();
  round_state_reset(w.state, s);
  w.state.rng = rng;
  if (w.peaks_kept) round_peaks_reset(w.peaks, status);
  const bool per_round = texts.per_round() || receiver;
  EventSink sink;
  sink.table = per_round ? &w.round_table : w.table;
  f.end = run_round(s, w.state, sink, w.meter, &w.cancel);
  w.meter.published_base += f.end.events;
  w.events.store(w.meter.published_base, std::memory_order_relaxed);
  if (f.end.failure != RoundFailure::NONE) return;
  if (receiver) receiver->round_done(r, f.end, w.round_table);
  try {
    if (texts.rounds) append_round_lines(f.lines, r, w.round_table, status);
    if (texts.extra()) {
      f.lines.push_back('\0');
      if (texts.flows) append_round_flow_lines(f.lines, r, w.round_table);
      f.lines.push_back('\0');
      if (texts.summary)
        append_summary_line(f.lines, r, f.end.by_time, f.end.time, f.end.events, s.sim->max_time, w.peaks);
    }
  } catch (const std::bad_alloc&) {
    f.end.failure = RoundFailure::NO_MEMORY;
  }
  if (!per_round) return;
  interval_table_merge(*w.table, w.round_table);
  interval_table_clear(w.round_table);
}

void print_round_start(const SimParam& sim, uint64_t r) {
  TRACE("nrm", "Start simulation round [%zu/%zu]\n", static_cast<size_t>(r),
        static_cast<size_t>(sim.sim_rounds));
}

// The stop lines of the rounds that a printing thread shows one after
// another, written at once when it is about to wait or to print anything
// else: the console is line buffered (a killed run shows what it printed),
// and a write of its own for every line was most of the work of the
// printing thread, which all the workers wait for, when rounds take
// microseconds. The lines wait at most while the printing thread does not:
// the rounds it has in hand, or CONSOLE_BATCH_BYTES of lines.
constexpr size_t CONSOLE_BATCH_BYTES = size_t{64} << 10;

class ConsoleBatch {
 public:
  ConsoleBatch() { text_.reserve(CONSOLE_BATCH_BYTES + ROUND_END_LINE_BYTES); }
  ~ConsoleBatch() { flush(); }
  ConsoleBatch(const ConsoleBatch&) = delete;
  ConsoleBatch& operator=(const ConsoleBatch&) = delete;

  void add(const RoundEnd& end, const SimParam& sim, uint64_t r) {
    char line[ROUND_END_LINE_BYTES];
    text_.append(line, format_round_end(line, end, sim, r));
    if (text_.size() >= CONSOLE_BATCH_BYTES) flush();
  }
  void flush() {
    if (text_.empty()) return;
    console_write(text_.data(), text_.size());
    console_flush();
    text_.clear();
  }

 private:
  std::string text_;
};

// Writes one round's part of a per-round file; false after the message
// when it cannot.
bool put_round_text(ResultWriter* out, const char* data, size_t n, const std::string& path,
                    ConsoleBatch* batch) {
  if (!out) return true;
  writer_put(*out, data, n);
  if (!out->failed) return true;
  if (batch) batch->flush();
  console_printf("write output file[%s] failed\n", path.c_str());
  if (out->file.error() != 0) console_printf("reason: %s\n", out->file.reason().c_str());
  return false;
}

// The round's lines into the per-round files: the parts between its NUL
// bytes when it has any.
bool put_round_lines(const SimParam& sim, const RoundFiles& files, const std::string& lines,
                     ConsoleBatch* batch) {
  const size_t first = lines.find('\0');
  if (first == std::string::npos)
    return put_round_text(files.rounds, lines.data(), lines.size(), sim.rounds_file, batch);
  const size_t second = lines.find('\0', first + 1);
  if (second == std::string::npos) fatal("the lines of a round lack their summary part\n");
  return put_round_text(files.rounds, lines.data(), first, sim.rounds_file, batch) &&
         put_round_text(files.flows, lines.data() + first + 1, second - first - 1, sim.round_flows_file,
                        batch) &&
         put_round_text(files.summary, lines.data() + second + 1, lines.size() - second - 1, sim.summary_file,
                        batch);
}

// The rest of round r's console lines and its lines of the per-round files,
// in the round's turn; its stop line into `batch` when there is one. False
// when the run must end with -1 (after the message).
bool show_round(const SharedState& s, const RoundFiles& files, const IntervalTable& table, uint64_t r,
                const FinishedRound& f, ConsoleBatch* batch = nullptr) {
  const SimParam& sim = *s.sim;
  if (f.end.failure != RoundFailure::NONE) {
    if (batch) batch->flush();
    print_round_failure(f.end, sim, table);
    return false;
  }
  if (batch)
    batch->add(f.end, sim, r);
  else
    print_round_end(f.end, sim, r);
  if (!put_round_lines(sim, files, f.lines, batch)) return false;
  if (r < sim.sim_rounds)
    TRACE("nrm", "End simulation round [%zu/%zu]\n", static_cast<size_t>(r + 1),
          static_cast<size_t>(sim.sim_rounds));
  return true;
}

int run_in_turn(const SharedState& s, NodeStatus& status, IntervalTable& table, const RoundFiles& files,
                RoundEnd& last, RoundReceiver* receiver) {
  const SimParam& sim = *s.sim;
  const RoundTexts texts = round_texts(sim);
  Worker w;
  init_worker(w, s, &table, texts.per_round() || receiver, receiver);
  progress_init(w.meter, &w.state.event_count, clock_seconds());
  Rng stream;
  rng_seed(stream, sim.random_seed, RNG_STREAM_SIMULATION);
  FinishedRound f;
  for (uint64_t r = 1; r <= sim.sim_rounds; ++r) {
    print_round_start(sim, r);
    play_round(s, status, w, r, stream, texts, receiver, f);
    rng_jump(stream);
    if (!show_round(s, files, table, r, f)) {
      round_state_store_status(w.state, s, status);
      return -1;
    }
    last = f.end;
  }
  round_state_store_status(w.state, s, status);
  return 0;
}

// Rounds are handed out in blocks of consecutive rounds of the rank: the
// hand-out, the wait for a slot and the printing thread's turn are paid once
// per block, so that rounds of a few microseconds do not queue on the lock.
// A worker sizes its next block from its last one to take about
// BLOCK_SECONDS, starting at one round and at most doubling, so that a few
// long rounds are still spread over all the workers; near the end of the
// run the blocks shrink so that every worker keeps a share. With a rounds
// file a block holds at most BLOCK_LINE_BYTES of lines (one round at least).
// The blocks decide only who runs a round and when, never what it draws.
constexpr double BLOCK_SECONDS = 0.002;
constexpr uint64_t BLOCK_MAX_ROUNDS = 1024;
constexpr uint64_t BLOCK_LINE_BYTES = uint64_t{64} << 10;

// Rounds first_round, first_round + stride, ... of one worker, in order.
struct Block {
  uint64_t first_round = 0;
  uint64_t size = 0;
  Rng stream{};                       // the first round's
  std::vector<FinishedRound> rounds;  // the first `ran` hold the rounds that ran
  uint64_t ran = 0;
};

// What the workers and the printing thread share, under `mutex`. The rank
// runs every stride-th round from its rank + 1; the slots and the block
// counts below number its own blocks from 0.
struct Schedule {
  std::mutex mutex;
  std::condition_variable finished_one;  // to the printing thread
  std::condition_variable slot_freed;    // to the worker waiting for a slot
  // Taken by a worker for its whole hand-out (the wait for a slot, the
  // stream of the block after it), so that the blocks and their streams
  // follow each other in order while the printing thread keeps `mutex` free.
  std::mutex handout;
  RngJumps jumps;  // under `handout`
  uint64_t stride = 1;
  uint64_t workers_running = 1;
  uint64_t block_lines_rounds = BLOCK_MAX_ROUNDS;  // a block's rounds at most, for its lines
  uint64_t next_round = 1;                         // the next round to hand out, under `handout`
  Rng next_stream{};                               // and its stream
  uint64_t next_block = 0;                         // the count of the next block to hand out
  uint64_t next_shown = 0;                         // the count of the block the printing thread shows
  // Lowered to a round that failed; read by the workers between rounds.
  std::atomic<uint64_t> last_round{0};
  std::vector<Block> slots;  // the rank's k-th block waits in slot k % size
  std::vector<char> ready;
  std::vector<std::unique_ptr<Worker>>* workers = nullptr;
};

// No round after r will be shown: the workers running one stop. A worker
// publishes its round before it reads `last_round` (both sequentially
// consistent), so that either it sees the new limit or this sees its round.
void cancel_after(Schedule& q, uint64_t r) {
  q.last_round.store(std::min(q.last_round.load(), r));
  for (std::unique_ptr<Worker>& w : *q.workers)
    if (w->round.load() > r) w->cancel.store(true, std::memory_order_relaxed);
}

// The rounds of the next block for a worker that asks for `wanted`.
uint64_t block_rounds(const Schedule& q, uint64_t last, uint64_t wanted) {
  const uint64_t remaining = (last - q.next_round) / q.stride + 1;
  const uint64_t share = std::max<uint64_t>(remaining / (2 * q.workers_running), 1);
  return std::min({wanted, share, q.block_lines_rounds, BLOCK_MAX_ROUNDS});
}

// Hands the next block out into `block`, with the stream of its first
// round; waits for its slot. False when every round is handed out. The
// stream of the block after it is n x stride jumps further, taken at once
// (RngJumps), so that the hand-out costs a few jumps a block instead of
// one for every round.
bool take_block(Schedule& q, uint64_t wanted, Block& block, uint64_t& index) {
  std::lock_guard<std::mutex> handout(q.handout);
  uint64_t last;
  {
    const uint64_t window = q.slots.size();
    std::unique_lock<std::mutex> lock(q.mutex);
    q.slot_freed.wait(
        lock, [&] { return q.next_round > q.last_round.load() || q.next_block < q.next_shown + window; });
    last = q.last_round.load();
    if (q.next_round > last) return false;
    index = q.next_block++;
  }
  const uint64_t n = block_rounds(q, last, wanted);
  block.first_round = q.next_round;
  block.size = n;
  block.stream = q.next_stream;
  if (block.rounds.size() < n) block.rounds.resize(n);
  block.ran = 0;
  q.jumps.jump(q.next_stream, n * q.stride);
  q.next_round += n * q.stride;
  return true;
}

// The block's rounds in order, until one fails or passes the last round;
// each next round's stream is `stride` jumps on.
void run_block(const SharedState& s, NodeStatus& status, Worker& w, Schedule& q, Block& block,
               const RoundTexts& texts, RoundReceiver* receiver) {
  Rng stream = block.stream;
  for (uint64_t i = 0; i < block.size; ++i) {
    const uint64_t r = block.first_round + i * q.stride;
    w.round.store(r);
    if (r > q.last_round.load()) break;
    if (i > 0) w.jumps.jump(stream, q.stride);
    FinishedRound& f = block.rounds[i];
    play_round(s, status, w, r, stream, texts, receiver, f);
    block.ran = i + 1;
    if (f.end.failure != RoundFailure::NONE) {
      {
        std::lock_guard<std::mutex> lock(q.mutex);
        cancel_after(q, r);
      }
      q.slot_freed.notify_all();
      break;
    }
    if (r == s.sim->sim_rounds) round_state_store_status(w.state, s, status);
  }
  w.round.store(0);
}

// `status` holds the initial populations, which every worker reads, and
// receives the compartments after the last round from the worker that runs
// it.
void work(const SharedState& s, NodeStatus& status, Worker& w, Schedule& q, const RoundTexts& texts,
          RoundReceiver* receiver) {
  using Clock = std::chrono::steady_clock;
  Block block;
  uint64_t wanted = 1, index = 0;
  while (take_block(q, wanted, block, index)) {
    const Clock::time_point start = Clock::now();
    run_block(s, status, w, q, block, texts, receiver);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const uint64_t n = block.size;
    const double fit = block.ran && seconds > 0 ? BLOCK_SECONDS * static_cast<double>(block.ran) / seconds
                                                : static_cast<double>(2 * n);
    wanted = static_cast<uint64_t>(std::clamp(fit, 1.0, static_cast<double>(2 * n)));
    {
      std::lock_guard<std::mutex> lock(q.mutex);
      const uint64_t slot = index % q.slots.size();
      std::swap(q.slots[slot], block);
      q.ready[slot] = 1;
    }
    q.finished_one.notify_one();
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
  ConsoleBatch* batch = nullptr;  // written out first: the thread is waiting
};

void report_if_due(void* context) {
  Progress& p = *static_cast<Progress*>(context);
  if (p.batch) p.batch->flush();
  const double now = clock_seconds();
  if (now < p.next_report) return;
  print_progress(now - p.start, published_events(*p.workers));
  p.next_report = now + progress_interval(now - p.start);
}

// The rank's rounds in turn, block by block, for the printing thread. The
// block being read stays in its slot, which no worker fills again before it
// is released.
class OwnRounds {
 public:
  OwnRounds(Schedule& q, Progress* progress) : q_(q), progress_(progress) {}

  // The rank's next round; waits for its block, printing the progress lines
  // meanwhile when there are any.
  const FinishedRound& next() {
    if (!block_) block_ = &wait_for_block();
    if (pos_ >= block_->ran) fatal("round [%zu] of a block was not run\n", static_cast<size_t>(round()));
    return block_->rounds[pos_];
  }
  // The round of next() has been shown: its block's slot is freed after its
  // last round.
  void done() {
    if (++pos_ < block_->size) return;
    {
      std::lock_guard<std::mutex> lock(q_.mutex);
      q_.ready[q_.next_shown % q_.slots.size()] = 0;
      ++q_.next_shown;
    }
    q_.slot_freed.notify_all();
    block_ = nullptr;
    pos_ = 0;
  }

 private:
  uint64_t round() const { return block_->first_round + pos_ * q_.stride; }

  Block& wait_for_block() {
    using Clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lock(q_.mutex);
    const uint64_t slot = q_.next_shown % q_.slots.size();
    if (!q_.ready[slot] && progress_ && progress_->batch) {
      lock.unlock();
      progress_->batch->flush();
      lock.lock();
    }
    while (!q_.ready[slot]) {
      if (!progress_) {
        q_.finished_one.wait(lock);
        continue;
      }
      const auto wait = std::chrono::duration<double>(std::max(0.0, progress_->next_report - clock_seconds()));
      q_.finished_one.wait_for(lock, std::chrono::duration_cast<Clock::duration>(wait));
      if (!q_.ready[slot] && clock_seconds() >= progress_->next_report) {
        lock.unlock();
        report_if_due(progress_);
        lock.lock();
      }
    }
    return q_.slots[slot];
  }

  Schedule& q_;
  Progress* progress_;
  Block* block_ = nullptr;
  uint64_t pos_ = 0;
};

// Ends the run after a round that failed or could not be shown: no worker
// starts another round.
int stop_all(Schedule& q) {
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    cancel_after(q, 0);
  }
  q.slot_freed.notify_all();
  return -1;
}

// The printing thread's part: every round's lines in turn, and the
// progress lines meanwhile. On a job of several ranks, rank 0 takes the
// rounds of the others from them in their turn. Returns 0, or -1 after a
// failing round.
int show_in_turn(const SharedState& s, Schedule& q, const RoundFiles& files, const IntervalTable& table,
                 RoundEnd& last) {
  Progress progress;
  progress.workers = q.workers;
  progress.start = clock_seconds();
  progress.next_report = progress.start + progress_interval(0);
  // At the TRACE level every round has lines of its own between the stop
  // lines: those go out one by one.
  ConsoleBatch batch;
  if (log_level < LOG_TRACE) progress.batch = &batch;
  const uint64_t ranks = ranks_size(), rank = ranks_rank();
  OwnRounds own_rounds(q, &progress);
  FinishedRound other;
  for (uint64_t r = 1; r <= q.last_round.load(); ++r) {
    const bool own = (r - 1) % ranks == rank;
    if (!own) ranks_receive_round(r, other.end, other.lines, report_if_due, &progress);
    const FinishedRound& f = own ? own_rounds.next() : other;
    print_round_start(*s.sim, r);
    if (!show_round(s, files, table, r, f, progress.batch)) return stop_all(q);
    last = f.end;
    if (own) own_rounds.done();
  }
  return 0;
}

// The printing thread of a rank other than 0: its rounds go to rank 0, in
// order.
int send_in_turn(Schedule& q) {
  OwnRounds own_rounds(q, nullptr);
  for (uint64_t r = ranks_rank() + 1; r <= q.last_round.load(); r += q.stride) {
    const FinishedRound& f = own_rounds.next();
    const bool sent = ranks_send_round(r, f.end, f.lines, nullptr, nullptr);
    const bool failed = f.end.failure != RoundFailure::NONE;
    own_rounds.done();
    if (!sent || failed) return stop_all(q);
  }
  return 0;
}

int run_side_by_side(const SharedState& s, NodeStatus& status, uint32_t count, IntervalTable& table,
                     const RoundFiles& files, RoundEnd& last, RoundReceiver* receiver) {
  const SimParam& sim = *s.sim;
  const RoundTexts texts = round_texts(sim);
  std::vector<std::unique_ptr<Worker>> workers;
  for (uint32_t i = 0; i < count; ++i) {
    workers.push_back(std::make_unique<Worker>());
    init_worker(*workers.back(), s, nullptr, texts.per_round() || receiver, receiver);
    progress_init_worker(workers.back()->meter, &workers.back()->state.event_count, &workers.back()->events);
  }
  Schedule q;
  q.workers = &workers;
  q.last_round.store(sim.sim_rounds);
  q.stride = ranks_size();
  q.next_round = ranks_rank() + 1;
  q.workers_running = count;
  if (texts.per_round() || texts.summary)
    q.block_lines_rounds =
        std::max<uint64_t>(BLOCK_LINE_BYTES / std::max<uint64_t>(round_text_bytes(s, status, table), 1), 1);
  rng_seed(q.next_stream, sim.random_seed, RNG_STREAM_SIMULATION);
  q.jumps.jump(q.next_stream, q.next_round - 1);
  q.slots.resize(2 * uint64_t{count});
  q.ready.assign(q.slots.size(), 0);

  std::vector<std::thread> threads;
  // A worker that prints (a fatal error) writes to the caller's console.
  ConsoleSink* console = console_sink();
  try {
    for (std::unique_ptr<Worker>& w : workers)
      threads.emplace_back(
          [&s, &status, &q, console, &texts, receiver](Worker* worker) {
            ConsoleScope scope(console);
            work(s, status, *worker, q, texts, receiver);
          },
          w.get());
  } catch (const std::system_error&) {
    // Fewer threads than asked for: those that started share the rounds.
    if (threads.empty() && ranks_size() > 1) fatal("no thread could be started for the rounds\n");
    if (threads.empty()) return run_in_turn(s, status, table, files, last, receiver);
  }
  const int result = ranks_rank() == 0 ? show_in_turn(s, q, files, table, last) : send_in_turn(q);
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

// Workers beyond a few per hardware thread only take turns on them, each
// with its own round state: at most WORKERS_PER_HARDWARE_THREAD per thread of
// the machine (shared by its ranks), with a note when that is fewer than
// asked for. No cap when the machine does not tell its threads.
uint64_t cap_to_hardware(uint64_t wanted, uint64_t hardware) {
  const uint64_t ranks = ranks_on_machine();
  const uint64_t most = std::max<uint64_t>(WORKERS_PER_HARDWARE_THREAD * hardware / ranks, 1);
  if (hardware == 0 || wanted <= most) return wanted;
  console_printf(
      "running [%zu] threads instead of [%zu]: at most [%zu] per hardware thread, [%zu] hardware threads",
      static_cast<size_t>(most), static_cast<size_t>(wanted), static_cast<size_t>(WORKERS_PER_HARDWARE_THREAD),
      static_cast<size_t>(hardware));
  if (ranks > 1) console_printf(" shared by [%zu] ranks", static_cast<size_t>(ranks));
  console_printf("\n");
  return most;
}

}  // namespace

uint64_t worker_bytes(const SharedState& s, const NodeStatus& status, bool receiver) {
  const SimParam& sim = *s.sim;
  const uint64_t n = s.graph->node_end, L = s.graph->layer_num, M = s.trans->comp_num;
  const uint64_t cols = sim.interval_num + 1;
  uint64_t bytes = n * sizeof(NodeRecord) + (n + 4) * sizeof(Reaction) + (L > 0 ? L - 1 : 0) * n * 8 +
                   s.max_degree * sizeof(PendingChange) + 8 * (L + M + 2 * L * M + 1 + L) + 8 * M * cols +
                   round_schedule_bytes(s) + round_schedule_deferral_bytes(s) + (s.durations ? n * 8 : 0);
  // The rounds of the block it runs and of the two that may wait for the
  // printing thread in its share of the slots.
  if (sim.sim_rounds > 1) bytes += 3 * std::min(sim.sim_rounds, BLOCK_MAX_ROUNDS) * sizeof(FinishedRound);
  const RoundTexts texts = round_texts(sim);
  // The flow rows of its table, and of its current round's.
  const uint64_t flows = s.flow_columns.pairs.size();
  bytes += 8 * flows * cols * (texts.per_round() || receiver ? 2 : 1);
  if (texts.per_round() || texts.summary) {
    IntervalTable shape;
    shape.interval_num = sim.interval_num;
    shape.max_time = sim.max_time;
    // Its current round's table, and the lines of those three blocks: a
    // block holds BLOCK_LINE_BYTES of lines, or one round's.
    const uint64_t lines = std::max(round_text_bytes(s, status, shape), BLOCK_LINE_BYTES);
    bytes += (texts.per_round() ? 8 * M * cols : 0) + (lines > UINT64_MAX / 4 ? UINT64_MAX / 4 : 3 * lines);
  } else if (sim.sim_rounds > 1 && receiver) {
    bytes += 8 * M * cols;
  }
  return bytes;
}

uint32_t choose_workers(const SharedState& s, const NodeStatus& status, const ThreadOptions& options) {
  const uint64_t hardware = std::thread::hardware_concurrency();
  uint64_t wanted = options.threads ? options.threads : hardware / ranks_on_machine();
  wanted = std::clamp<uint64_t>(wanted, 1, std::max<uint64_t>(rank_rounds(s.sim->sim_rounds), 1));
  // One line per event from several threads would interleave.
  if (log_level >= LOG_DEBUG) wanted = 1;
  if (wanted == 1) return 1;
  wanted = cap_to_hardware(wanted, hardware);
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
               const RoundFiles& files, RoundEnd& last, RoundReceiver* receiver) {
  // Several ranks always take the threaded path: its printing thread is the
  // one that talks to the other ranks.
  if (workers <= 1 && ranks_size() == 1) return run_in_turn(shared, status, table, files, last, receiver);
  return run_side_by_side(shared, status, workers, table, files, last, receiver);
}
