// The ranks of an MPI job (see nrm_mpi.h).
//
// Only the thread that called ranks_start calls MPI (the printing thread of
// the rounds), so the job asks for MPI_THREAD_FUNNELED. No call blocks
// inside MPI: each starts a nonblocking operation and tests it, polling the
// interrupt flag and the caller's idle work in between, so that a signal
// stops a waiting rank as it stops a computing one.
#include "nrm_mpi.h"

#include <fcntl.h>
#include <mpi.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "console.h"
#include "interrupt.h"
#include "nrm_mpi_digest.h"

namespace {

constexpr int TAG_ROUND = 1;

bool joined = false;  // MPI_Init was called
uint32_t rank = 0;
uint32_t size = 1;        // 1 again once rank 0 runs alone
uint32_t local_size = 1;  // the ranks on this machine
bool released = false;    // rank 0 has released the others
RunDigest own_digest{};   // the run this rank read
// The ranks have compared their runs: from then on a rank that fails leaves
// the report to rank 0, which takes its rounds in turn. Before, nobody
// waits for its rounds, so it ends the job itself.
bool met = false;
// The runs differed: every rank knows it and ends on its own, with -1.
bool ended_together = false;

// What rank 0 tells the others once its inputs are read: whether to run
// rounds, and its seed.
struct Release {
  uint64_t rounds = 0;
  uint64_t seed = 0;
};
Release from_rank0;

// Naming every rank of a large job that read another run would flood the
// console; the first few and a count tell what to fix.
constexpr uint32_t NAMED_RANKS = 5;

// Open MPI's mpirun, PMIx (srun --mpi=pmix) and PMI (srun --mpi=pmi2,
// MPICH's launchers) leave one of these in each rank's environment.
bool started_by_launcher() {
  for (const char* name : {"OMPI_COMM_WORLD_SIZE", "PMIX_RANK", "PMI_RANK", "PMI_SIZE"})
    if (getenv(name)) return true;
  return false;
}

void pause_briefly(uint32_t& polls) {
  // A few quick polls first: most waits end within microseconds.
  if (++polls < 64) {
    std::this_thread::yield();
    return;
  }
  const timespec pause{0, 100000};
  nanosleep(&pause, nullptr);
}

// Waits for the request; false when a signal came first. Between the
// rounds (no worker running) the caller ends the process at once instead.
bool wait_for(MPI_Request& request, void (*idle)(void*), void* context) {
  uint32_t polls = 0;
  for (;;) {
    int done = 0;
    MPI_Test(&request, &done, MPI_STATUS_IGNORE);
    if (done) return true;
    if (interrupt_signal != 0) return false;
    if (idle) idle(context);
    pause_briefly(polls);
  }
}

void wait_or_exit(MPI_Request& request) {
  if (!wait_for(request, nullptr, nullptr)) interrupt_exit();
}

// The console of a rank other than 0 goes to an unlinked temporary file,
// emptied at every stage that went through; on a failure its lines are the
// message.
class KeptConsole final : public ConsoleSink {
 public:
  FILE* file = nullptr;
  void write(const char* text, size_t size) override { fwrite(text, 1, size, file); }
  void flush() override { fflush(file); }
};
KeptConsole kept;
std::optional<ConsoleScope> kept_scope;

void keep_console() {
  char path[] = "/tmp/dazov_nrm_console_XXXXXX";
  const int fd = mkstemp(path);
  if (fd >= 0) {
    unlink(path);
    kept.file = fdopen(fd, "w+");
    if (kept.file == nullptr) close(fd);
  }
  if (kept.file == nullptr) kept.file = fopen("/dev/null", "w");
  if (kept.file != nullptr) kept_scope.emplace(&kept);
}

void show_kept_console() {
  if (kept.file == nullptr) return;
  fflush(kept.file);
  std::string text;
  char buffer[4096];
  off_t at = 0;
  for (;;) {
    const ssize_t n = pread(fileno(kept.file), buffer, sizeof buffer, at);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    at += n;
  }
  if (!text.empty() && text.back() != '\n') text += '\n';
  const std::string prefix = "rank [" + std::to_string(rank) + "]: ";
  std::string out;
  for (size_t begin = 0; begin < text.size();) {
    const size_t end = text.find('\n', begin);
    out += prefix;
    out.append(text, begin, end + 1 - begin);
    begin = end + 1;
  }
  fflush(stdout);
  for (size_t done = 0; done < out.size();) {
    const ssize_t n = write(STDOUT_FILENO, out.data() + done, out.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

// The fatal ending of every rank of a job of several: the whole job ends.
void end_job() {
  if (rank != 0) show_kept_console();
  MPI_Abort(MPI_COMM_WORLD, 255);
}

void broadcast_release(Release& release) {
  MPI_Request request;
  MPI_Ibcast(&release, sizeof release, MPI_BYTE, 0, MPI_COMM_WORLD, &request);
  wait_or_exit(request);
}

// Every rank's digest to every rank, so that each comes to the same
// verdict; rank 0 prints it. True when every rank read rank 0's run.
bool compare_runs() {
  std::vector<uint64_t> all(static_cast<size_t>(size) * RUN_ITEM_COUNT);
  MPI_Request request;
  MPI_Iallgather(own_digest.data(), static_cast<int>(RUN_ITEM_COUNT), MPI_UINT64_T, all.data(),
                 static_cast<int>(RUN_ITEM_COUNT), MPI_UINT64_T, MPI_COMM_WORLD, &request);
  wait_or_exit(request);
  met = true;
  RunDigest first{}, other{};
  std::copy_n(all.begin(), RUN_ITEM_COUNT, first.begin());
  uint32_t differing = 0;
  for (uint32_t r = 1; r < size; ++r) {
    std::copy_n(all.begin() + static_cast<ptrdiff_t>(r * RUN_ITEM_COUNT), RUN_ITEM_COUNT, other.begin());
    const RunItem item = first_difference(first, other);
    if (item == RunItem::count) continue;
    if (++differing <= NAMED_RANKS && rank == 0)
      console_printf("rank [%u] differs from rank [0] in %s\n", r, run_item_name(item));
  }
  if (differing == 0) return true;
  if (rank == 0 && differing > NAMED_RANKS)
    console_printf("and [%u] more ranks differ from rank [0]\n", differing - NAMED_RANKS);
  ended_together = true;
  return false;
}

// A round's end as it travels: the round, the failure, the flag, the time
// and the events, then its lines.
constexpr size_t HEADER_BYTES = 5 * sizeof(uint64_t);

}  // namespace

bool ranks_start(int argc, char** argv) {
  if (!started_by_launcher()) return true;
  int provided = 0;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
  joined = true;
  // The workers never call MPI, but they run beside the thread that does.
  if (provided < MPI_THREAD_FUNNELED) {
    console_printf("MPI offers no calls from a program of several threads (level [%d]), exit.\n", provided);
    console_flush();
    MPI_Abort(MPI_COMM_WORLD, 255);
  }
  int r = 0, n = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &r);
  MPI_Comm_size(MPI_COMM_WORLD, &n);
  rank = static_cast<uint32_t>(r);
  size = static_cast<uint32_t>(n);
  if (size == 1) return true;
  MPI_Comm machine;
  MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, r, MPI_INFO_NULL, &machine);
  MPI_Comm_size(machine, &n);
  MPI_Comm_free(&machine);
  local_size = static_cast<uint32_t>(n);
  set_fatal_ending(end_job);
  if (rank == 0) return true;
  keep_console();
  broadcast_release(from_rank0);
  return from_rank0.rounds != 0;
}

int ranks_end(int status) {
  if (!joined) return status;
  console_flush();
  if (size > 1 && status != 0 && !ended_together) {
    // Rank 0's failure, or one that came before the ranks met (no rank
    // waits for this one's rounds yet): the job ends now.
    if (rank == 0 || !met) end_job();
    // A round of this rank failed: rank 0 reports it in its turn and ends
    // the job.
    uint32_t polls = 0;
    for (;;) {
      interrupt_poll();
      pause_briefly(polls);
    }
  }
  if (rank == 0 && !released && size > 1) {
    Release none;
    broadcast_release(none);
  }
  MPI_Finalize();
  return status;
}

uint32_t ranks_rank() { return rank; }
uint32_t ranks_size() { return size; }
uint32_t ranks_on_machine() { return size == 1 ? 1 : local_size; }

void ranks_stage_done() {
  if (kept.file == nullptr) return;
  fflush(kept.file);
  if (ftruncate(fileno(kept.file), 0) == 0) rewind(kept.file);
}

uint64_t ranks_seed(uint64_t own_seed) { return rank == 0 ? own_seed : from_rank0.seed; }

void ranks_keep_digest(const Graph& graph, const TransParam& trans, const NodeStatus& status,
                       const SimParam& sim) {
  if (size == 1) return;
  own_digest = run_digest(graph, trans, status, sim, log_level >= LOG_DEBUG);
}

bool ranks_release(const SimParam& sim, bool rounds) {
  if (size == 1) return true;
  if (rank == 0) {
    Release release;
    release.rounds = rounds ? 1 : 0;
    release.seed = sim.random_seed;
    broadcast_release(release);
    released = true;
    // The others exit: rank 0 runs alone.
    if (!rounds) {
      size = 1;
      return true;
    }
  }
  // A rank released to run rounds that would not run them differs from
  // rank 0 in [SIM_ROUNDS] or the level, which the digests name.
  return compare_runs();
}

void ranks_receive_round(uint64_t r, RoundEnd& end, std::string& lines, void (*idle)(void*), void* context) {
  const int source = static_cast<int>((r - 1) % size);
  uint32_t polls = 0;
  MPI_Status status;
  for (;;) {
    int found = 0;
    MPI_Iprobe(source, TAG_ROUND, MPI_COMM_WORLD, &found, &status);
    if (found) break;
    if (interrupt_signal != 0) {
      end = RoundEnd{};
      end.failure = RoundFailure::STOPPED;
      return;
    }
    if (idle) idle(context);
    pause_briefly(polls);
  }
  int count = 0;
  MPI_Get_count(&status, MPI_BYTE, &count);
  std::vector<char> message(static_cast<size_t>(count));
  MPI_Recv(message.data(), count, MPI_BYTE, source, TAG_ROUND, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  uint64_t header[5] = {};
  if (message.size() >= HEADER_BYTES) memcpy(header, message.data(), HEADER_BYTES);
  if (message.size() < HEADER_BYTES || header[0] != r)
    fatal("rank [%d] sent the wrong round: [%zu] instead of [%zu]\n", source, static_cast<size_t>(header[0]),
          static_cast<size_t>(r));
  end.failure = static_cast<RoundFailure>(header[1]);
  end.by_time = header[2] != 0;
  memcpy(&end.time, &header[3], sizeof end.time);
  end.events = header[4];
  lines.assign(message.data() + HEADER_BYTES, message.size() - HEADER_BYTES);
}

bool ranks_send_round(uint64_t r, const RoundEnd& end, const std::string& lines, void (*idle)(void*),
                      void* context) {
  uint64_t header[5] = {r, static_cast<uint64_t>(end.failure), end.by_time ? 1u : 0u, 0, end.events};
  memcpy(&header[3], &end.time, sizeof end.time);
  if (lines.size() > static_cast<size_t>(INT32_MAX) - HEADER_BYTES)
    fatal("the lines of round [%zu] of [ROUNDS_FILE] exceed one message, size[%zu]\n", static_cast<size_t>(r),
          lines.size());
  std::vector<char> message(HEADER_BYTES + lines.size());
  memcpy(message.data(), header, HEADER_BYTES);
  memcpy(message.data() + HEADER_BYTES, lines.data(), lines.size());
  // Synchronous: the send ends when rank 0 takes the round in its turn, so
  // no rank runs further ahead than its own waiting slots allow.
  MPI_Request request;
  MPI_Issend(message.data(), static_cast<int>(message.size()), MPI_BYTE, 0, TAG_ROUND, MPI_COMM_WORLD,
             &request);
  if (wait_for(request, idle, context)) return true;
  // The process is about to end; the message is dropped with it, its
  // buffer kept for MPI to the end.
  MPI_Request_free(&request);
  static std::vector<char> dropped;
  dropped.swap(message);
  return false;
}

void ranks_sum_table(IntervalTable& table) {
  if (size == 1) return;
  const uint64_t cols = table.interval_num == UINT64_MAX ? table.interval_num : table.interval_num + 1;
  constexpr uint64_t CHUNK = uint64_t{1} << 28;
  // The flow rows after the population rows, on every rank alike (the
  // ranks agree on the flow file: RunItem::measure_files).
  std::vector<int64_t*> rows;
  for (Array<int64_t>& row : table.cells) rows.push_back(row.get());
  for (Array<int64_t>& row : table.flows) rows.push_back(row.get());
  for (int64_t* row : rows)
    for (uint64_t at = 0; at < cols; at += CHUNK) {
      const int count = static_cast<int>(std::min(CHUNK, cols - at));
      MPI_Request request;
      if (rank == 0)
        MPI_Ireduce(MPI_IN_PLACE, row + at, count, MPI_INT64_T, MPI_SUM, 0, MPI_COMM_WORLD, &request);
      else
        MPI_Ireduce(row + at, nullptr, count, MPI_INT64_T, MPI_SUM, 0, MPI_COMM_WORLD, &request);
      wait_or_exit(request);
    }
}
