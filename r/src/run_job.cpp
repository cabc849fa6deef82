#include "run_job.h"

#include <algorithm>
#include <cctype>

#include "dazov_nrm.h"
#include "para.h"
#include "rng.h"

namespace dazov_r {

void throw_fatal_exit() { throw FatalExit{}; }

void CallConsole::write(const char* data, size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  text_.append(data, size);
}

std::string CallConsole::text() {
  std::lock_guard<std::mutex> lock(mutex_);
  return text_;
}

std::string CallConsole::take_new(bool all) {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t end = all ? text_.size() : text_.rfind('\n');
  if (end == std::string::npos || end + (all ? 0 : 1) <= shown_) return std::string();
  if (!all) ++end;
  std::string part = text_.substr(shown_, end - shown_);
  shown_ = end;
  return part;
}

namespace {

// The lines of `text` without their line ends and leading blanks, the
// empty ones left out.
std::vector<std::string> printed_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    size_t first = begin;
    while (first < end && text[first] == ' ') ++first;
    if (first < end) lines.emplace_back(text, first, end - first);
    begin = end + 1;
  }
  return lines;
}

}  // namespace

EngineError fatal_error(const std::string& text) {
  const std::vector<std::string> lines = printed_lines(text);
  EngineError e;
  if (lines.empty()) {
    e.message = "the engine refused the input";
    return e;
  }
  e.message = lines.back();
  const bool refused = e.message.rfind("not enough physical memory", 0) == 0;
  const bool reason = e.message.rfind("reason: ", 0) == 0;
  if ((refused || reason) && lines.size() > 1) e.message = lines[lines.size() - 2] + "; " + e.message;
  std::string lower = e.message;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  e.memory = refused || lower.find("allocation failure") != std::string::npos;
  return e;
}

void LogReceiver::record(const SharedState& s, const TransParam& rates, const Event& ev, double t,
                         double total_before, const NodeStatus& status) {
  if (time.size() >= room && !full) {
    full = true;
    stop->store(true, std::memory_order_relaxed);
  }
  time.push_back(t);
  total_rate.push_back(total_before);
  node.push_back(ev.node);
  from.push_back(static_cast<int32_t>(ev.from - status.status_begin));
  to.push_back(static_cast<int32_t>(ev.to - status.status_begin));
  const uint32_t* p = status.population.get() + status.status_begin;
  population.insert(population.end(), p, p + M);
  if (annotate)
    visit_inducer_sources(
        *s.graph, rates, status, ev, *s.inducers, [&] { inducer_offset.push_back(inducer_id.size()); },
        [&](uint32_t j) { inducer_id.push_back(j); });
  move.push_back(0);
}

// A moved node is a row like an event, marked, with no inducers: every group
// of the row is empty, so the offsets keep one group per layer and one for
// the node itself.
void LogReceiver::record_move(const SharedState& s, const TransParam& rates, const Event& ev, double t,
                              double total_before, const NodeStatus& status) {
  const bool keep = annotate;
  annotate = false;
  record(s, rates, ev, t, total_before, status);
  annotate = keep;
  move.back() = 1;
  if (annotate) inducer_offset.insert(inducer_offset.end(), 1 + s.graph->layer_num, inducer_id.size());
}

void RoundKeeper::round_done(uint64_t round, const RoundEnd& end, const IntervalTable& table) {
  events[round - 1] = static_cast<double>(end.events);
  if (!populations) return;
  double* out = populations + (round - 1) * points * M;
  for (uint64_t c = 0; c < M; ++c) {
    int64_t now = initial[c];
    out[c] = static_cast<double>(now);
    for (uint64_t j = 1; j < points; ++j) {
      now += table.cells[c][j - 1];
      out[j * M + c] = static_cast<double>(now);
    }
  }
}

namespace {

// Products and sums of byte counts, saturated: a request of absurd size
// still compares as more than the machine holds.
uint64_t times_(uint64_t a, uint64_t b) {
  return a != 0 && b > std::numeric_limits<uint64_t>::max() / a ? std::numeric_limits<uint64_t>::max() : a * b;
}
uint64_t plus_(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

std::string grouped(uint64_t value) {
  std::string digits = std::to_string(value), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Refuses, before any of them exists, the arrays of a call that would not
// fit beside what the process holds, by the engine's rule for its own
// allocations (memory_allows); `what` says what they are.
void require_memory(uint64_t bytes, const std::string& what) {
  if (memory_allows(bytes)) return;
  MemoryRefusal r;
  take_memory_refusal(&r);
  throw EngineError{what + " need [ " + grouped(bytes) + " ] bytes; not enough physical memory: [ " +
                        grouped(r.in_use) + " ] bytes in use, [ " + grouped(r.physical) + " ] in the machine",
                    true};
}

// The bytes of one row of the event log as R gets it: time, total rate,
// node, from, to, the populations and the move mark, once in the engine's
// arrays and once in R's.
uint64_t log_row_bytes(uint64_t M) { return 2 * (8 + 8 + 8 + 4 + 4 + 8 * M + 4); }

// The rows a round can add besides its events: the nodes the schedule moves.
uint64_t moved_rows(const SimParam& sim, uint64_t nodes) {
  uint64_t rows = 0;
  for (const ScheduleAction& a : sim.schedule)
    if (a.kind == ActionKind::move && a.time <= sim.max_time)
      rows = plus_(rows, std::min<uint64_t>(a.count, nodes));
  return rows;
}

void keep_initial_state(Job& job) {
  const NodeStatus& st = job.status;
  job.initial_status.resize(st.node_end - st.node_begin);
  for (uint64_t v = st.node_begin; v < st.node_end; ++v)
    job.initial_status[v - st.node_begin] = static_cast<int32_t>(st.status[v] - st.status_begin);
  job.initial_population.assign(st.population.get() + st.status_begin,
                                st.population.get() + st.status_begin + st.comp_num);
}

// Why a round that ran to its end stopped.
const char* stop_reason(const RoundEnd& end) {
  if (!end.by_time) return "max_events";
  // No node could fire any more, and no action was left to change that.
  return end.time == TIME_NEVER ? "died_out" : "max_time";
}

void run_single(Job& job, SharedState& shared) {
  const uint64_t M = job.trans.comp_num, row = log_row_bytes(M);
  const uint64_t extra = moved_rows(job.sim, job.graph.node_num);
  if (job.sim.max_events != UINT64_MAX) {
    const uint64_t rows = plus_(job.sim.max_events, extra);
    require_memory(times_(rows, row), "the event log of up to " + grouped(rows) + " rows of " +
                                          std::to_string(row) + " bytes (max_events)");
  } else {
    // Without a bound the log stops the round where the memory ends, with
    // room left for the growth of its arrays.
    const uint64_t physical = physical_memory(), in_use = memory_in_use();
    job.log.room = physical > in_use ? (physical - in_use) / row / 2 : 0;
  }
  job.log.stop = &job.stop;
  RoundState round;
  round_state_adopt(round, shared);
  round_state_init(round, shared);
  rng_seed(round.rng, job.sim.random_seed, RNG_STREAM_SIMULATION);
  job.log.annotate = job.inducers;
  job.log.M = M;
  EventSink sink;
  sink.receiver = &job.log;
  sink.status = &job.status;
  sink.annotate = job.inducers;
  ProgressMeter meter;
  progress_init(meter, &round.event_count, clock_seconds());
  const RoundEnd end = run_round(shared, round, sink, meter, &job.stop);
  if (job.log.full) {
    const uint64_t rows = job.log.time.size();
    throw EngineError{"the event log filled the memory after [ " + grouped(rows) + " ] rows of " +
                          std::to_string(row) + " bytes; give max_events, or use several rounds",
                      true};
  }
  if (end.failure != RoundFailure::NONE) return;  // stopped
  print_round_end(end, job.sim, 1);
  if (job.inducers) job.log.inducer_offset.push_back(static_cast<int64_t>(job.log.inducer_id.size()));
  job.round_events.push_back(static_cast<double>(end.events));
  job.stop_reason = stop_reason(end);
  job.last_time = end.time;
}

void run_several(Job& job, SharedState& shared) {
  const SimParam& sim = job.sim;
  const uint64_t M = job.trans.comp_num, I = sim.interval_num, R = sim.sim_rounds, points = I + 1;
  ThreadOptions options;
  options.threads = job.threads;
  options.receiver = true;
  job.workers = choose_workers(shared, job.status, options);
  // The run's table, every worker's tables and round state, and the arrays
  // handed to R (twice: here and in R's vectors).
  const uint64_t table = times_(8 * M, points);
  uint64_t bytes = plus_(table, times_(job.workers, worker_bytes(shared, job.status, true)));
  bytes = plus_(bytes, times_(2, plus_(times_(8, R), times_(8 * (M + 1), points))));
  if (job.each_round) bytes = plus_(bytes, times_(times_(24 * M, points), R));
  require_memory(bytes, "[" + std::to_string(job.workers) + "] threads of " + grouped(R) + " rounds at " +
                            grouped(points) + " times" + (job.each_round ? " with each_round" : ""));
  const uint32_t* initial = job.status.population.get() + job.status.status_begin;
  job.round_events.resize(R);
  if (job.each_round) job.round_population.resize(R * points * M);
  RoundKeeper keeper;
  keeper.M = M;
  keeper.points = points;
  keeper.initial = initial;
  keeper.events = job.round_events.data();
  keeper.populations = job.each_round ? job.round_population.data() : nullptr;

  IntervalTable run_table;
  interval_table_init(run_table, sim, job.trans);
  RoundEnd last;
  if (run_rounds(shared, job.status, job.workers, run_table, RoundFiles{}, last, &keeper) != 0)
    return;  // stopped
  job.stop_reason = stop_reason(last);
  job.last_time = last.time;
  // The means as the result file has them: each count summed over the
  // rounds up to the end of each interval, divided by the rounds once.
  job.mean.resize(points * M);
  for (uint64_t c = 0; c < M; ++c) {
    job.mean[c] = static_cast<double>(initial[c]);
    int64_t sum = static_cast<int64_t>(initial[c]) * static_cast<int64_t>(R);
    for (uint64_t j = 1; j < points; ++j) {
      sum += run_table.cells[c][j - 1];
      job.mean[j * M + c] = static_cast<double>(sum) / static_cast<double>(R);
    }
  }
  job.times.resize(points);
  const double step = sim.max_time / static_cast<double>(I);
  job.times[0] = 0;
  for (uint64_t j = 1; j < points; ++j) job.times[j] = static_cast<double>(j) * step;
}

}  // namespace

void run_job(Job& job) {
  const double start = clock_seconds();
  if (job.place) {
    Rng rng;
    rng_seed(rng, job.sim.random_seed, RNG_STREAM_PLACEMENT);
    place_counts(job.graph, job.status, job.counts, rng);
  }
  keep_initial_state(job);
  SharedState shared;
  shared_state_init(shared, job.graph, job.trans, job.status, job.sim);
  job.prep_seconds = clock_seconds() - start;
  const double run_start = clock_seconds();
  if (job.sim.sim_rounds > 1)
    run_several(job, shared);
  else
    run_single(job, shared);
  job.run_seconds = clock_seconds() - run_start;
}

void load_files(const std::string& path, Loaded& m) {
  InputFile config = open_input_or_exit(path.c_str(), " para file [%s] read error\n", path.c_str());
  read_model_parameters(config.get(), m.graph, m.trans, m.status, m.sim);
  read_network_info(config.get(), m.graph);
  init_graph(m.graph);
  m.status.node_begin = m.graph.node_begin;
  m.status.node_end = m.graph.node_end;
  m.status_lines = read_status_file(config.get(), m.graph, m.status, m.sim.random_seed);
  load_edges(config.get(), m.graph);
}

}  // namespace dazov_r
