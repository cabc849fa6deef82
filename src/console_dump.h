// The graph summary and the debug dumps of the model records, on the
// console.
#pragma once

#include "console.h"
#include "model.h"

// The graph summary, printed on every run once the edge arrays exist.
void print_graph_summary(const Graph& graph);

// The debug dumps, printed at the start of the simulation.
void dump_trans_param(const TransParam& trans);
void dump_edges(const Graph& graph);
void dump_status(const NodeStatus& status);
