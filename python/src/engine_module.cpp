// dazov._engine: the simulation engine and the configuration readers of the
// program, driven in the interpreter's process. The Python side (dazov/)
// turns graphs, mappings and names into the plain arrays taken here.
//
// Three things keep the interpreter alive and responsive:
//  - the program's fatal errors print their message and end through an
//    ending that throws here, so a refused input becomes a ValueError (an
//    allocation failure a MemoryError) with the message the program printed;
//  - everything the program prints goes to a memory file while it runs, to
//    be shown only on request or used as the message of an error;
//  - the engine runs on a thread of its own while the calling thread, with
//    the GIL released, looks at the interpreter's signals every few
//    milliseconds; Ctrl-C sets the engine's stop flag, which a round checks
//    at its next event, and the KeyboardInterrupt is raised once the engine
//    has let go of the model.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <sys/mman.h>
#include <unistd.h>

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
#include <vector>

#include "console.h"
#include "dazov_nrm.h"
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

// Standard output of the process, sent to a memory file between start() and
// finish(). Without a memory file the output stays where it was and no
// message can be recovered from it.
class ConsoleCapture {
 public:
  void start() {
    fflush(stdout);
    fd_ = memfd_create("dazov_console", MFD_CLOEXEC);
    if (fd_ < 0) return;
    saved_ = dup(STDOUT_FILENO);
    if (saved_ < 0 || dup2(fd_, STDOUT_FILENO) < 0) {
      close(fd_);
      if (saved_ >= 0) close(saved_);
      fd_ = saved_ = -1;
    }
  }
  std::string finish() {
    fflush(stdout);
    std::string text;
    if (fd_ < 0) return text;
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    const off_t size = lseek(fd_, 0, SEEK_END);
    if (size > 0) {
      text.resize(static_cast<size_t>(size));
      size_t done = 0;
      while (done < text.size()) {
        const ssize_t n = pread(fd_, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      text.resize(done);
    }
    close(fd_);
    fd_ = saved_ = -1;
    return text;
  }
  ~ConsoleCapture() {
    if (fd_ >= 0) finish();
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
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

// One call of the module at a time: the console, the fatal ending and the
// engine's stop flag belong to the whole process.
std::mutex run_mutex;

// Runs `work` on a thread of its own with the console captured, while this
// thread waits with the GIL released and checks the interpreter's signals.
// Returns the captured console text. Throws EngineError for a fatal error,
// py::error_already_set for a signal (after `stop` has ended the work), and
// std::bad_alloc through.
template <class Work>
std::string run_engine(Work&& work, std::atomic<bool>& stop) {
  std::exception_ptr failure;
  bool fatal_seen = false, done = false, interrupted = false;
  std::mutex m;
  std::condition_variable cv;
  ConsoleCapture console;
  std::string text;
  {
    py::gil_scoped_release release;
    std::unique_lock<std::mutex> serial(run_mutex);
    console.start();
    std::thread worker([&] {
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
      if (interrupted) continue;
      lock.unlock();
      {
        py::gil_scoped_acquire acquire;
        if (PyErr_CheckSignals() != 0) {
          // The error stays set on this thread until it is raised below.
          interrupted = true;
          stop.store(true, std::memory_order_relaxed);
          simulation_stop_requested.store(true, std::memory_order_relaxed);
        }
      }
      lock.lock();
    }
    lock.unlock();
    worker.join();
    // The engine's flag stops the rounds of every worker; the next call
    // starts afresh.
    simulation_stop_requested.store(false, std::memory_order_relaxed);
    text = console.finish();
  }
  if (interrupted) throw py::error_already_set();
  if (fatal_seen) throw fatal_error(text);
  if (failure) std::rethrow_exception(failure);
  return text;
}

void echo(const std::string& text, bool verbose) {
  if (!verbose || text.empty()) return;
  py::module_::import("sys").attr("stdout").attr("write")(text);
}

// The caller's error, as the Python exception it maps to.
[[noreturn]] void raise_engine_error(const EngineError& e, bool verbose) {
  echo(e.console, verbose);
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
  std::vector<uint32_t> node, from, to, population;
  std::vector<uint64_t> inducer_offset;
  std::vector<uint32_t> inducer_id;

  void record(const SharedState& s, const TransParam& rates, const Event& ev, double t, double total_before,
              const NodeStatus& status) override {
    time.push_back(t);
    total_rate.push_back(total_before);
    node.push_back(ev.node);
    from.push_back(static_cast<uint32_t>(ev.from - status.status_begin));
    to.push_back(static_cast<uint32_t>(ev.to - status.status_begin));
    const uint32_t* p = status.population.get() + status.status_begin;
    population.insert(population.end(), p, p + M);
    if (annotate)
      visit_inducer_sources(
          *s.graph, rates, status, ev, *s.inducers, [&] { inducer_offset.push_back(inducer_id.size()); },
          [&](uint32_t j) { inducer_id.push_back(j); });
    move.push_back(0);
  }

  // A moved node is a row like an event, marked, with no inducers: every
  // group of the row is empty, so the offsets keep one group per layer and
  // one for the node itself.
  void record_move(const SharedState& s, const TransParam& rates, const Event& ev, double t,
                   double total_before, const NodeStatus& status) override {
    const bool keep = annotate;
    annotate = false;
    record(s, rates, ev, t, total_before, status);
    annotate = keep;
    move.back() = 1;
    if (annotate) inducer_offset.insert(inducer_offset.end(), 1 + s.graph->layer_num, inducer_id.size());
  }

  std::vector<uint8_t> move;
};

// Every round's events and, when kept, its populations at the interval
// times, into slots of its own: workers finish rounds in any order.
class RoundKeeper final : public RoundReceiver {
 public:
  uint64_t M = 0, points = 0;
  const uint32_t* initial = nullptr;  // the populations at time 0
  uint64_t* events = nullptr;         // per round
  uint32_t* populations = nullptr;    // rounds x points x M, or null

  void round_done(uint64_t round, const RoundEnd& end, const IntervalTable& table) override {
    events[round - 1] = end.events;
    if (!populations) return;
    uint32_t* out = populations + (round - 1) * points * M;
    for (uint64_t c = 0; c < M; ++c) {
      int64_t now = initial[c];
      out[c] = static_cast<uint32_t>(now);
      for (uint64_t j = 1; j < points; ++j) {
        now += table.cells[c][j - 1];
        out[j * M + c] = static_cast<uint32_t>(now);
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

  std::vector<uint32_t> initial_status;
  std::vector<uint32_t> initial_population;
  LogReceiver log;
  std::vector<double> times, mean;
  std::vector<uint32_t> round_population;  // rounds x (intervals + 1) x M
  std::vector<uint64_t> round_events;
  double prep_seconds = 0, run_seconds = 0;
  bool last_by_time = false;
  double last_time = 0;
};

void keep_initial_state(Job& job) {
  const NodeStatus& st = job.status;
  job.initial_status.resize(st.node_end - st.node_begin);
  for (uint64_t v = st.node_begin; v < st.node_end; ++v)
    job.initial_status[v - st.node_begin] = static_cast<uint32_t>(st.status[v] - st.status_begin);
  job.initial_population.assign(st.population.get() + st.status_begin,
                                st.population.get() + st.status_begin + st.comp_num);
}

void run_single(Job& job, SharedState& shared) {
  RoundState round;
  round_state_adopt(round, shared);
  round_state_init(round, shared);
  rng_seed(round.rng, job.sim.random_seed, RNG_STREAM_SIMULATION);
  job.log.annotate = job.inducers;
  job.log.M = job.trans.comp_num;
  EventSink sink;
  sink.receiver = &job.log;
  sink.status = &job.status;
  sink.annotate = job.inducers;
  ProgressMeter meter;
  progress_init(meter, &round.event_count, clock_seconds());
  const RoundEnd end = run_round(shared, round, sink, meter, &job.stop);
  if (end.failure != RoundFailure::NONE) return;  // stopped
  print_round_end(end, job.sim, 1);
  if (job.inducers) job.log.inducer_offset.push_back(job.log.inducer_id.size());
  job.round_events.push_back(end.events);
  job.last_by_time = end.by_time;
  job.last_time = end.time;
}

void run_several(Job& job, SharedState& shared) {
  const SimParam& sim = job.sim;
  const uint64_t M = job.trans.comp_num, I = sim.interval_num, R = sim.sim_rounds, points = I + 1;
  const uint32_t* initial = job.status.population.get() + job.status.status_begin;
  job.round_events.resize(R);
  if (job.each_round) job.round_population.resize(R * points * M);
  RoundKeeper keeper;
  keeper.M = M;
  keeper.points = points;
  keeper.initial = initial;
  keeper.events = job.round_events.data();
  keeper.populations = job.each_round ? job.round_population.data() : nullptr;

  ThreadOptions options;
  options.threads = job.threads;
  const uint32_t workers = choose_workers(shared, job.status, options);
  IntervalTable table;
  interval_table_init(table, sim, job.trans);
  RoundEnd last;
  if (run_rounds(shared, job.status, workers, table, nullptr, last, &keeper) != 0) return;  // stopped
  job.last_by_time = last.by_time;
  job.last_time = last.time;
  // The means as the result file has them: each count summed over the
  // rounds up to the end of each interval, divided by the rounds once.
  job.mean.resize(points * M);
  for (uint64_t c = 0; c < M; ++c) {
    job.mean[c] = static_cast<double>(initial[c]);
    int64_t sum = static_cast<int64_t>(initial[c]) * static_cast<int64_t>(R);
    for (uint64_t j = 1; j < points; ++j) {
      sum += table.cells[c][j - 1];
      job.mean[j * M + c] = static_cast<double>(sum) / static_cast<double>(R);
    }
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
// value, count) with compartments as indices, refused with the reason the
// reader gives for a line of [SCHEDULE].
std::vector<ScheduleAction> schedule_actions(const py::handle& given, const TransParam& trans, uint64_t L) {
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
    else
      refuse("schedule: unknown action " + kind);
    action.time = a[1].cast<double>();
    action.layer = a[2].cast<uint64_t>();
    action.from = a[3].cast<uint64_t>();
    action.to = a[4].cast<uint64_t>();
    action.value = a[5].cast<double>();
    action.count = a[6].cast<uint64_t>();
    action.line = actions.size() + 1;
    actions.push_back(action);
  }
  size_t at = 0;
  const std::string problem = schedule_problem(actions, trans, L, &at);
  if (!problem.empty()) refuse("schedule[" + std::to_string(at) + "]: " + problem);
  return actions;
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
  sim.schedule = schedule_actions(request["schedule"], t, L);
  job.inducers = sim.show_inducer != 0;
  job.each_round = item<bool>(request, "each_round");
  job.threads = item<uint32_t>(request, "threads");
}

py::dict simulate(const py::dict& request) {
  const bool verbose = item<bool>(request, "verbose");
  auto job = std::make_unique<Job>();
  fill_job(*job, request);
  std::string text;
  try {
    text = run_engine([&] { run_job(*job); }, job->stop);
  } catch (const EngineError& e) {
    raise_engine_error(e, verbose);
  }
  echo(text, verbose);

  const uint64_t M = job->trans.comp_num;
  py::dict out;
  out["seed"] = job->sim.random_seed;
  out["initial_status"] =
      to_numpy(std::move(job->initial_status), {static_cast<py::ssize_t>(job->graph.node_num)});
  out["initial_population"] = to_numpy(std::move(job->initial_population), {static_cast<py::ssize_t>(M)});
  out["prep_seconds"] = job->prep_seconds;
  out["run_seconds"] = job->run_seconds;
  out["stopped_by_time"] = job->last_by_time;
  out["stop_time"] = job->last_time;
  out["round_events"] =
      to_numpy(std::move(job->round_events), {static_cast<py::ssize_t>(job->round_events.size())});
  if (job->sim.sim_rounds > 1) {
    const py::ssize_t points = static_cast<py::ssize_t>(job->sim.interval_num + 1);
    out["times"] = to_numpy(std::move(job->times), {points});
    out["mean"] = to_numpy(std::move(job->mean), {points, static_cast<py::ssize_t>(M)});
    if (job->each_round)
      out["rounds"] = to_numpy(std::move(job->round_population), {static_cast<py::ssize_t>(job->sim.sim_rounds),
                                                                  points, static_cast<py::ssize_t>(M)});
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
  m.status_lines = read_status_file(config.get(), m.graph, m.status, m.sim.random_seed);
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
  auto m = std::make_unique<Loaded>();
  std::atomic<bool> stop{false};
  std::string text;
  try {
    text = run_engine([&] { load_files(path, *m); }, stop);
  } catch (const EngineError& e) {
    raise_engine_error(e, verbose);
  }
  echo(text, verbose);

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
  out["show_inducer"] = sim.show_inducer != 0;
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
  m.attr("version") = DAZOV_VERSION;
  define_program_main(m);
}
