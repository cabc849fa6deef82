// The program's entry point and run sequence, and the stages that fill the
// model records before the simulation.
#pragma once

#include <cstdio>

#include "model.h"

// Runs one batch job from a command line; returns the exit status.
int dazov_main(int argc, char** argv);

// Each stage below returns only on success; on bad input it prints its
// message and ends the process with status -1.

// Layers, compartments, rates, inducers, run limits and the result path.
void read_model_parameters(FILE* config, Graph& graph, TransParam& trans, NodeStatus& status, SimParam& sim);

// Node range, weighted flag and per-layer edge counts, from [NETWORK_INFO]
// or by scanning the edge files.
void read_network_info(FILE* config, Graph& graph);

// One edge array per layer, sized for the reverse copies of an undirected
// network; prints the graph summary.
void init_graph(Graph& graph);

// Every node's initial compartment and the initial population. `seed` is the
// run seed; the random placement takes its own stream of it. Returns the
// file's number of non-blank lines, which tells its form (parse_status).
int64_t read_status_file(FILE* config, const Graph& graph, NodeStatus& status, uint64_t seed);

// Reads every layer's edge file into its array.
void load_edges(FILE* config, Graph& graph);
