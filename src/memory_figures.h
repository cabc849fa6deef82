// The memory figures the program fits its allocations and its workers into:
// what the system still lets this process have, and the two environment
// variables that stand in for it.
//
// What is available is the smallest of
//   - MemAvailable of /proc/meminfo: the memory new allocations can have
//     without swapping, the page cache the kernel would drop included;
//   - for every memory control group on the path from the process's own
//     (/proc/self/cgroup) up to the root of its hierarchy (mounted where
//     /proc/self/mountinfo says), that has a limit: the limit less what
//     the group holds, its file cache excepted. A group's limit covers
//     every process in it and below it (other jobs of the container, the
//     shell), so what they hold is no room for this one; the file cache
//     counts as room because the kernel reclaims it before it kills a
//     process of the group, as MemAvailable counts it. Both the v2
//     hierarchy (memory.max, memory.current, memory.stat) and the v1
//     memory controller (memory.limit_in_bytes, memory.usage_in_bytes,
//     memory.stat) are read: a machine may mount both.
// Files that are missing or say "max" set no bound; where none says
// anything the figure is unknown (NO_MEMORY_FIGURE).
#pragma once

#include <cstdint>
#include <limits>
#include <string>

constexpr uint64_t NO_MEMORY_FIGURE = std::numeric_limits<uint64_t>::max();

// The readers put `root` before every path they open: "" for the system's
// own files, a folder that holds a copy of the tree in tests.
uint64_t meminfo_available(const std::string& root);
uint64_t cgroup_room(const std::string& root);
// The smaller of the two, or NO_MEMORY_FIGURE.
uint64_t available_memory(const std::string& root);

// The memory this process can hold in all: what it holds now (`in_use`)
// and what is available beside it, never more than the machine's
// `physical` memory, which stands in where nothing is known.
uint64_t memory_within_reach(const std::string& root, uint64_t in_use, uint64_t physical);

// A number of bytes as the environment variables take it: decimal digits
// only, nothing before or after them (no sign, space or exponent), at least
// 1 and at most 2^64 - 1.
enum class ByteCount { OK, NOT_POSITIVE, TOO_LARGE };
ByteCount parse_byte_count(const char* text, uint64_t* bytes);

// The environment variable `name` as a number of bytes, or 0 when it is not
// set. Any other value ends the run with exit status -1 and a message that
// names the variable and echoes the value.
uint64_t environment_bytes(const char* name);

// Refuses, before the run reads anything, a bad value of either variable
// (DAZOV_MEMORY_LIMIT, DAZOV_PHYSICAL_MEMORY), whether or not the run would
// come to use it.
void check_memory_environment();
