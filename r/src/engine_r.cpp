// The engine and the configuration readers of the program, driven in R's
// process. The R side (R/) turns graphs, data frames and names into the
// plain vectors taken here, and the vectors returned into data frames.
//
// Three things keep R's session alive and responsive:
//  - the engine's fatal errors print their message and end through an ending
//    that throws here, so that a refused input comes back as an error with
//    the message the program printed, which the R side raises as a condition;
//  - everything the engine prints goes to a console sink of the call (the
//    process's file descriptors are never touched), kept for the result and
//    the messages of errors, and passed on to R's console with verbose;
//  - the engine runs on a thread of its own, with the signals blocked, while
//    R's thread waits for it and looks for a user interrupt every few
//    milliseconds: Ctrl-C sets the engine's stop flag, which a round checks
//    at its next event, and the interrupt is signalled in R once the engine
//    has let go of the model.
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "para.h"
#include "rng.h"
#include "run_job.h"

// After the engine's headers: R's own define names they would otherwise see.
#include <R_ext/Rdynload.h>
#include <Rcpp.h>

using dazov_r::CallConsole;
using dazov_r::EngineError;
using dazov_r::FatalExit;
using dazov_r::Job;
using dazov_r::Loaded;

namespace {

// ---------------------------------------------------------------------------
// The call's thread and R's

// One call at a time: the fatal ending and the engine's stop flag belong to
// the whole process.
std::mutex run_mutex;

void check_interrupt(void*) { R_CheckUserInterrupt(); }

// Whether the user asked R to interrupt; the request is taken here, outside
// any R frame, and signalled again once the engine is done.
bool interrupt_pending() { return R_ToplevelExec(check_interrupt, nullptr) == FALSE; }

void echo(const std::string& text) {
  if (!text.empty()) Rprintf("%s", text.c_str());
}

// Starts `body` on a thread that takes none of the process's signals (nor
// do the engine's threads it starts): R's thread alone handles Ctrl-C.
template <class Body>
std::thread start_unsignalled(Body&& body) {
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  std::thread thread(std::forward<Body>(body));
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return thread;
}

// Runs `work` with its console going to `console` while R's thread waits,
// passing the lines on as they come with `verbose`. Throws EngineError for
// a fatal error, R's interrupt (after `stop` has ended the work) for
// Ctrl-C, and the work's own exceptions through.
template <class Work>
void run_engine(Work&& work, std::atomic<bool>& stop, CallConsole& console, bool verbose) {
  std::exception_ptr failure;
  bool fatal_seen = false, done = false, interrupted = false;
  std::mutex m;
  std::condition_variable cv;
  {
    std::unique_lock<std::mutex> serial(run_mutex);
    std::thread worker = start_unsignalled([&] {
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
      lock.unlock();
      if (!interrupted && interrupt_pending()) {
        interrupted = true;
        stop.store(true, std::memory_order_relaxed);
        simulation_stop_requested.store(true, std::memory_order_relaxed);
      }
      if (verbose && !interrupted) echo(console.take_new(false));
      lock.lock();
    }
    lock.unlock();
    worker.join();
    // The engine's flag stops the rounds of every worker; the next call
    // starts afresh.
    simulation_stop_requested.store(false, std::memory_order_relaxed);
  }
  if (interrupted) throw Rcpp::internal::InterruptedException();
  if (verbose) echo(console.take_new(true));
  if (fatal_seen) throw dazov_r::fatal_error(console.text());
  if (failure) std::rethrow_exception(failure);
}

Rcpp::List error_result(const EngineError& e, const std::string& console) {
  return Rcpp::List::create(Rcpp::Named("error") = e.message, Rcpp::Named("memory") = e.memory,
                            Rcpp::Named("console") = console);
}

[[noreturn]] void refuse(const std::string& message) { throw EngineError{message, false}; }

// ---------------------------------------------------------------------------
// Vectors in

template <class T>
T item(const Rcpp::List& request, const char* key) {
  return Rcpp::as<T>(request[key]);
}

bool given(const Rcpp::List& request, const char* key) {
  return request.containsElementNamed(key) && !Rf_isNull(request[key]);
}

// A whole number of 64 bits from R's double (the R side checks the range).
uint64_t whole(double value) {
  if (value >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(value);
}

// Fills a rate matrix of M rows from R's M x M matrix (by columns), each
// row's total at column M.
RateMatrix rate_matrix(const Rcpp::NumericVector& rates, uint64_t M, const std::string& what) {
  if (static_cast<uint64_t>(rates.size()) != M * M)
    refuse(what + " must be a " + std::to_string(M) + " x " + std::to_string(M) + " matrix");
  RateMatrix matrix;
  if (!matrix.init(0, M)) throw std::bad_alloc();
  for (uint64_t i = 0; i < M; ++i) {
    if (!matrix.alloc_row(i)) throw std::bad_alloc();
    double sum = 0;
    for (uint64_t j = 0; j < M; ++j) {
      const double v = rates[i + j * M];
      if (!(v >= 0) || v == std::numeric_limits<double>::infinity())
        refuse(what + " rate [" + std::to_string(i + 1) + ", " + std::to_string(j + 1) +
               "] is negative or not finite");
      matrix[i][j] = v;
      sum += v;
    }
    matrix[i][M] = sum;
  }
  return matrix;
}

// An undirected layer keeps the edge file's layout: every edge as given,
// then its reverse copies in the same order.
template <class E>
Array<E> edge_array(const Rcpp::NumericVector& src, const Rcpp::NumericVector& dst, const double* weight,
                    uint64_t n, bool undirected) {
  Array<E> edges = alloc_array<E>(undirected ? 2 * n : n);
  if (!edges) throw std::bad_alloc();
  for (uint64_t j = 0; j < n; ++j) {
    E& e = edges[j];
    e.src = static_cast<uint32_t>(src[j]);
    e.dst = static_cast<uint32_t>(dst[j]);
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

// The actions as the R side gives them, compartments and layers as indices
// from 0, refused with the reason the reader gives for a line of [SCHEDULE].
std::vector<ScheduleAction> schedule_actions(const Rcpp::List& given, const TransParam& trans, uint64_t L) {
  std::vector<ScheduleAction> actions;
  for (R_xlen_t i = 0; i < given.size(); ++i) {
    const Rcpp::List a = given[i];
    ScheduleAction action;
    const std::string kind = Rcpp::as<std::string>(a["kind"]);
    if (kind == "nodal")
      action.kind = ActionKind::nodal;
    else if (kind == "edged")
      action.kind = ActionKind::edged;
    else if (kind == "scale")
      action.kind = ActionKind::scale;
    else if (kind == "move")
      action.kind = ActionKind::move;
    else
      refuse("schedule[[" + std::to_string(i + 1) + "]]: unknown action " + kind);
    action.time = item<double>(a, "time");
    action.layer = whole(item<double>(a, "layer"));
    action.from = whole(item<double>(a, "from"));
    action.to = whole(item<double>(a, "to"));
    action.value = item<double>(a, "value");
    action.count = whole(item<double>(a, "count"));
    action.line = actions.size() + 1;
    actions.push_back(action);
  }
  size_t at = 0;
  const std::string problem = schedule_problem(actions, trans, L, &at);
  if (!problem.empty()) refuse("schedule[[" + std::to_string(at + 1) + "]]: " + problem);
  return actions;
}

void fill_layers(Job& job, const Rcpp::List& layers, bool directed, bool weighted) {
  Graph& g = job.graph;
  TransParam& t = job.trans;
  const uint64_t M = t.comp_num, L = layers.size();
  for (uint64_t k = 0; k < L; ++k) {
    const Rcpp::List layer = layers[k];
    const std::string name = "layer " + std::to_string(k + 1);
    const Rcpp::NumericVector src = layer["src"], dst = layer["dst"];
    const uint64_t n = src.size();
    if (static_cast<uint64_t>(dst.size()) != n) refuse(name + ": sources and destinations differ in length");
    const uint64_t stored = directed ? n : 2 * n;
    if (stored > std::numeric_limits<uint32_t>::max())
      refuse(name + ": " + std::to_string(stored) + " stored edges exceed the 4294967295 a layer can hold");
    for (uint64_t j = 0; j < n; ++j)
      if (!(src[j] >= g.node_begin && src[j] < g.node_end && dst[j] >= g.node_begin && dst[j] < g.node_end))
        refuse(name + ": edge " + std::to_string(j + 1) + " lies outside the node ids");
    if (weighted) {
      const Rcpp::NumericVector w = layer["weight"];
      if (static_cast<uint64_t>(w.size()) != n) refuse(name + ": weights and edges differ in length");
      g.wedges[k] = edge_array<WeightedEdge>(src, dst, w.begin(), n, !directed);
    } else {
      g.edges[k] = edge_array<Edge>(src, dst, nullptr, n, !directed);
    }
    g.edge_num[k] = stored;
    const uint64_t inducer = whole(item<double>(layer, "inducer"));
    if (inducer >= M) refuse(name + ": inducer compartment " + std::to_string(inducer + 1) + " out of range");
    t.inducer[k] = inducer;
    t.edged[k] = rate_matrix(layer["rates"], M, name + " edge-based");
  }
}

void fill_status(Job& job, const Rcpp::List& request) {
  const Graph& g = job.graph;
  const uint64_t M = job.trans.comp_num;
  NodeStatus& st = job.status;
  st.comp_num = M;
  st.status_begin = 0;
  st.node_begin = g.node_begin;
  st.node_end = g.node_end;
  st.status = alloc_array<uint64_t>(g.node_end);
  st.population = alloc_zeroed<uint32_t>(M);
  if (!st.status || !st.population) throw std::bad_alloc();
  std::fill_n(st.status.get(), g.node_end, 0);
  if (given(request, "counts")) {
    const Rcpp::NumericVector counts = request["counts"];
    if (static_cast<uint64_t>(counts.size()) != M) refuse("the counts must give one number per compartment");
    uint64_t total = 0;
    for (uint64_t c = 0; c < M; ++c) total += whole(counts[c]);
    if (total != g.node_num) refuse("the counts must add up to the number of nodes");
    for (uint64_t c = 0; c < M; ++c) job.counts.push_back(whole(counts[c]));
    job.place = true;
    return;
  }
  const Rcpp::IntegerVector status = request["status"];
  if (static_cast<uint64_t>(status.size()) != g.node_num)
    refuse("the initial state must give one compartment per node");
  for (uint64_t v = g.node_begin; v < g.node_end; ++v) {
    const int c = status[v - g.node_begin];
    if (c < 0 || static_cast<uint64_t>(c) >= M)
      refuse("the initial compartment of node " + std::to_string(v) + " is out of range");
    st.status[v] = static_cast<uint64_t>(c);
    ++st.population[c];
  }
}

// The model and the settings, checked for what the engine cannot index; the
// R side has already named the items in the user's own terms.
void fill_job(Job& job, const Rcpp::List& request) {
  const uint64_t M = whole(item<double>(request, "comp_num"));
  const double node_begin = item<double>(request, "node_begin");
  const double node_end = item<double>(request, "node_end");
  if (M == 0) refuse("the model needs at least one compartment");
  if (!(node_begin >= 0 && node_end > node_begin)) refuse("the model needs at least one node");
  if (node_end > std::numeric_limits<uint32_t>::max()) refuse("node ids must stay below 4294967295");
  const Rcpp::List layers = request["layers"];
  const uint64_t L = layers.size();
  const bool directed = item<bool>(request, "directed");
  const bool weighted = item<bool>(request, "weighted");

  Graph& g = job.graph;
  g.layer_num = L;
  g.node_begin = static_cast<uint32_t>(node_begin);
  g.node_end = static_cast<uint32_t>(node_end);
  g.node_num = g.node_end - g.node_begin;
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
  t.nodal = rate_matrix(request["nodal"], M, "the nodal");
  t.edged.resize(L);
  t.inducer.resize(L);
  fill_layers(job, layers, directed, weighted);
  fill_status(job, request);

  SimParam& sim = job.sim;
  sim.max_time = item<double>(request, "max_time");
  sim.max_events = whole(item<double>(request, "max_events"));
  sim.sim_rounds = whole(item<double>(request, "rounds"));
  sim.interval_num = whole(item<double>(request, "intervals"));
  sim.show_inducer = item<bool>(request, "inducers") ? 1 : 0;
  if (given(request, "seed")) {
    sim.random_seed = std::stoull(item<std::string>(request, "seed"));
    sim.seed_configured = true;
  } else {
    sim.random_seed = rng_entropy_seed();
    sim.seed_configured = false;
  }
  if (given(request, "schedule")) sim.schedule = schedule_actions(request["schedule"], t, L);
  job.inducers = sim.show_inducer != 0;
  job.each_round = item<bool>(request, "each_round");
  job.threads = static_cast<uint32_t>(item<int>(request, "threads"));
}

// ---------------------------------------------------------------------------
// Vectors out

template <class T>
Rcpp::NumericVector numeric(const std::vector<T>& v) {
  return Rcpp::NumericVector(v.begin(), v.end());
}

Rcpp::List simulate_result(Job& job, const std::string& console) {
  Rcpp::List out;
  out["seed"] = std::to_string(job.sim.random_seed);
  out["initial_status"] = Rcpp::IntegerVector(job.initial_status.begin(), job.initial_status.end());
  out["initial_population"] = numeric(job.initial_population);
  out["prep_seconds"] = job.prep_seconds;
  out["run_seconds"] = job.run_seconds;
  out["stop_reason"] = std::string(job.stop_reason);
  out["stop_time"] = job.last_time;
  out["threads"] = static_cast<int>(job.workers);
  out["console"] = console;
  out["round_events"] = numeric(job.round_events);
  if (job.sim.sim_rounds > 1) {
    out["times"] = numeric(job.times);
    out["mean"] = numeric(job.mean);
    if (job.each_round) out["rounds"] = numeric(job.round_population);
    return out;
  }
  dazov_r::LogReceiver& log = job.log;
  out["time"] = numeric(log.time);
  out["total_rate"] = numeric(log.total_rate);
  out["node"] = numeric(log.node);
  out["from"] = Rcpp::IntegerVector(log.from.begin(), log.from.end());
  out["to"] = Rcpp::IntegerVector(log.to.begin(), log.to.end());
  out["population"] = numeric(log.population);
  out["move"] = Rcpp::LogicalVector(log.move.begin(), log.move.end());
  if (job.inducers) {
    out["inducer_offsets"] = numeric(log.inducer_offset);
    out["inducer_ids"] = numeric(log.inducer_id);
  }
  return out;
}

Rcpp::NumericMatrix rates_matrix(const RateMatrix& matrix, uint64_t B, uint64_t M) {
  Rcpp::NumericMatrix a(M, M);
  for (uint64_t i = 0; i < M; ++i)
    for (uint64_t j = 0; j < M; ++j) a(i, j) = matrix[B + i][B + j];
  return a;
}

template <class E>
Rcpp::List edges_of(const E* edges, uint64_t n) {
  Rcpp::NumericVector src(n), dst(n);
  for (uint64_t j = 0; j < n; ++j) {
    src[j] = edges[j].src;
    dst[j] = edges[j].dst;
  }
  Rcpp::List out = Rcpp::List::create(Rcpp::Named("src") = src, Rcpp::Named("dst") = dst);
  if constexpr (std::is_same_v<E, WeightedEdge>) {
    Rcpp::NumericVector w(n);
    for (uint64_t j = 0; j < n; ++j) w[j] = edges[j].weight;
    out["weight"] = w;
  }
  return out;
}

// The actions in the R side's terms: compartments as indices from 0.
Rcpp::List schedule_list(const SimParam& sim, uint64_t B) {
  static const char* const kinds[] = {"nodal", "edged", "scale", "move"};
  Rcpp::List schedule(sim.schedule.size());
  for (size_t i = 0; i < sim.schedule.size(); ++i) {
    const ScheduleAction& a = sim.schedule[i];
    const bool compartments = a.kind != ActionKind::scale;
    schedule[i] =
        Rcpp::List::create(Rcpp::Named("kind") = kinds[static_cast<int>(a.kind)], Rcpp::Named("time") = a.time,
                           Rcpp::Named("layer") = static_cast<double>(a.layer),
                           Rcpp::Named("from") = compartments ? static_cast<double>(a.from - B) : 0.0,
                           Rcpp::Named("to") = compartments ? static_cast<double>(a.to - B) : 0.0,
                           Rcpp::Named("value") = a.value, Rcpp::Named("count") = static_cast<double>(a.count));
  }
  return schedule;
}

Rcpp::List loaded_result(const Loaded& m) {
  const Graph& g = m.graph;
  const uint64_t B = m.trans.status_begin, M = m.trans.comp_num;
  Rcpp::List out;
  out["comp_num"] = static_cast<double>(M);
  out["status_begin"] = static_cast<double>(B);
  out["node_begin"] = static_cast<double>(g.node_begin);
  out["node_end"] = static_cast<double>(g.node_end);
  out["directed"] = g.directed != 0;
  out["weighted"] = g.weighted != 0;
  out["nodal"] = rates_matrix(m.trans.nodal, B, M);
  Rcpp::List layers(g.layer_num);
  for (uint64_t k = 0; k < g.layer_num; ++k) {
    // An undirected layer holds every edge of its file, then the reverse
    // copies: the file's edges are the first half.
    const uint64_t n = g.directed ? g.edge_num[k] : g.edge_num[k] / 2;
    Rcpp::List layer = g.weighted ? edges_of(g.wedges[k].get(), n) : edges_of(g.edges[k].get(), n);
    layer["inducer"] = static_cast<double>(m.trans.inducer[k] - B);
    layer["rates"] = rates_matrix(m.trans.edged[k], B, M);
    layers[k] = layer;
  }
  out["layers"] = layers;
  Rcpp::IntegerVector status(g.node_num);
  for (uint64_t v = g.node_begin; v < g.node_end; ++v)
    status[v - g.node_begin] = static_cast<int>(m.status.status[v] - B);
  out["status"] = status;
  Rcpp::NumericVector population(M);
  for (uint64_t c = 0; c < M; ++c) population[c] = m.status.population[B + c];
  out["population"] = population;
  // One line of counts, placed at random (a one-node network reads its one
  // line as that node's compartment).
  out["status_counts"] = m.status_lines == 1 && g.node_num != 1;
  const SimParam& sim = m.sim;
  out["max_time"] = sim.max_time;
  out["max_events"] = static_cast<double>(sim.max_events);
  out["unlimited_events"] = sim.max_events == std::numeric_limits<uint64_t>::max();
  out["sim_rounds"] = static_cast<double>(sim.sim_rounds);
  out["interval_num"] = static_cast<double>(sim.interval_num);
  out["show_inducer"] = sim.show_inducer != 0;
  out["schedule"] = schedule_list(sim, B);
  if (sim.seed_configured) out["seed"] = std::to_string(sim.random_seed);
  return out;
}

}  // namespace

// [[Rcpp::export(name = ".engine_simulate")]]
Rcpp::List engine_simulate(Rcpp::List request) {
  const bool verbose = item<bool>(request, "verbose");
  auto job = std::make_unique<Job>();
  CallConsole console;
  try {
    fill_job(*job, request);
    run_engine([&] { dazov_r::run_job(*job); }, job->stop, console, verbose);
  } catch (const EngineError& e) {
    return error_result(e, console.text());
  } catch (const std::bad_alloc&) {
    return error_result(EngineError{"memory allocation failure for the model's arrays", true}, console.text());
  }
  return simulate_result(*job, console.text());
}

// [[Rcpp::export(name = ".engine_load_config")]]
Rcpp::List engine_load_config(std::string path, bool verbose) {
  auto loaded = std::make_unique<Loaded>();
  std::atomic<bool> stop{false};
  CallConsole console;
  try {
    run_engine([&] { dazov_r::load_files(path, *loaded); }, stop, console, verbose);
  } catch (const EngineError& e) {
    return error_result(e, console.text());
  } catch (const std::bad_alloc&) {
    return error_result(EngineError{"memory allocation failure while reading the configuration", true},
                        console.text());
  }
  return loaded_result(*loaded);
}

// [[Rcpp::export(name = ".engine_version")]]
std::string engine_version() { return DAZOV_VERSION; }

// [[Rcpp::init]]
void dazov_engine_init(DllInfo* dll) {
  (void)dll;
  set_fatal_ending(dazov_r::throw_fatal_exit);
  log_level = 0;
}
