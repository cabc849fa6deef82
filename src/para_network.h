// Pieces shared by the network description, the network scan and the edge
// loader: the line reader that passes over comment lines, and the node id
// limits with their messages.
#pragma once

#include <cstdint>
#include <cstdio>

// Node ids are unsigned 32-bit; the largest id must also leave room for the
// end of the node range (largest + 1) in 32 bits.
constexpr int64_t MAX_NODE_ID = 4294967295;

// Reads lines while they begin with "#"; the first other line (or a line
// over the length limit, or the end of the file) ends the loop and is left
// in `buffer` (LINE_BUFFER_SIZE bytes; empty at the end of the file).
// Returns read_line's result for that line.
int read_data_line(FILE* file, char* buffer);

// "[ id ] exceed max [ 4,294,967,295 ], exit." and the process ends.
// `written`, the id as the file gives it, is shown when known; without it,
// an id of INT64_MAX, which is how the readers hold any id beyond 64 bits,
// is shown as "9,223,372,036,854,775,807 or more", never as a value it is
// not.
[[noreturn]] void fatal_id_limit(int64_t id, const char* written = nullptr);

// Ends the process when `largest` + 1, the end of the node range, does not
// fit 32 bits.
void check_range_end(int64_t largest);
