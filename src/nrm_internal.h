// Single steps of the engine that the unit tests and the micro-benchmark
// drive on their own; the event loop reaches them through the functions of
// nrm.h.
#pragma once

#include <cstdint>

#include "model.h"
#include "nrm.h"
#include "rng.h"

// choose_transition_weights for node event.node, its compartment and its
// weights read from the model records and the per-layer weight rows.
int choose_transition(const MatrixF64& inducer_weight, const Graph& graph, const TransParam& trans,
                      const NodeStatus& status, Event& event, ChoiceScratch& scratch, Rng& rng);

// Index i in [0, n) of the first prefix sum above u times the total, for a
// given u in [0, 1); `prefix` has n + 1 entries. The choice draws u itself,
// also when n is 1.
uint64_t sample_cumulative_at(const double* weights, uint64_t n, double* prefix, double u);
