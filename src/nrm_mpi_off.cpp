// The build without MPI: always one rank.
#include "nrm_mpi.h"

bool ranks_start(int, char**) { return true; }
int ranks_end(int status) { return status; }
uint32_t ranks_rank() { return 0; }
uint32_t ranks_size() { return 1; }
uint32_t ranks_on_machine() { return 1; }
void ranks_stage_done() {}
uint64_t ranks_seed(uint64_t own_seed) { return own_seed; }
void ranks_keep_digest(const Graph&, const TransParam&, const NodeStatus&, const SimParam&) {}
bool ranks_release(const SimParam&, bool) { return true; }
// One rank runs every round: nothing is ever sent or received.
void ranks_receive_round(uint64_t, RoundEnd&, std::string&, void (*)(void*), void*) {}
bool ranks_send_round(uint64_t, const RoundEnd&, const std::string&, void (*)(void*), void*) { return true; }
void ranks_sum_table(IntervalTable&) {}
