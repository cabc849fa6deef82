// The simulation engine: next-reaction method over the loaded model.
#pragma once

#include "model.h"

// Runs every simulation round and writes the result file. Returns 0, or -1
// when the result file cannot be written or an event falls outside the
// interval table.
int run_simulation(Graph& graph, TransParam& trans, NodeStatus& status, SimParam& sim);
