// dazov._engine: the simulation engine and the configuration readers of the
// program, driven in the interpreter's process. The Python side (dazov/)
// turns graphs, mappings and names into the plain arrays taken here.
//
// Four things keep the interpreter alive and responsive:
//  - the program's fatal errors print their message and end through an
//    ending that throws here, so a refused input becomes a ValueError (an
//    allocation failure a MemoryError) with the message the program printed;
//  - everything the engine prints goes to a console sink of the call (the
//    process's file descriptors are never touched), kept for the result and
//    the messages of errors, and passed on to sys.stdout with verbose=True;
//  - the engine runs on a thread of its own while the calling thread, with
//    the GIL released, waits for it. On the main thread it looks at the
//    interpreter's signals every few milliseconds: Ctrl-C sets the engine's
//    stop flag, which a round checks at its next event, and the
//    KeyboardInterrupt is raised once the engine has let go of the model;
//  - before the interpreter exits, stop_for_exit stops every call in
//    progress and waits until each is back in Python, where it raises
//    SystemExit (a thread ends quietly with it), so that no thread of the
//    module outlives the interpreter.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "console.h"
#include "dazov_nrm.h"
#include "durations.h"
#include "model.h"
#include "nrm.h"
#include "nrm_engine.h"
#include "para.h"
#include "rng.h"

namespace py = pybind11;

namespace {

// ---------------------------------------------------------------------------
// Fatal errors and console output

// Thrown by the fatal ending; not a std::exception, so that no handler of the
// program's own takes it for an allocation failure.
struct FatalExit {};

[[noreturn]] void throw_fatal_exit() { throw FatalExit{}; }

// A refused input or an allocation failure, with what the program printed.
struct EngineError {
  std::string message;
  bool memory = false;
  std::string console;  // everything printed up to the error
};

// The console of a call: the engine's lines, kept whole, and how much of
// them has been passed on to sys.stdout.
class CallConsole final : public ConsoleSink {
 public:
  void write(const char* data, size_t size) override {
    std::lock_guard<std::mutex> lock(mutex_);
    text_.append(data, size);
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }
  // The complete lines not yet passed on; with `all`, the rest too.
  std::string take_new(bool all) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t end = all ? text_.size() : text_.rfind('\n');
    if (end == std::string::npos || end + (all ? 0 : 1) <= shown_) return std::string();
    if (!all) ++end;
    std::string part = text_.substr(shown_, end - shown_);
    shown_ = end;
    return part;
  }

 private:
  std::mutex mutex_;
  std::string text_;
  size_t shown_ = 0;
};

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

// The message of a fatal error: the last line the program printed, and
// the line before it when the last one only explains it (the system's
// reason for a file that does not open, the figures of an allocation
// refused for lack of memory).
EngineError fatal_error(const std::string& text) {
  const std::vector<std::string> lines = printed_lines(text);
  EngineError e;
  e.console = text;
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

// One call of the module at a time: the fatal ending and the engine's stop
// flag belong to the whole process.
std::mutex run_mutex;

// The calls in progress, for stop_for_exit; changed with the GIL held.
std::mutex calls_mutex;
std::condition_variable calls_done;
int calls = 0;
// Set once by stop_for_exit: the calls in progress stop, new ones do not start.
std::atomic<bool> exiting{false};

[[noreturn]] void raise_system_exit() {
  PyErr_SetObject(PyExc_SystemExit, py::int_(0).ptr());
  throw py::error_already_set();
}

// Counts a call from its start to its return into Python.
class CallCount {
 public:
  CallCount() {
    std::lock_guard<std::mutex> lock(calls_mutex);
    ++calls;
  }
  ~CallCount() {
    std::lock_guard<std::mutex> lock(calls_mutex);
    --calls;
    calls_done.notify_all();
  }
  CallCount(const CallCount&) = delete;
  CallCount& operator=(const CallCount&) = delete;
};

// Stops the calls in progress and waits, the GIL released, until every one
// of them is back in Python. Registered to run before the interpreter joins
// its threads and again before it finalises: a thread that is still inside
// the engine then would be ended by the interpreter in the middle of C++
// frames, which aborts the process.
void stop_for_exit() {
  exiting.store(true);
  simulation_stop_requested.store(true, std::memory_order_relaxed);
  py::gil_scoped_release release;
  std::unique_lock<std::mutex> lock(calls_mutex);
  calls_done.wait(lock, [] { return calls == 0; });
}

bool on_main_thread() {
  py::module_ threading = py::module_::import("threading");
  return threading.attr("main_thread")().is(threading.attr("current_thread")());
}

// Writes `text` to sys.stdout, when there is one; the GIL is held.
void echo(const std::string& text) {
  if (text.empty()) return;
  py::object out = py::module_::import("sys").attr("stdout");
  if (out.is_none()) return;
  out.attr("write")(text);
}

// Runs `work` on a thread of its own with its console going to `console`,
// while this thread waits with the GIL released; the main thread also checks
// the interpreter's signals, and with `verbose` the engine's lines are passed
// on to sys.stdout as they come. Throws EngineError for a fatal error,
// py::error_already_set for a signal (after `stop` has ended the work) or for
// the interpreter's exit (SystemExit), and the work's own exceptions through.
template <class Work>
void run_engine(Work&& work, std::atomic<bool>& stop, CallConsole& console, bool verbose) {
  if (exiting.load()) raise_system_exit();
  const bool main_thread = on_main_thread();
  std::exception_ptr failure;
  bool fatal_seen = false, done = false, interrupted = false, stopped_for_exit = false;
  std::mutex m;
  std::condition_variable cv;
  {
    py::gil_scoped_release release;
    std::unique_lock<std::mutex> serial(run_mutex);
    if (!exiting.load()) {
      std::thread worker([&] {
        ConsoleScope scope(&console);
        try {
          work();
        } catch (const FatalExit&) {
          fatal_seen = true;
        } catch (...) {
          failure = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(m);
        done = true;
        cv.notify_all();
      });
      std::unique_lock<std::mutex> lock(m);
      while (!cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return done; })) {
        if (exiting.load() && !stopped_for_exit) {
          stopped_for_exit = true;
          stop.store(true, std::memory_order_relaxed);
          simulation_stop_requested.store(true, std::memory_order_relaxed);
        }
        // Only the main thread sees signals; another thread takes the GIL
        // only to pass lines on, never once the interpreter is exiting.
        if (stopped_for_exit || (!main_thread && !verbose)) continue;
        lock.unlock();
        {
          py::gil_scoped_acquire acquire;
          if (main_thread && !interrupted && PyErr_CheckSignals() != 0) {
            // The error stays set on this thread until it is raised below.
            interrupted = true;
            stop.store(true, std::memory_order_relaxed);
            simulation_stop_requested.store(true, std::memory_order_relaxed);
          }
          if (verbose && !interrupted) {
            try {
              echo(console.take_new(false));
            } catch (py::error_already_set&) {
              // A stream that refuses the lines: they stay in the result.
              PyErr_Clear();
            }
          }
        }
        lock.lock();
      }
      lock.unlock();
      worker.join();
    } else {
      stopped_for_exit = true;
    }
    // The engine's flag stops the rounds of every worker; the next call
    // starts afresh, unless the interpreter is on its way out.
    if (!exiting.load()) simulation_stop_requested.store(false, std::memory_order_relaxed);
    stopped_for_exit = stopped_for_exit || exiting.load();
  }
  if (interrupted) throw py::error_already_set();
  if (stopped_for_exit) raise_system_exit();
  if (verbose) echo(console.take_new(true));
  if (fatal_seen) throw fatal_error(console.text());
  if (failure) std::rethrow_exception(failure);
}

// The caller's error, as the Python exception it maps to; its console
// lines are already out with verbose=True.
[[noreturn]] void raise_engine_error(const EngineError& e) {
  if (e.memory) {
    PyErr_SetString(PyExc_MemoryError, e.message.c_str());
    throw py::error_already_set();
  }
  throw py::value_error(e.message);
}

// ---------------------------------------------------------------------------
// Arrays in and out

template <class T>
using Input = py::array_t<T, py::array::c_style | py::array::forcecast>;

template <class T>
py::array_t<T> to_numpy(std::vector<T>&& v, std::vector<py::ssize_t> shape) {
  auto* owned = new std::vector<T>(std::move(v));
  py::capsule free_when_done(owned, [](void* p) { delete static_cast<std::vector<T>*>(p); });
  return py::array_t<T>(shape, owned->data(), free_when_done);
}

template <class T>
py::array_t<T> copy_to_numpy(const T* data, uint64_t n) {
  py::array_t<T> a(static_cast<py::ssize_t>(n));
  if (n) std::memcpy(a.mutable_data(), data, n * sizeof(T));
  return a;
}

[[noreturn]] void refuse(const std::string& message) { throw py::value_error(message); }

// The laws of [DURATION] as the Python side gives them, [(compartment index,
// law, [parameters])], refused with the reasons of the section's reader.
void take_durations(const py::dict& request, TransParam& t) {
  if (!request.contains("durations") || request["durations"].is_none()) return;
  const py::list given = request["durations"];
  std::vector<Duration> laws(t.comp_num);
  bool any = false;
  for (const py::handle& item : given) {
    const py::tuple law = item.cast<py::tuple>();
    const uint64_t c = law[0].cast<uint64_t>();
    const std::string name = law[1].cast<std::string>();
    const std::vector<double> params = law[2].cast<std::vector<double>>();
    const std::string what = "durations: compartment " + std::to_string(c) + ": ";
    Duration d;
    if (!duration_form_of(name, &d.form))
      refuse(what + "unknown distribution[" + name + "], expected " + duration_forms_usage());
    const size_t wanted = duration_parameter_count(d.form);
    if (params.size() != wanted)
      refuse(what + name + " takes " + std::to_string(wanted) + " parameter" + (wanted == 1 ? "" : "s") +
             ", found " + std::to_string(params.size()));
    if (wanted > 0) d.a = params[0];
    if (wanted > 1) d.b = params[1];
    const std::string problem = duration_problem(d);
    if (!problem.empty()) refuse(what + problem);
    if (d.form == DurationForm::exponential) continue;
    const std::string row = duration_row_problem(t, t.status_begin + c);
    if (!row.empty()) refuse("durations: " + row);
    laws[c] = d;
    any = true;
  }
  if (any) t.duration = std::move(laws);
}

// Fills a rate matrix of M rows from an M x M array, each row's total at
// column M.
RateMatrix rate_matrix(const Input<double>& rates, uint64_t M, const std::string& what) {
  if (rates.ndim() != 2 || static_cast<uint64_t>(rates.shape(0)) != M ||
      static_cast<uint64_t>(rates.shape(1)) != M)
    refuse(what + " must be a " + std::to_string(M) + " x " + std::to_string(M) + " matrix");
  RateMatrix matrix;
  if (!matrix.init(0, M)) throw std::bad_alloc();
  const double* r = rates.data();
  for (uint64_t i = 0; i < M; ++i) {
    if (!matrix.alloc_row(i)) throw std::bad_alloc();
    double sum = 0;
    for (uint64_t j = 0; j < M; ++j) {
      const double v = r[i * M + j];
      if (!(v >= 0) || v == std::numeric_limits<double>::infinity())
        refuse(what + " rate [" + std::to_string(i) + "][" + std::to_string(j) + "] is negative or not finite");
      matrix[i][j] = v;
      sum += v;
    }
    matrix[i][M] = sum;
  }
  return matrix;
}

template <class E>
Array<E> edge_array(const Input<uint32_t>& src, const Input<uint32_t>& dst, const double* weight, uint64_t n,
                    bool undirected) {
  Array<E> edges = alloc_array<E>(undirected ? 2 * n : n);
  if (!edges) throw std::bad_alloc();
  const uint32_t* s = src.data();
  const uint32_t* d = dst.data();
  // An undirected layer keeps the edge file's layout: every edge as given,
  // then its reverse copies in the same order.
  for (uint64_t j = 0; j < n; ++j) {
    E& e = edges[j];
    e.src = s[j];
    e.dst = d[j];
    if constexpr (std::is_same_v<E, WeightedEdge>) e.weight = weight[j];
    if (undirected) {
      E& back = edges[n + j];
      back = e;
      back.src = e.dst;
      back.dst = e.src;
    }
  }
  return edges;
}

// ---------------------------------------------------------------------------
// The run

class LogReceiver final : public EventReceiver {
 public:
  bool annotate = false;
  uint64_t M = 0;
  std::vector<double> time, total_rate;
  std::vector<int64_t> node, population;
  std::vector<int32_t> from, to;
  std::vector<int64_t> inducer_offset, inducer_id;
  // With infectors: the drawn infector of each row and its layer (-1 for
  // none), from the stream of its own.
  Rng* infector_rng = nullptr;
  std::vector<int64_t> infector, infector_layer;
  // The rows the memory holds; at the limit the round is stopped.
  uint64_t room = std::numeric_limits<uint64_t>::max();
  std::atomic<bool>* stop = nullptr;
  bool full = false;

  void record(const SharedState& s, const TransParam& rates, const Event& ev, double t, double total_before,
              const NodeStatus& status) override {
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
    if (infector_rng) {
      const Infector i =
          drawing ? draw_infector(*s.graph, rates, status, ev, *s.inducers, *infector_rng) : Infector{};
      infector.push_back(i.node);
      infector_layer.push_back(i.layer);
    }
    move.push_back(0);
  }

  // A moved node is a row like an event, marked, with no inducers: every
  // group of the row is empty, so the offsets keep one group per layer and
  // one for the node itself.
  void record_move(const SharedState& s, const TransParam& rates, const Event& ev, double t,
                   double total_before, const NodeStatus& status) override {
    const bool keep = annotate;
    annotate = false;
    drawing = false;
    record(s, rates, ev, t, total_before, status);
    annotate = keep;
    drawing = true;
    move.back() = 1;
    if (annotate) inducer_offset.insert(inducer_offset.end(), 1 + s.graph->layer_num, inducer_id.size());
  }

  std::vector<uint8_t> move;

 private:
  bool drawing = true;  // false for a moved node, which has no infector
};

// Every round's events and, when kept, its populations at the interval
// times, into slots of its own: workers finish rounds in any order.
class RoundKeeper final : public RoundReceiver {
 public:
  uint64_t M = 0, points = 0;
  const uint32_t* initial = nullptr;  // the populations at time 0
  int64_t* events = nullptr;          // per round
  int64_t* populations = nullptr;     // rounds x points x M, or null
  // Per round: how it ended (0 max_time, 1 max_events, 2 no event) and
  // when, its final populations, peaks and first peak times (M each).
  int8_t* end_kind = nullptr;
  double* end_time = nullptr;
  int64_t *finals = nullptr, *peaks = nullptr;
  double* peak_times = nullptr;
  double max_time = 0;

  bool keeps_peaks() const override { return true; }

  void round_done(uint64_t round, const RoundEnd& end, const IntervalTable& table) override {
    events[round - 1] = static_cast<int64_t>(end.events);
    if (const RoundPeaks* p = table.peaks) {
      const uint64_t r = round - 1;
      const bool no_event = end.by_time && end.time >= TIME_NEVER;
      end_kind[r] = static_cast<int8_t>(!end.by_time ? 1 : no_event ? 2 : 0);
      end_time[r] = end.by_time && !no_event ? max_time : p->last_time;
      std::copy(p->now.begin(), p->now.end(), finals + r * M);
      std::copy(p->peak.begin(), p->peak.end(), peaks + r * M);
      std::copy(p->peak_time.begin(), p->peak_time.end(), peak_times + r * M);
    }
    if (!populations) return;
    int64_t* out = populations + (round - 1) * points * M;
    for (uint64_t c = 0; c < M; ++c) {
      int64_t now = initial[c];
      out[c] = now;
      for (uint64_t j = 1; j < points; ++j) {
        now += table.cells[c][j - 1];
        out[j * M + c] = now;
      }
    }
  }
};

struct Job {
  Graph graph;
  TransParam trans;
  NodeStatus status;
  SimParam sim;
  bool inducers = false;
  bool each_round = false;
  bool place = false;
  std::vector<uint64_t> counts;
  uint32_t threads = 0;  // 0: the hardware threads
  std::atomic<bool> stop{false};

  std::vector<int32_t> initial_status;
  std::vector<int64_t> initial_population;
  LogReceiver log;
  std::vector<double> times, mean;
  std::vector<int64_t> round_population;  // rounds x (intervals + 1) x M
  std::vector<int64_t> round_events;
  bool infectors = false;
  // Every round's summary, and the transitions per interval.
  std::vector<int8_t> end_kind;
  std::vector<double> end_time, peak_times, flows;
  std::vector<int64_t> finals, peaks;
  std::vector<std::string> flow_names;
  uint32_t workers = 1;
  double prep_seconds = 0, run_seconds = 0;
  const char* stop_reason = "";
  double last_time = 0;
};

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
// fit beside what the process holds, by the program's rule for its own
// allocations (memory_allows); `what` says what they are.
void require_memory(uint64_t bytes, const std::string& what) {
  if (memory_allows(bytes)) return;
  MemoryRefusal r;
  take_memory_refusal(&r);
  throw EngineError{what + " need [ " + grouped(bytes) + " ] bytes; not enough physical memory: [ " +
                        grouped(r.in_use) + " ] bytes in use, [ " + grouped(r.physical) + " ] in the machine",
                    true, ""};
}

// The bytes of one row of the event log: time, total rate, node, from, to,
// the populations and the move mark.
uint64_t log_row_bytes(uint64_t M) { return 8 + 8 + 8 + 4 + 4 + 8 * M + 1; }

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
  Rng infector_rng;
  if (job.infectors) {
    rng_seed(infector_rng, job.sim.random_seed, RNG_STREAM_INFECTOR);
    job.log.infector_rng = &infector_rng;
  }
  job.log.annotate = job.inducers;
  job.log.M = M;
  EventSink sink;
  sink.receiver = &job.log;
  sink.status = &job.status;
  // The statuses the annotation and the infector draw read.
  sink.annotate = job.inducers || job.infectors;
  ProgressMeter meter;
  progress_init(meter, &round.event_count, clock_seconds());
  const RoundEnd end = run_round(shared, round, sink, meter, &job.stop);
  if (job.log.full) {
    const uint64_t rows = job.log.time.size();
    throw EngineError{"the event log filled the memory after [ " + grouped(rows) + " ] rows of " +
                          std::to_string(row) + " bytes; give max_events, or use several rounds",
                      true, ""};
  }
  if (end.failure != RoundFailure::NONE) return;  // stopped
  print_round_end(end, job.sim, 1);
  if (job.inducers) job.log.inducer_offset.push_back(static_cast<int64_t>(job.log.inducer_id.size()));
  job.round_events.push_back(static_cast<int64_t>(end.events));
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
  // handed to Python.
  const uint64_t table = times_(8 * M, points);
  uint64_t bytes = plus_(table, times_(job.workers, worker_bytes(shared, job.status, true)));
  bytes = plus_(bytes, plus_(times_(8, R), times_(8 * (M + 1), points)));
  if (job.each_round) bytes = plus_(bytes, times_(times_(8 * M, points), R));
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
  job.end_kind.resize(R);
  job.end_time.resize(R);
  job.finals.resize(R * M);
  job.peaks.resize(R * M);
  job.peak_times.resize(R * M);
  keeper.end_kind = job.end_kind.data();
  keeper.end_time = job.end_time.data();
  keeper.finals = job.finals.data();
  keeper.peaks = job.peaks.data();
  keeper.peak_times = job.peak_times.data();
  keeper.max_time = sim.max_time;

  IntervalTable run_table;
  interval_table_init(run_table, sim, job.trans);
  interval_table_count_flows(run_table, shared.flow_columns);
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
  // The mean transitions per interval, by the model's names.
  const FlowColumns& columns = shared.flow_columns;
  const uint64_t P = columns.pairs.size();
  job.flows.resize(I * P);
  for (uint64_t c = 0; c < P; ++c) {
    const FlowColumns::Pair& pair = columns.pairs[c];
    job.flow_names.push_back(std::string(pair.move ? "move:" : "") + std::to_string(pair.from) + "->" +
                             std::to_string(pair.to));
    for (uint64_t j = 0; j < I; ++j)
      job.flows[j * P + c] = static_cast<double>(run_table.flows[c][j]) / static_cast<double>(R);
  }
  job.times.resize(points);
  const double step = sim.max_time / static_cast<double>(I);
  job.times[0] = 0;
  for (uint64_t j = 1; j < points; ++j) job.times[j] = static_cast<double>(j) * step;
}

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

template <class T>
T item(const py::dict& request, const char* key) {
  return request[key].cast<T>();
}

// The actions as the Python side gives them, (kind, time, layer, from, to,
// value, count, node, infectivity) with compartments as indices and nodes
// by id, refused with the reason the reader gives for a line of [SCHEDULE].
std::vector<ScheduleAction> schedule_actions(const py::handle& given, const TransParam& trans, const Graph& g) {
  const uint64_t L = g.layer_num;
  std::vector<ScheduleAction> actions;
  if (given.is_none()) return actions;
  for (const py::handle entry : given) {
    const py::tuple a = py::reinterpret_borrow<py::tuple>(entry);
    ScheduleAction action;
    const std::string kind = a[0].cast<std::string>();
    if (kind == "nodal")
      action.kind = ActionKind::nodal;
    else if (kind == "edged")
      action.kind = ActionKind::edged;
    else if (kind == "scale")
      action.kind = ActionKind::scale;
    else if (kind == "move")
      action.kind = ActionKind::move;
    else if (kind == "infectiousness")
      action.kind = ActionKind::infectiousness;
    else if (kind == "node")
      action.kind = ActionKind::node;
    else
      refuse("schedule: unknown action " + kind);
    action.time = a[1].cast<double>();
    action.layer = a[2].cast<uint64_t>();
    action.from = a[3].cast<uint64_t>();
    action.to = a[4].cast<uint64_t>();
    action.value = a[5].cast<double>();
    action.count = a[6].cast<uint64_t>();
    action.node = a[7].cast<uint64_t>();
    action.infectivity = a[8].cast<double>();
    action.line = actions.size() + 1;
    actions.push_back(action);
  }
  size_t at = 0;
  const std::string problem = schedule_problem(actions, trans, L, &at);
  if (!problem.empty()) refuse("schedule[" + std::to_string(at) + "]: " + problem);
  for (size_t i = 0; i < actions.size(); ++i) {
    const std::string node = schedule_node_problem(actions[i], g.node_begin, g.node_end);
    if (!node.empty()) refuse("schedule[" + std::to_string(i) + "]: " + node);
  }
  return actions;
}

// A finite, non-negative factor, or the refusal naming it.
double factor(double v, const std::string& what) {
  if (!(v >= 0) || v == std::numeric_limits<double>::infinity()) refuse(what + " is negative or not finite");
  return v;
}

// [INFECTIOUSNESS]: None, or an L x M array of weights.
void fill_infectiousness(TransParam& t, const py::handle& given) {
  if (given.is_none()) return;
  const auto table = given.cast<Input<double>>();
  const uint64_t L = t.layer_num, M = t.comp_num;
  if (table.ndim() != 2 || static_cast<uint64_t>(table.shape(0)) != L ||
      static_cast<uint64_t>(table.shape(1)) != M)
    refuse("the infectiousness must be a " + std::to_string(L) + " x " + std::to_string(M) + " array");
  t.infectiousness.resize(L * M);
  for (uint64_t i = 0; i < L * M; ++i)
    t.infectiousness[i] = factor(table.data()[i], "the infectiousness of layer " + std::to_string(i / M) +
                                                      " compartment " + std::to_string(i % M));
}

// [NODE_FILE]: None, or one factor per node for both (by id, 1 below the
// first node).
void fill_node_factors(TransParam& t, const Graph& g, const py::handle& susceptibility,
                       const py::handle& infectivity) {
  if (susceptibility.is_none() && infectivity.is_none()) return;
  if (susceptibility.is_none() || infectivity.is_none())
    refuse("the susceptibility and the infectivity are given together");
  const std::pair<std::vector<double>*, py::handle> factors[] = {{&t.susceptibility, susceptibility},
                                                                 {&t.infectivity, infectivity}};
  for (const auto& [to, from] : factors) {
    const auto values = from.cast<Input<double>>();
    if (static_cast<uint64_t>(values.size()) != g.node_num) refuse("the node factors must give one per node");
    if (!try_resize(*to, g.node_end)) throw std::bad_alloc();
    std::fill_n(to->begin(), g.node_begin, 1.0);
    for (uint64_t v = g.node_begin; v < g.node_end; ++v)
      (*to)[v] = factor(values.data()[v - g.node_begin], "the factor of node " + std::to_string(v));
  }
}

// The model and the settings, checked for what the engine cannot index;
// the Python side has already named the items in the user's own terms.
void fill_job(Job& job, const py::dict& request) {
  const uint64_t M = item<uint64_t>(request, "comp_num");
  const uint32_t node_begin = item<uint32_t>(request, "node_begin");
  const uint64_t node_end = item<uint64_t>(request, "node_end");
  if (M == 0) refuse("the model needs at least one compartment");
  if (node_end <= node_begin) refuse("the model needs at least one node");
  if (node_end > std::numeric_limits<uint32_t>::max()) refuse("node ids must stay below 4294967295");
  const py::list layers = request["layers"];
  const uint64_t L = layers.size();
  const bool directed = item<bool>(request, "directed");
  const bool weighted = item<bool>(request, "weighted");

  Graph& g = job.graph;
  g.layer_num = L;
  g.node_begin = node_begin;
  g.node_end = static_cast<uint32_t>(node_end);
  g.node_num = static_cast<uint32_t>(node_end - node_begin);
  g.directed = directed ? 1 : 0;
  g.weighted = weighted ? 1 : 0;
  g.edge_num.assign(L, 0);
  if (weighted)
    g.wedges.resize(L);
  else
    g.edges.resize(L);

  TransParam& t = job.trans;
  t.comp_num = M;
  t.layer_num = L;
  t.status_begin = 0;
  t.nodal = rate_matrix(request["nodal"].cast<Input<double>>(), M, "the nodal");
  take_durations(request, t);
  t.edged.resize(L);
  t.inducer.resize(L);
  for (uint64_t k = 0; k < L; ++k) {
    const py::tuple layer = layers[k];
    const std::string name = "layer " + std::to_string(k);
    const auto src = layer[0].cast<Input<uint32_t>>();
    const auto dst = layer[1].cast<Input<uint32_t>>();
    const uint64_t n = static_cast<uint64_t>(src.size());
    if (static_cast<uint64_t>(dst.size()) != n) refuse(name + ": sources and destinations differ in length");
    const uint64_t stored = directed ? n : 2 * n;
    if (stored > std::numeric_limits<uint32_t>::max())
      refuse(name + ": " + std::to_string(stored) + " stored edges exceed the 4294967295 a layer can hold");
    if (weighted) {
      const auto w = layer[2].cast<Input<double>>();
      if (static_cast<uint64_t>(w.size()) != n) refuse(name + ": weights and edges differ in length");
      g.wedges[k] = edge_array<WeightedEdge>(src, dst, w.data(), n, !directed);
    } else {
      g.edges[k] = edge_array<Edge>(src, dst, nullptr, n, !directed);
    }
    g.edge_num[k] = stored;
    const uint64_t inducer = layer[3].cast<uint64_t>();
    if (inducer >= M) refuse(name + ": inducer compartment " + std::to_string(inducer) + " out of range");
    t.inducer[k] = inducer;
    t.edged[k] = rate_matrix(layer[4].cast<Input<double>>(), M, name + " edge-based");
  }

  NodeStatus& st = job.status;
  st.comp_num = M;
  st.status_begin = 0;
  st.node_begin = node_begin;
  st.node_end = g.node_end;
  st.status = alloc_array<uint64_t>(node_end);
  st.population = alloc_zeroed<uint32_t>(M);
  if (!st.status || !st.population) throw std::bad_alloc();
  std::fill_n(st.status.get(), node_end, 0);
  if (!request["counts"].is_none()) {
    const auto counts = request["counts"].cast<Input<uint64_t>>();
    if (static_cast<uint64_t>(counts.size()) != M) refuse("the counts must give one number per compartment");
    uint64_t total = 0;
    for (uint64_t c = 0; c < M; ++c) total += counts.data()[c];
    if (total != g.node_num) refuse("the counts must add up to the number of nodes");
    job.counts.assign(counts.data(), counts.data() + M);
    job.place = true;
  } else {
    const auto status = request["status"].cast<Input<uint32_t>>();
    if (static_cast<uint64_t>(status.size()) != g.node_num)
      refuse("the initial state must give one compartment per node");
    for (uint64_t v = node_begin; v < node_end; ++v) {
      const uint32_t c = status.data()[v - node_begin];
      if (c >= M) refuse("the initial compartment of node " + std::to_string(v) + " is out of range");
      st.status[v] = c;
      ++st.population[c];
    }
  }

  SimParam& sim = job.sim;
  sim.max_time = item<double>(request, "max_time");
  sim.max_events = item<uint64_t>(request, "max_events");
  sim.sim_rounds = item<uint64_t>(request, "rounds");
  sim.interval_num = item<uint64_t>(request, "intervals");
  sim.show_inducer = item<bool>(request, "inducers") ? 1 : 0;
  if (request["seed"].is_none()) {
    sim.random_seed = rng_entropy_seed();
    sim.seed_configured = false;
  } else {
    sim.random_seed = item<uint64_t>(request, "seed");
    sim.seed_configured = true;
  }
  fill_infectiousness(t, request["infectiousness"]);
  fill_node_factors(t, g, request["susceptibility"], request["infectivity"]);
  sim.schedule = schedule_actions(request["schedule"], t, g);
  job.inducers = sim.show_inducer != 0;
  job.infectors = item<bool>(request, "infectors");
  // The infector needs the edges reaching each node, as the annotation does.
  if (job.infectors && !job.inducers) sim.show_inducer = SHOW_INFECTOR;
  // The flows of several rounds are counted as for a flow file, which no
  // file receives here: the name only switches the counting on.
  if (sim.sim_rounds > 1 && item<bool>(request, "flows")) sim.flow_file = "(returned)";
  job.each_round = item<bool>(request, "each_round");
  job.threads = item<uint32_t>(request, "threads");
}

py::dict simulate(const py::dict& request) {
  CallCount counted;
  const bool verbose = item<bool>(request, "verbose");
  auto job = std::make_unique<Job>();
  fill_job(*job, request);
  CallConsole console;
  try {
    run_engine([&] { run_job(*job); }, job->stop, console, verbose);
  } catch (const EngineError& e) {
    raise_engine_error(e);
  }

  const uint64_t M = job->trans.comp_num;
  py::dict out;
  out["seed"] = job->sim.random_seed;
  out["initial_status"] =
      to_numpy(std::move(job->initial_status), {static_cast<py::ssize_t>(job->graph.node_num)});
  out["initial_population"] = to_numpy(std::move(job->initial_population), {static_cast<py::ssize_t>(M)});
  out["prep_seconds"] = job->prep_seconds;
  out["run_seconds"] = job->run_seconds;
  out["stop_reason"] = job->stop_reason;
  out["stop_time"] = job->last_time;
  out["threads"] = job->workers;
  out["console"] = console.text();
  out["round_events"] =
      to_numpy(std::move(job->round_events), {static_cast<py::ssize_t>(job->round_events.size())});
  if (job->sim.sim_rounds > 1) {
    const py::ssize_t points = static_cast<py::ssize_t>(job->sim.interval_num + 1);
    out["times"] = to_numpy(std::move(job->times), {points});
    out["mean"] = to_numpy(std::move(job->mean), {points, static_cast<py::ssize_t>(M)});
    if (job->each_round)
      out["rounds"] = to_numpy(std::move(job->round_population), {static_cast<py::ssize_t>(job->sim.sim_rounds),
                                                                  points, static_cast<py::ssize_t>(M)});
    const py::ssize_t R = static_cast<py::ssize_t>(job->sim.sim_rounds), P = job->flow_names.size();
    out["flows"] = to_numpy(std::move(job->flows), {points - 1, P});
    py::list names;
    for (const std::string& n : job->flow_names) names.append(n);
    out["flow_names"] = names;
    out["end_kind"] = to_numpy(std::move(job->end_kind), {R});
    out["end_time"] = to_numpy(std::move(job->end_time), {R});
    out["final"] = to_numpy(std::move(job->finals), {R, static_cast<py::ssize_t>(M)});
    out["peak"] = to_numpy(std::move(job->peaks), {R, static_cast<py::ssize_t>(M)});
    out["peak_time"] = to_numpy(std::move(job->peak_times), {R, static_cast<py::ssize_t>(M)});
  } else {
    LogReceiver& log = job->log;
    const py::ssize_t n = static_cast<py::ssize_t>(log.time.size());
    out["time"] = to_numpy(std::move(log.time), {n});
    out["total_rate"] = to_numpy(std::move(log.total_rate), {n});
    out["node"] = to_numpy(std::move(log.node), {n});
    out["from"] = to_numpy(std::move(log.from), {n});
    out["to"] = to_numpy(std::move(log.to), {n});
    out["population"] = to_numpy(std::move(log.population), {n, static_cast<py::ssize_t>(M)});
    py::array_t<bool> move(n);
    std::copy(log.move.begin(), log.move.end(), move.mutable_data());
    out["move"] = move;
    if (job->infectors) {
      out["infector"] = to_numpy(std::move(log.infector), {n});
      out["infector_layer"] = to_numpy(std::move(log.infector_layer), {n});
    }
    if (job->inducers) {
      const py::ssize_t offsets = static_cast<py::ssize_t>(log.inducer_offset.size());
      const py::ssize_t ids = static_cast<py::ssize_t>(log.inducer_id.size());
      out["inducer_offsets"] = to_numpy(std::move(log.inducer_offset), {offsets});
      out["inducer_ids"] = to_numpy(std::move(log.inducer_id), {ids});
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Configuration files

struct Loaded {
  Graph graph;
  TransParam trans;
  NodeStatus status;
  SimParam sim;
  int64_t status_lines = 0;
};

void load_files(const std::string& path, Loaded& m) {
  InputFile config = open_input_or_exit(path.c_str(), " para file [%s] read error\n", path.c_str());
  read_model_parameters(config.get(), m.graph, m.trans, m.status, m.sim);
  read_network_info(config.get(), m.graph);
  init_graph(m.graph);
  m.status.node_begin = m.graph.node_begin;
  m.status.node_end = m.graph.node_end;
  check_schedule_nodes(m.sim.schedule, m.graph);
  m.status_lines = read_status_file(config.get(), m.graph, m.status, m.sim.random_seed);
  read_node_factors(config.get(), m.graph, m.trans);
  load_edges(config.get(), m.graph);
}

py::array_t<double> rates_array(const RateMatrix& matrix, uint64_t B, uint64_t M) {
  py::array_t<double> a({static_cast<py::ssize_t>(M), static_cast<py::ssize_t>(M)});
  double* out = a.mutable_data();
  for (uint64_t i = 0; i < M; ++i)
    for (uint64_t j = 0; j < M; ++j) out[i * M + j] = matrix[B + i][B + j];
  return a;
}

template <class E>
py::tuple edges_of(const E* edges, uint64_t n) {
  py::array_t<uint32_t> src(static_cast<py::ssize_t>(n)), dst(static_cast<py::ssize_t>(n));
  py::object weight = py::none();
  for (uint64_t j = 0; j < n; ++j) {
    src.mutable_data()[j] = edges[j].src;
    dst.mutable_data()[j] = edges[j].dst;
  }
  if constexpr (std::is_same_v<E, WeightedEdge>) {
    py::array_t<double> w(static_cast<py::ssize_t>(n));
    for (uint64_t j = 0; j < n; ++j) w.mutable_data()[j] = edges[j].weight;
    weight = w;
  }
  return py::make_tuple(src, dst, weight);
}

py::dict load_config(const std::string& path, bool verbose) {
  CallCount counted;
  auto m = std::make_unique<Loaded>();
  std::atomic<bool> stop{false};
  CallConsole console;
  try {
    run_engine([&] { load_files(path, *m); }, stop, console, verbose);
  } catch (const EngineError& e) {
    raise_engine_error(e);
  }

  const Graph& g = m->graph;
  const uint64_t B = m->trans.status_begin, M = m->trans.comp_num;
  py::dict out;
  out["comp_num"] = M;
  out["status_begin"] = B;
  out["node_begin"] = g.node_begin;
  out["node_end"] = g.node_end;
  out["directed"] = g.directed != 0;
  out["weighted"] = g.weighted != 0;
  out["nodal"] = rates_array(m->trans.nodal, B, M);
  py::list durations;
  for (uint64_t c = 0; c < m->trans.duration.size(); ++c) {
    const Duration& d = m->trans.duration[c];
    if (d.form == DurationForm::exponential) continue;
    py::list params;
    for (size_t i = 0; i < duration_parameter_count(d.form); ++i) params.append(i == 0 ? d.a : d.b);
    durations.append(py::make_tuple(c, duration_form_name(d.form), params));
  }
  out["durations"] = durations;
  py::list layers;
  for (uint64_t k = 0; k < g.layer_num; ++k) {
    // An undirected layer holds every edge of its file, then the reverse
    // copies: the file's edges are the first half.
    const uint64_t n = g.directed ? g.edge_num[k] : g.edge_num[k] / 2;
    py::tuple edges = g.weighted ? edges_of(g.wedges[k].get(), n) : edges_of(g.edges[k].get(), n);
    layers.append(py::make_tuple(edges[0], edges[1], edges[2], m->trans.inducer[k] - B,
                                 rates_array(m->trans.edged[k], B, M)));
  }
  out["layers"] = layers;
  const TransParam& t = m->trans;
  out["infectiousness"] = py::none();
  if (!t.infectiousness.empty()) {
    py::array_t<double> rows({static_cast<py::ssize_t>(g.layer_num), static_cast<py::ssize_t>(M)});
    std::copy(t.infectiousness.begin(), t.infectiousness.end(), rows.mutable_data());
    out["infectiousness"] = rows;
  }
  out["susceptibility"] = py::none();
  out["infectivity"] = py::none();
  if (!t.susceptibility.empty()) {
    out["susceptibility"] = copy_to_numpy(t.susceptibility.data() + g.node_begin, g.node_num);
    out["infectivity"] = copy_to_numpy(t.infectivity.data() + g.node_begin, g.node_num);
  }
  const NodeStatus& st = m->status;
  py::array_t<uint32_t> status(static_cast<py::ssize_t>(g.node_num));
  for (uint64_t v = g.node_begin; v < g.node_end; ++v)
    status.mutable_data()[v - g.node_begin] = static_cast<uint32_t>(st.status[v] - B);
  out["status"] = status;
  out["population"] = copy_to_numpy(st.population.get() + B, M);
  // One line of counts, placed at random (a one-node network reads its one
  // line as that node's compartment).
  out["status_counts"] = m->status_lines == 1 && g.node_num != 1;
  const SimParam& sim = m->sim;
  out["max_time"] = sim.max_time;
  out["max_events"] = sim.max_events;
  out["sim_rounds"] = sim.sim_rounds;
  out["interval_num"] = sim.interval_num;
  out["show_inducer"] = sim.show_inducer == 1;
  out["show_infector"] = sim.show_inducer == SHOW_INFECTOR;
  out["out_file"] = sim.out_file;
  // The actions in the module's terms: compartments as indices from 0.
  py::list schedule;
  for (const ScheduleAction& a : sim.schedule) {
    switch (a.kind) {
      case ActionKind::nodal:
        schedule.append(py::make_tuple("nodal", a.time, a.from - B, a.to - B, a.value));
        break;
      case ActionKind::edged:
        schedule.append(py::make_tuple("edged", a.time, a.layer, a.from - B, a.to - B, a.value));
        break;
      case ActionKind::scale: schedule.append(py::make_tuple("scale", a.time, a.layer, a.value)); break;
      case ActionKind::move:
        schedule.append(py::make_tuple("move", a.time, a.count, a.from - B, a.to - B));
        break;
      case ActionKind::infectiousness:
        schedule.append(py::make_tuple("infectiousness", a.time, a.layer, a.from - B, a.value));
        break;
      case ActionKind::node:
        schedule.append(py::make_tuple("node", a.time, a.node, a.value, a.infectivity));
        break;
      case ActionKind::duration:
        refuse("[SCHEDULE] line[" + std::to_string(a.line) +
               "]: the duration action is not available in the Python module");
    }
  }
  out["schedule"] = schedule;
  if (sim.seed_configured)
    out["seed"] = sim.random_seed;
  else
    out["seed"] = py::none();
  return out;
}

}  // namespace

// python -m dazov: the program's command line (program_main.cpp).
void define_program_main(py::module_& m);

PYBIND11_MODULE(_engine, m) {
  m.doc() = "The simulation engine of dazov_nrm; use the dazov package.";
  set_fatal_ending(throw_fatal_exit);
  log_level = 0;
  m.def("simulate", &simulate, py::arg("request"));
  m.def("load_config", &load_config, py::arg("path"), py::arg("verbose") = false);
  m.def("set_allocation_limit", &set_allocation_limit, py::arg("bytes"));
  m.def("allocation_limit", &allocation_limit);
  m.def("stop_for_exit", &stop_for_exit);
  m.attr("version") = DAZOV_VERSION;
  define_program_main(m);
}
