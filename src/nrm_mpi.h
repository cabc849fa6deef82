// The processes a run is spread over: one, or the ranks of an MPI job.
//
// A program built without MPI, or started without an MPI launcher (mpirun,
// srun), is one rank and every call below is a no-op. Under a launcher every
// rank reads the same inputs and runs every K-th round (round r on rank
// (r - 1) mod K); rank 0 alone prints and writes files. The ranks other than
// 0 start reading once rank 0 has read and checked everything, so that an
// input every rank refuses is reported once, by rank 0; their console goes
// to a buffer that is shown, each line prefixed by the rank, only when the
// rank fails. Before any round runs, every rank that read the inputs meets
// the others and compares with rank 0's a digest of each item that decides
// the numbers (nrm_mpi_digest.h); when one differs, every rank ends with
// status -1. Every wait polls for an interrupt, and a failure on any rank
// ends the whole job, so that no rank waits forever.
#pragma once

#include <cstdint>
#include <string>

#include "nrm.h"
#include "nrm_engine.h"

// Before anything is read: joins the job when started by a launcher. On a
// rank other than 0 it waits for rank 0 to have read the inputs; false when
// that rank has nothing to do (a run of one round, a failure on rank 0).
bool ranks_start(int argc, char** argv);

// After the run: the process's exit status. Ends the job at once when rank 0
// failed, so that the ranks waiting for it stop too.
int ranks_end(int status);

uint32_t ranks_rank();
uint32_t ranks_size();
// The ranks of the job on this machine, which share its hardware threads.
uint32_t ranks_on_machine();

// A stage of the loading went through: the console kept for a failure
// message starts again (ranks other than 0).
void ranks_stage_done();

// The run seed every rank uses: rank 0's.
uint64_t ranks_seed(uint64_t own_seed);

// Once every input is loaded, before the engine groups the edges: keeps the
// digest of the run this rank read, for ranks_release (a job of several
// ranks only).
void ranks_keep_digest(const Graph& graph, const TransParam& trans, const NodeStatus& status,
                       const SimParam& sim);

// Rank 0, once the inputs are read and checked and the files opened: lets
// the other ranks read them too (with its seed, sim.random_seed), and run
// rounds when `rounds` is true. Then
// every rank that read them compares its digest with rank 0's. False, on
// every rank, when any differs: rank 0 has named the ranks and the first
// item that differs, and the run ends with -1 (ranks_end then ends each
// rank normally).
bool ranks_release(const SimParam& sim, bool rounds);

// Rank 0: waits for round r's end and its rounds file lines from the rank
// that ran it, calling `idle(context)` about every millisecond meanwhile. A
// signal ends the wait with a STOPPED round.
void ranks_receive_round(uint64_t r, RoundEnd& end, std::string& lines, void (*idle)(void*), void* context);

// Other ranks: hands round r's end and lines to rank 0, which takes them in
// the round's turn; the same idle calls meanwhile. False when a signal
// ended the wait.
bool ranks_send_round(uint64_t r, const RoundEnd& end, const std::string& lines, void (*idle)(void*),
                      void* context);

// Adds every rank's table into rank 0's (integer sums, exact).
void ranks_sum_table(IntervalTable& table);
