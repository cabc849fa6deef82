// The simulation stage: the shared and per-round state, the rounds around
// the event loop (nrm_round.cpp), the final report and the clean-up.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <string>

#include "console_dump.h"
#include "interrupt.h"
#include "nrm.h"
#include "nrm_engine.h"
#include "nrm_heap.h"
#include "nrm_memory.h"
#include "nrm_mpi.h"
#include "port.h"

namespace {

[[noreturn]] void fail_alloc(uint64_t bytes) {
  fatal("Memory allocation failure, size[%zu]\n", static_cast<size_t>(bytes));
}

void flatten_rate_totals(SharedState& s) {
  const TransParam& trans = *s.trans;
  const uint64_t B = trans.status_begin, M = trans.comp_num, L = s.graph->layer_num;
  const uint64_t total_col = B + M;
  s.nodal_total = alloc_zeroed<double>(M);
  s.edged_total = alloc_zeroed<double>(L * M);
  if (!s.nodal_total || !s.edged_total) fail_alloc((L + 1) * M * 8);
  for (uint64_t c = 0; c < M; ++c) {
    s.nodal_total[c] = trans.nodal[B + c][total_col];
    for (uint64_t k = 0; k < L; ++k) s.edged_total[k * M + c] = trans.edged[k][B + c][total_col];
  }
}

uint64_t largest_degree(const SharedState& s) {
  uint64_t max_degree = 0;
  for (const LayerAdjacency& a : s.adjacency)
    for (uint64_t v = s.graph->node_begin; v < s.graph->node_end; ++v)
      max_degree = std::max<uint64_t>(max_degree, a.offset[v + 1] - a.offset[v]);
  return max_degree;
}

// The failures of an output, with the system's reason when there is one.
void print_output_reason(const OutputFile& file) {
  if (file.error() != 0) console_printf("reason: %s\n", file.reason().c_str());
}

void fail_open(const std::string& path, const OutputFile& file) {
  console_printf("open output file[%s] faild\n", path.c_str());
  print_output_reason(file);
}

void fail_write(const std::string& path, const OutputFile& file) {
  console_printf("write output file[%s] failed\n", path.c_str());
  print_output_reason(file);
}

// Everything one run_simulation call works with besides the states.
struct Run {
  ResultWriter out;
  ResultWriter rounds_out;
  ResultWriter flows_out;        // [FLOW_FILE]
  ResultWriter round_flows_out;  // [ROUND_FLOWS_FILE]
  ResultWriter summary_out;      // [SUMMARY_FILE]
  IntervalTable table;
  double preprocess_time = 0;
  double simulation_start = 0;
  // The files written beside the result file, each with its path, in the
  // order they are replaced (the result file after them).
  std::vector<std::pair<ResultWriter*, const std::string*>> beside;
};

// The files beside the result file that a run of several rounds writes.
void choose_files_beside(Run& run, const SimParam& sim) {
  if (sim.sim_rounds <= 1) return;
  const std::pair<ResultWriter*, const std::string*> all[] = {{&run.rounds_out, &sim.rounds_file},
                                                              {&run.flows_out, &sim.flow_file},
                                                              {&run.round_flows_out, &sim.round_flows_file},
                                                              {&run.summary_out, &sim.summary_file}};
  for (const auto& file : all)
    if (!file.second->empty()) run.beside.push_back(file);
}

// The files' headers, for those that have one before the rounds' lines.
void write_headers(Run& run, const SharedState& s, const NodeStatus& status) {
  if (run.round_flows_out.file.is_open()) {
    const std::string header = flow_header(s.flow_columns, "round time") + "\n";
    writer_put(run.round_flows_out, header.data(), header.size());
  }
  if (run.summary_out.file.is_open()) {
    const std::string header = summary_header(status) + "\n";
    writer_put(run.summary_out, header.data(), header.size());
  }
}

void discard_all(Run& run) {
  writer_discard(run.out);
  for (const auto& file : run.beside) writer_discard(*file.first);
}

// Closes the result file and those beside it, replaced together: a new
// result file always stands beside its own files.
bool close_all(Run& run, const SimParam& sim) {
  if (run.beside.empty()) {
    const bool written = writer_close(run.out);
    if (!written) fail_write(sim.out_file, run.out.file);
    return written;
  }
  std::vector<ResultWriter*> writers;
  for (const auto& file : run.beside) writers.push_back(file.first);
  writers.push_back(&run.out);
  const bool written = writer_close_all(writers);
  for (const auto& file : run.beside)
    if (file.first->failed) fail_write(*file.second, file.first->file);
  if (run.out.failed) fail_write(sim.out_file, run.out.file);
  if (written) return true;
  const char* together = run.beside.size() == 1 && run.beside[0].first == &run.rounds_out
                             ? "the result file and the rounds file are replaced together"
                             : "the result file and the files beside it are replaced together";
  for (const ResultWriter* kept : writers)
    if (!kept->failed && !kept->file.direct() && !kept->file.published())
      console_printf("output file[%s] left as it was: %s\n", kept->path.c_str(), together);
  return false;
}

// The final report; returns the run's result.
int finish(Run& run, const SimParam& sim, const NodeStatus& status, uint64_t last_events) {
  const bool several = sim.sim_rounds > 1;
  if (several && run.flows_out.file.is_open())
    write_flow_table(run.table, *run.table.columns, sim.sim_rounds, run.flows_out);
  if (several)
    write_interval_table(run.table, status, sim.sim_rounds, run.out);
  else
    print_last_population(status);
  print_grouped("events number[ ", static_cast<int64_t>(last_events), " ]\n");
  print_duration("preprocess time cost[ ", run.preprocess_time, "]\n");
  print_duration("simulation time cost[ ", clock_seconds() - run.simulation_start, "]\n");

  TRACE("nrm", "Begin clean up\n");
  run.table.cells.clear();
  run.table.flows.clear();
  const bool written = close_all(run, sim);
  TRACE("nrm", "End clean up\n");
  return written ? 0 : -1;
}

// The only round of a run (also with zero rounds): the event log.
int run_single_round(RoundState& round, const SharedState& shared, NodeStatus& status, const SimParam& sim,
                     Run& run) {
  rng_seed(round.rng, sim.random_seed, RNG_STREAM_SIMULATION);
  EventSink sink;
  sink.log = &run.out;
  sink.status = &status;
  sink.annotate = sim.show_inducer != 0;
  Rng infector;
  if (sim.show_inducer == SHOW_INFECTOR) {
    rng_seed(infector, sim.random_seed, RNG_STREAM_INFECTOR);
    sink.infector = &infector;
  }
  ProgressMeter meter;
  progress_init(meter, &round.event_count, run.simulation_start);
  TRACE("nrm", "Start simulation round [%zu/%zu]\n", size_t{1}, static_cast<size_t>(sim.sim_rounds));
  const RoundEnd end = run_round(shared, round, sink, meter, nullptr);
  round_state_store_status(round, shared, status);
  if (end.failure != RoundFailure::NONE) {
    interrupt_poll();
    if (end.failure == RoundFailure::WRITE)
      fail_write(sim.out_file, run.out.file);
    else
      print_round_failure(end, sim, run.table);
    writer_discard(run.out);
    return -1;
  }
  print_round_end(end, sim, 1);
  return finish(run, sim, status, end.events);
}

}  // namespace

namespace {

// printf's "%.6g" of v, right-aligned in `width` like "%6g": std::to_chars
// formats as printf does in the "C" locale, while printf takes the road of
// multi-precision digits for a time as large as TIME_NEVER, which a run of
// many short rounds paid on every round's line.
char* put_g6(char* out, double v, int width) {
  char digits[32];
  const char* end = std::to_chars(digits, digits + sizeof digits, v, std::chars_format::general, 6).ptr;
  for (long pad = width - (end - digits); pad > 0; --pad) *out++ = ' ';
  return std::copy(const_cast<const char*>(digits), end, out);
}

char* put_u64(char* out, uint64_t v) { return std::to_chars(out, out + 20, v).ptr; }

char* put_text(char* out, const char* text) {
  while (*text) *out++ = *text++;
  return out;
}

}  // namespace

size_t format_round_end(char* line, const RoundEnd& end, const SimParam& sim, uint64_t round) {
  char* p = line;
  if (end.by_time) {
    p = put_g6(put_text(p, "T ["), end.time, 0);
    p = put_g6(put_text(p, "] \treach limit ["), sim.max_time, 6);
    p = put_u64(put_text(p, "], stop at ["), end.events);
    p = put_text(p, "] events.\t");
  } else {
    p = put_u64(put_text(p, "N ["), end.events);
    p = put_u64(put_text(p, "] \treach limit ["), sim.max_events);
    p = put_text(p, "], stop.\t");
  }
  p = put_u64(put_text(p, "stop simulation round ["), round);
  p = put_u64(put_text(p, "/"), sim.sim_rounds);
  p = put_text(p, "]\n");
  return static_cast<size_t>(p - line);
}

void print_round_end(const RoundEnd& end, const SimParam& sim, uint64_t round) {
  char line[ROUND_END_LINE_BYTES];
  console_write(line, format_round_end(line, end, sim, round));
}

void print_round_failure(const RoundEnd& end, const SimParam& sim, const IntervalTable& table) {
  switch (end.failure) {
    case RoundFailure::NONE:
    case RoundFailure::STOPPED: break;
    case RoundFailure::WRITE: console_printf("write output file[%s] failed\n", sim.out_file.c_str()); break;
    case RoundFailure::INTERVAL: print_interval_error(table, end.time); break;
    case RoundFailure::NO_MEMORY:
      console_printf("Memory allocation failure for the lines of [ROUNDS_FILE], size[%zu]\n",
                     static_cast<size_t>(round_lines_bytes(table, table.cells.size(), sim.sim_rounds)));
      break;
  }
}

void enter_node_records(SharedState& s, const NodeStatus& status, MatrixF64& inducer_weight,
                        Array<double>& rate, double total_rate) {
  const Graph& graph = *s.graph;
  const uint64_t n = graph.node_end, L = graph.layer_num;
  s.initial_records = alloc_huge<NodeRecord>(n);
  if (!s.initial_records) fail_alloc(n * sizeof(NodeRecord));
  for (uint64_t v = 0; v < n; ++v) {
    NodeRecord& h = s.initial_records[v];
    h.rate = rate[v];
    h.weight0 = L > 0 ? inducer_weight[0][v] : 0;
    h.pos = 0;
    h.comp = v < graph.node_begin ? 0 : static_cast<uint32_t>(status.status[v] - s.trans->status_begin);
    h.first0 = L > 0 ? s.adjacency[0].offset[v] : 0;
    h.last0 = L > 0 ? s.adjacency[0].offset[v + 1] : 0;
  }
  s.initial_total_rate = total_rate;
  // From here the records hold the rates and the weights of layer 0.
  rate.reset();
  if (L > 0) inducer_weight[0].reset();
  s.initial_weight = std::move(inducer_weight);
}

namespace {

// A schedule that changes infectiousness or node factors needs the mode
// that reads them from the start.
WeightMode weight_mode(const TransParam& trans, const SimParam& sim) {
  if (!trans.susceptibility.empty() || schedule_changes_node_factors(sim)) return WeightMode::FACTORS;
  return trans.infectiousness.empty() && !schedule_changes_infectiousness(sim) ? WeightMode::PLAIN
                                                                               : WeightMode::GRADED;
}

// Factors of 1 for every node, which node actions then change.
void unit_factors(TransParam& trans, uint64_t node_end) {
  if (!try_resize(trans.susceptibility, node_end) || !try_resize(trans.infectivity, node_end))
    fail_alloc(node_end * 2 * sizeof(double));
  std::fill(trans.susceptibility.begin(), trans.susceptibility.end(), 1.0);
  std::fill(trans.infectivity.begin(), trans.infectivity.end(), 1.0);
}

// The rows [INFECTIOUSNESS] would hold for the inducer list: 1 at each
// layer's inducer, 0 elsewhere.
std::vector<double> inducer_rows(const TransParam& trans) {
  const uint64_t B = trans.status_begin, M = trans.comp_num;
  std::vector<double> rows;
  if (!try_resize(rows, trans.layer_num * M)) fail_alloc(trans.layer_num * M * sizeof(double));
  for (uint64_t k = 0; k < trans.layer_num; ++k) rows[k * M + trans.inducer[k] - B] = 1;
  return rows;
}

// The factors in force follow the rates in force (the round's copy under a
// schedule).
void point_at_factors(RoundState& r, const SharedState& s) {
  const TransParam& t = *r.trans;
  const bool graded = s.mode != WeightMode::PLAIN, factors = s.mode == WeightMode::FACTORS;
  r.infectiousness = graded ? t.infectiousness.data() : nullptr;
  r.susceptibility = factors ? t.susceptibility.data() : nullptr;
  r.infectivity = factors ? t.infectivity.data() : nullptr;
}

// The nodal rows of the compartments with a law of [DURATION] split the
// end of a sojourn instead of giving rates: they move into trans.split, and
// zeros take their place, so that every rate the engine adds up is a rate.
// Once: a model set up again keeps its split.
void separate_duration_rows(TransParam& trans) {
  if (trans.duration.empty() || !trans.split.empty()) return;
  const uint64_t B = trans.status_begin, M = trans.comp_num;
  if (!try_resize(trans.split, M * M)) fail_alloc(M * M * sizeof(double));
  for (uint64_t c = 0; c < M; ++c) {
    if (trans.duration[c].form == DurationForm::exponential) continue;
    double* row = trans.nodal[B + c].columns();
    for (uint64_t b = 0; b <= M; ++b) {
      if (b < M) trans.split[c * M + b] = row[b];
      row[b] = 0;
    }
  }
}

}  // namespace

void shared_state_init(SharedState& s, Graph& graph, TransParam& trans, const NodeStatus& status,
                       const SimParam& sim) {
  s.graph = &graph;
  s.trans = &trans;
  s.sim = &sim;
  separate_duration_rows(trans);
  s.durations = !trans.duration.empty();
  check_model_ranges(graph, trans, status);
  s.adjacency = build_adjacency(graph);
  check_rate_bounds(graph, trans, sim, s.adjacency);
  // Nothing reads the stored edges once they are grouped by source.
  release_edge_arrays(graph);
  s.mode = weight_mode(trans, sim);
  // The weighted modes read every layer's row of infectiousness; node
  // factors alone keep the inducer list's meaning.
  if (s.mode != WeightMode::PLAIN && trans.infectiousness.empty()) trans.infectiousness = inducer_rows(trans);
  if (s.mode == WeightMode::FACTORS && trans.susceptibility.empty()) unit_factors(trans, graph.node_end);
  MatrixF64 inducer_weight;
  Array<double> rate;
  const double total_rate = init_weights_and_rates(graph, trans, status, s.adjacency, inducer_weight, rate);
  s.inducers = &s.adjacency;
  if (sim.show_inducer && graph.directed) {
    // On a directed network the edges leaving the fired node are those it
    // induces; its inducers are the sources of the edges that reach it.
    s.reverse = build_reverse_adjacency(s.adjacency, graph.node_end);
    s.inducers = &s.reverse;
  }
  flatten_rate_totals(s);
  s.max_degree = largest_degree(s);
  s.schedule_length = schedule_length(sim);
  exactness_init(s);
  flow_columns_init(s.flow_columns, trans, sim);
  enter_node_records(s, status, inducer_weight, rate, total_rate);
}

void round_state_init(RoundState& r, const SharedState& s) {
  const uint64_t n = s.graph->node_end, L = s.graph->layer_num;
  init_choice_scratch(r.scratch, *s.trans);
  r.pending = alloc_array<PendingChange>(s.max_degree);
  if (!r.pending) fail_alloc(s.max_degree * sizeof(PendingChange));
  r.sign = alloc_zeroed<double>(L);
  if (!r.sign) fail_alloc(L * 8);
  reaction_list_init(r.list, s.graph->node_begin, s.graph->node_end);
  round_schedule_init(r, s);
  point_at_factors(r, s);
  if (s.durations) {
    r.later = alloc_huge<double>(n);
    if (!r.later) fail_alloc(n * sizeof(double));
  }
  if (r.records) return;  // adopted
  r.records = alloc_huge<NodeRecord>(n);
  if (!r.records) fail_alloc(n * sizeof(NodeRecord));
  if (!try_resize(r.weight, L)) fail_alloc(L * 8);
  for (uint64_t k = 1; k < L; ++k) {
    r.weight[k] = alloc_huge<double>(n);
    if (!r.weight[k]) fail_alloc(n * 8);
  }
}

void round_state_reset(RoundState& r, const SharedState& s) {
  const uint64_t n = s.graph->node_end, L = s.graph->layer_num;
  std::copy_n(s.initial_records.get(), n, r.records.get());
  for (uint64_t k = 1; k < L; ++k) std::copy_n(s.initial_weight[k].get(), n, r.weight[k].get());
  r.total_rate = s.initial_total_rate;
  r.total_error = 0;
  r.event_count = 0;
  round_schedule_reset(r, s);
  point_at_factors(r, s);
}

void round_state_adopt(RoundState& r, SharedState& s) {
  r.records = std::move(s.initial_records);
  r.weight = std::move(s.initial_weight);
  r.total_rate = s.initial_total_rate;
  r.total_error = 0;
  r.event_count = 0;
}

int run_simulation(Graph& graph, TransParam& trans, NodeStatus& status, SimParam& sim,
                   const ThreadOptions& options) {
  if (log_level > 1) {
    dump_trans_param(trans);
    dump_edges(graph);
    dump_status(status);
  }
  Run run;
  const double preprocess_start = clock_seconds();
  SharedState shared;
  shared_state_init(shared, graph, trans, status, sim);
  const bool several = sim.sim_rounds > 1;
  choose_files_beside(run, sim);
  // The program refuses it before the loading; a caller of its own is
  // refused here.
  if (refuse_shared_outputs(output_names(sim))) return -1;

  // The allocations of the run come before the result files are opened, so
  // that a lack of memory is reported as such. (The workers' states are
  // made once their number is known; the targets are replaced only by
  // complete files in any case.)
  RoundState single;
  if (!several) {
    round_state_adopt(single, shared);
    round_state_init(single, shared);
  } else {
    check_rounds_fit_table(sim, graph.node_num);
    interval_table_init(run.table, sim, trans);
    interval_table_count_flows(run.table, shared.flow_columns);
  }
  bool reserved = writer_reserve(run.out);
  for (const auto& file : run.beside) reserved = reserved && writer_reserve(*file.first);
  if (!reserved) fatal("Memory allocation failure, size[%zu]\n", WRITER_BUFFER_BYTES);
  // Rank 0 alone writes the files; the others send it their rounds.
  const bool writes = ranks_rank() == 0;
  // An interrupt that ends the wait for a FIFO's reader ends the run as
  // anywhere else.
  if (writes && !writer_open(run.out, sim.out_file.c_str())) {
    interrupt_poll();
    fail_open(sim.out_file, run.out.file);
    return -1;
  }
  for (const auto& file : run.beside)
    if (writes && !writer_open(*file.first, file.second->c_str())) {
      discard_all(run);
      interrupt_poll();
      fail_open(*file.second, file.first->file);
      return -1;
    }
  if (writes) write_headers(run, shared, status);
  if (several) TRACE("nrm", "save initial status success\n");
  run.preprocess_time = clock_seconds() - preprocess_start;
  print_duration("preprocess time cost[ ", run.preprocess_time, "]\n");
  // One round, or one line per event: rank 0 runs the rounds alone.
  if (!ranks_release(sim, several && log_level < LOG_DEBUG)) {
    if (writes) discard_all(run);
    return -1;
  }
  if (!several) {
    run.simulation_start = clock_seconds();
    return run_single_round(single, shared, status, sim, run);
  }

  const uint32_t workers = choose_workers(shared, status, options);
  run.simulation_start = clock_seconds();
  RoundEnd last;
  RoundFiles files;
  if (writes)
    files = {run.rounds_out.file.is_open() ? &run.rounds_out : nullptr,
             run.round_flows_out.file.is_open() ? &run.round_flows_out : nullptr,
             run.summary_out.file.is_open() ? &run.summary_out : nullptr};
  if (run_rounds(shared, status, workers, run.table, files, last) != 0) {
    interrupt_poll();
    if (writes) discard_all(run);
    return -1;
  }
  if (!writes) return 0;
  return finish(run, sim, status, last.events);
}

std::vector<NamedOutput> output_names(const SimParam& sim) {
  std::vector<NamedOutput> names{{"[OUT_FILE]", sim.out_file.c_str()}};
  if (sim.sim_rounds <= 1) return names;
  const NamedOutput beside[] = {{"[ROUNDS_FILE]", sim.rounds_file.c_str()},
                                {"[FLOW_FILE]", sim.flow_file.c_str()},
                                {"[ROUND_FLOWS_FILE]", sim.round_flows_file.c_str()},
                                {"[SUMMARY_FILE]", sim.summary_file.c_str()}};
  for (const NamedOutput& o : beside)
    if (*o.path) names.push_back(o);
  return names;
}
