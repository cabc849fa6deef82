// read_model_parameters: every model item of the configuration, in a fixed
// order, each echoed as it is read.
#include <cmath>
#include <cstring>

#include "console.h"
#include "dazov_nrm.h"
#include "para.h"
#include "rng.h"

namespace {

// Without [INDUCER_LIST] each layer's inducer, which only the dumps show,
// is its most infectious compartment (the first of equal ones).
std::vector<uint64_t> strongest_inducers(const std::vector<double>& table, uint64_t comp_num,
                                         uint64_t layer_num, uint64_t status_begin) {
  std::vector<uint64_t> inducer(layer_num, status_begin);
  for (uint64_t k = 0; k < layer_num; ++k)
    for (uint64_t c = 1; c < comp_num; ++c)
      if (table[k * comp_num + c] > table[k * comp_num + inducer[k] - status_begin])
        inducer[k] = status_begin + c;
  return inducer;
}

}  // namespace

void read_model_parameters(FILE* config, Graph& graph, TransParam& trans, NodeStatus& status, SimParam& sim) {
  const int64_t layers = count_section_lines(config, "[DATA_FILE]");
  if (layers <= 0) fatal("wrong [DATA_FILE] config\n");
  const uint64_t layer_num = static_cast<uint64_t>(layers);
  graph.layer_num = layer_num;
  trans.layer_num = layer_num;

  // An absent matrix counts as none: the run then ends where the matrix is
  // read, as for a matrix section without data lines.
  const int64_t comps = count_section_lines(config, "[NODAL_TRAN_MATRIX]");
  const uint64_t comp_num = comps > 0 ? static_cast<uint64_t>(comps) : 0;
  trans.comp_num = comp_num;
  status.comp_num = comp_num;
  console_printf("[compartment number]\t[%zu]\n", static_cast<size_t>(comp_num));
  console_printf("[layer number]\t\t[%zu]\n", static_cast<size_t>(layer_num));

  const int64_t begin = read_integer_item(config, "[STATUS_BEGIN]");
  if (begin < 0)
    fatal("error: section[STATUS_BEGIN] value[%lld] must not be negative\n", static_cast<long long>(begin));
  check_rate_table_size(comp_num, static_cast<uint64_t>(begin));
  status.status_begin = static_cast<uint64_t>(begin);
  trans.status_begin = static_cast<uint64_t>(begin);

  graph.directed = read_integer_item(config, "[DIRECTED]") > 0 ? 1 : 0;
  sim.out_file = read_string_item(config, "[OUT_FILE]");
  // Optional and quiet, as the seed.
  if (has_section(config, "[ROUNDS_FILE]")) sim.rounds_file = read_string_item(config, "[ROUNDS_FILE]");
  if (has_section(config, "[FLOW_FILE]")) sim.flow_file = read_string_item(config, "[FLOW_FILE]");
  if (has_section(config, "[ROUND_FLOWS_FILE]"))
    sim.round_flows_file = read_string_item(config, "[ROUND_FLOWS_FILE]");
  if (has_section(config, "[SUMMARY_FILE]")) sim.summary_file = read_string_item(config, "[SUMMARY_FILE]");
  sim.max_time = read_max_time(config);
  sim.max_events = read_count_item(config, "[MAX_EVENTS]");
  sim.sim_rounds = read_count_item(config, "[SIM_ROUNDS]");
  sim.interval_num = read_count_item(config, "[INTERVAL_NUM]");
  // Several rounds are averaged over intervals of [MAX_TIME] / [INTERVAL_NUM].
  if (std::isinf(sim.max_time) && sim.sim_rounds > 1)
    fatal(
        "error: section[MAX_TIME] value[%g] must be finite with [SIM_ROUNDS][%zu]: the averaged table needs "
        "intervals of finite length\n",
        sim.max_time, static_cast<size_t>(sim.sim_rounds));

  sim.show_inducer = 0;
  if (count_section_lines(config, "[SHOW_INDUCER]") > 0) {
    const std::string show = read_string_item(config, "[SHOW_INDUCER]");
    sim.show_inducer = show == "0" ? 0 : show == "infector" ? SHOW_INFECTOR : 1;
  }

  // The seed is optional and quiet: an absent [RANDOM_SEED] leaves no line.
  if (has_section(config, "[RANDOM_SEED]")) {
    sim.random_seed = read_unsigned_item(config, "[RANDOM_SEED]");
    sim.seed_configured = true;
  } else {
    sim.random_seed = rng_entropy_seed();
    sim.seed_configured = false;
  }

  // [INFECTIOUSNESS] says for every compartment what [INDUCER_LIST] says
  // for one; with it the list may be left out.
  trans.infectiousness = read_infectiousness(config, comp_num, layer_num);
  const bool graded = !trans.infectiousness.empty();
  const bool listed = has_section(config, "[INDUCER_LIST]");
  if (!graded || listed)
    trans.inducer = read_inducer_list(config, layer_num);
  else
    trans.inducer = strongest_inducers(trans.infectiousness, comp_num, layer_num, trans.status_begin);
  trans.nodal = read_nodal_matrix(config, comp_num, trans.status_begin);
  trans.edged = read_edged_matrices(config, comp_num, layer_num, trans.status_begin);
  if (graded) {
    print_infectiousness(trans.infectiousness, comp_num, layer_num);
    if (listed) console_printf("note: [INFECTIOUSNESS] is given, so [INDUCER_LIST] is not used\n");
  }
  // A sojourn's law needs the nodal row that splits its end.
  trans.duration = read_durations(config, trans);
  print_durations(trans.duration, trans.status_begin);
  sim.schedule = read_schedule(config, trans, layer_num);
  print_schedule(sim.schedule, sim.max_time);
}
