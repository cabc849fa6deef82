// Micro-benchmarks of the innermost operations of the event loop: the heap
// update after a time change, the choice of a target compartment, and the
// writing of one event line.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>

#include "nrm.h"
#include "nrm_heap.h"
#include "nrm_internal.h"

namespace {

// The updates the event loop makes, on the engine's reaction list of n
// nodes from 1 (the ids of most networks start there, and the layout is
// aligned for that first node) with exponential next times, as a round
// starts: the root fires and gets a later time with the deep descent, then a
// neighbour's time is rescaled up or down and moves in its one direction.
void BM_ReactionUpdate(benchmark::State& state) {
  Rng rng;
  rng_seed(rng, 1, RNG_STREAM_SIMULATION);
  const uint32_t b = 1, end = b + static_cast<uint32_t>(state.range(0));
  ReactionList list;
  reaction_list_init(list, b, end);
  Array<NodeRecord> records = alloc_zeroed<NodeRecord>(end);
  for (uint32_t v = b; v < end; ++v) list.items[v] = {-std::log(rng_uniform_open(rng)), v};
  reaction_list_build(list, records.get());
  for (auto _ : state) {
    const double now = list.items[b].time;
    list.items[b].time = now - std::log(rng_uniform_open(rng));
    reaction_update<true>(list, records.get(), b);
    const uint32_t v = b + static_cast<uint32_t>(rng_below(rng, end - b));
    const uint32_t p = records[v].pos;
    const double old = list.items[p].time;
    const double next = now + (old - now) * (0.5 + rng_uniform(rng));
    list.items[p].time = next;
    if (next < old)
      heap_sift_up(list.items, b, p, records.get());
    else
      heap_sift_down(list.items, b, end, p, records.get());
    benchmark::DoNotOptimize(list.items[b]);
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_ReactionUpdate)->Arg(100000)->Arg(1000000);

// A model of `comps` compartments and `layers` layers with every rate set.
struct Model {
  Graph graph;
  TransParam trans;
  NodeStatus status;
  MatrixF64 inducer_weight;
};

Model make_model(uint64_t comps, uint64_t layers) {
  Model m;
  m.graph.layer_num = layers;
  m.graph.node_begin = 0;
  m.graph.node_end = 1;
  m.trans.comp_num = comps;
  m.trans.layer_num = layers;
  m.trans.status_begin = 0;
  auto matrix = [comps](double scale) {
    RateMatrix rows;
    rows.init(0, comps);
    for (uint64_t r = 0; r < comps; ++r) {
      rows.alloc_row(r);
      rows[r][comps] = 0;
      for (uint64_t c = 0; c < comps; ++c) {
        rows[r][c] = scale * static_cast<double>(1 + (r + c) % 3);
        rows[r][comps] += rows[r][c];
      }
    }
    return rows;
  };
  m.trans.nodal = matrix(0.1);
  for (uint64_t k = 0; k < layers; ++k) m.trans.edged.push_back(matrix(0.2));
  m.trans.inducer.assign(layers, 1);
  m.status.comp_num = comps;
  m.status.status_begin = 0;
  m.status.node_begin = 0;
  m.status.node_end = 1;
  m.status.status = alloc_zeroed<uint64_t>(1);
  m.status.population = alloc_zeroed<uint32_t>(comps);
  m.inducer_weight = alloc_matrix_f64(layers, 1);
  for (uint64_t k = 0; k < layers; ++k) m.inducer_weight[k][0] = 3.0;
  return m;
}

void BM_ChooseTransition(benchmark::State& state) {
  Model m = make_model(static_cast<uint64_t>(state.range(0)), static_cast<uint64_t>(state.range(1)));
  ChoiceScratch scratch;
  init_choice_scratch(scratch, m.trans);
  Rng rng;
  rng_seed(rng, 2, RNG_STREAM_SIMULATION);
  Event event;
  for (auto _ : state) {
    choose_transition(m.inducer_weight, m.graph, m.trans, m.status, event, scratch, rng);
    benchmark::DoNotOptimize(event.to);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChooseTransition)->Args({2, 1})->Args({3, 1})->Args({4, 2});

// One event line of an SIR model into the buffered writer (to /dev/null).
void BM_WriteEventLine(benchmark::State& state) {
  Model m = make_model(3, 1);
  m.status.population[0] = 95123;
  m.status.population[1] = 3021;
  m.status.population[2] = 1856;
  ResultWriter out;
  if (!writer_open(out, "/dev/null")) {
    state.SkipWithError("cannot open /dev/null");
    return;
  }
  Event event{48213, 0, 1};
  double t = 0;
  for (auto _ : state) {
    t += 1.3e-5;
    write_event_line(out, t, 61234.5 + t, event, m.status);
    writer_put_char(out, '\n');
  }
  writer_close(out);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteEventLine);

}  // namespace

BENCHMARK_MAIN();
