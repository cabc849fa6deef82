// Reading the configuration file, the initial status file and the edge
// files' headers: the section primitives, the item readers, the status
// parser and the network scan.
//
// Section syntax: a header line holds nothing but the section name in
// brackets; its body runs up to the next line that begins with "[" or the
// end of the file. Lines beginning with "#" are comments; blank lines are
// never returned. The primitives print their own messages and report failure
// by a negative result; they end the process only at a NUL byte or a read
// error, which no reader could go past. The item readers end the process on
// bad input.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "model.h"
#include "nrm_output_file.h"
#include "rng.h"

// A line holds at most 16382 characters; buffers hold 16383 and the zero.
constexpr size_t LINE_BUFFER_SIZE = 16384;
constexpr size_t LINE_KEEP_CHARS = LINE_BUFFER_SIZE - 1;

// An open input file that closes itself when it goes out of scope, so that a
// fatal error ended by unwinding (under a harness) leaves no handle behind.
// While it is open its name is known to the readers, which name the file in
// the messages of a NUL byte or a read error.
struct FileCloser {
  void operator()(FILE* file) const;
};
using InputFile = std::unique_ptr<FILE, FileCloser>;

// Takes ownership of `file` and records `name` as its name.
InputFile adopt_input(FILE* file, std::string name);

// The name recorded for an open input, or "?" for a file opened otherwise.
const char* input_name(const FILE* file);

// Opens a configuration, edge or status file, standing after its byte-order
// mark, if any. Each is read more than once, so it must be a regular file:
// a pipe or a device (which could also never end) is refused, and so is a
// directory, without a byte read. On failure prints the message made of
// `format` and the arguments, then "reason: " with the system's reason on a
// line of its own, and ends the process.
InputFile open_input_or_exit(const char* path, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Goes back to the start of the file, past a UTF-8 byte-order mark, which
// editors on some systems put before the first line.
void rewind_input(FILE* file);

// What read_char does with a byte that is not a plain character: `c` is 0
// or EOF.
int check_special_char(FILE* file, int c);

// The next byte as getc gives it. A NUL byte, which no text of these files
// holds, and a read error end the process with a message naming the file
// and the line; EOF is therefore the true end of the file.
inline int read_char(FILE* file) {
  const int c = getc(file);
  return c > 0 ? c : check_special_char(file, c);
}

// Line of the file, counting from 1, at which its current position stands;
// 0 for a file that cannot tell its position. The position is kept.
uint64_t current_line(FILE* file);

// "error: file[...] line[...] holds a NUL byte", and the process ends.
[[noreturn]] void fatal_nul_byte(const FILE* file, uint64_t line);

// "error: read of file[...] failed" and the reason for `error` (an errno
// value), and the process ends.
[[noreturn]] void fatal_read_error(const FILE* file, int error);

// --- Section primitives ----------------------------------------------------

// Next non-blank line, trimmed, into `buffer` (LINE_BUFFER_SIZE bytes).
// Returns its length (at least 1), 0 at the end of the file, or -1 for an
// over-long line (its first 16383 characters are kept).
int read_line(FILE* file, char* buffer);

// Number of fields of a line.
uint64_t count_fields(const char* text);

// Positions the file after the first header line equal to `name`.
// Returns 0, or -1 after printing "missing section".
int seek_section(FILE* file, const char* name);

// Whether the file holds the section's header line. Prints nothing, not even
// for over-long lines: the presence test of an optional section that leaves
// no trace when the section is absent.
bool has_section(FILE* file, const char* name);

// Number of data lines of the section, or -1 when it is absent.
int64_t count_section_lines(FILE* file, const char* name);

// 0 when the section has `lines` data lines (0: not tested) of `fields`
// fields each (0: not tested); -1 after printing what differs.
int check_section_shape(FILE* file, const char* name, uint64_t lines, uint64_t fields);

// Number of comment lines at the head of the file; the file then stands at
// the first line after them.
int64_t skip_comment_lines(FILE* file);

// Number of fields on the first non-blank line from the current position;
// the file then stands after that line.
int64_t count_columns(FILE* file);

// Converts values at *cursor with a scanf format, then moves the cursor past
// one field (and the white space after it) per value converted. Returns the
// count of conversions as sscanf does.
int scan_next(const char** cursor, const char* format, ...) __attribute__((format(scanf, 2, 3)));

// --- Item readers (each ends the process on failure) -----------------------

// The section's first data line, trimmed.
std::string read_string_item(FILE* file, const char* section);

// A section holding one signed 64-bit integer, echoed "%s\t\t[%lld]\n".
int64_t read_integer_item(FILE* file, const char* section);

// A section holding one unsigned 64-bit integer (no sign), echoed
// "%s\t\t[%llu]\n".
uint64_t read_unsigned_item(FILE* file, const char* section);

// A section holding a count: any unsigned 64-bit integer, echoed
// "%s\t\t[%llu]\n". A negative value is echoed as read_integer_item echoes
// it and refused, as not a count.
uint64_t read_count_item(FILE* file, const char* section);

// Ends the process when rows of status_begin + comp_num + 1 doubles, or the
// per-compartment tables, cannot even be sized in 64 bits.
void check_rate_table_size(uint64_t comp_num, uint64_t status_begin);

// [MAX_TIME], echoed.
double read_max_time(FILE* file);

// [INDUCER_LIST]: one line of `layer_num` compartment ids, echoed.
std::vector<uint64_t> read_inducer_list(FILE* file, uint64_t layer_num);

// [NODAL_TRAN_MATRIX]: rows and columns addressed by compartment id from
// `status_begin`, each row's total in column status_begin + comp_num; echoed.
RateMatrix read_nodal_matrix(FILE* file, uint64_t comp_num, uint64_t status_begin);

// [EDGED_TRAN_MATRIX]: one matrix like the nodal one per layer; echoed.
std::vector<RateMatrix> read_edged_matrices(FILE* file, uint64_t comp_num, uint64_t layer_num,
                                            uint64_t status_begin);

// [INFECTIOUSNESS] (para_factors.cpp): one line per layer of `comp_num`
// finite, non-negative weights, as TransParam::infectiousness holds them;
// empty when the section is absent (looked up quietly). Not echoed.
std::vector<double> read_infectiousness(FILE* file, uint64_t comp_num, uint64_t layer_num);

// The echo of [INFECTIOUSNESS], one line per layer, in the form of the rate
// matrices.
void print_infectiousness(const std::vector<double>& table, uint64_t comp_num, uint64_t layer_num);

// [NODE_FILE] (para_factors.cpp): when the section is there, echoes it and
// reads the file it names into trans.susceptibility and trans.infectivity
// (node_end entries, 1 for a node not listed); nothing when it is absent.
// The node range must be known.
void read_node_factors(FILE* config, const Graph& graph, TransParam& trans);

// [DURATION] (para_durations.cpp): the law of every compartment (comp_num
// entries, exponential for those without a line), or none when the section
// is absent or gives only exponential ones (looked up quietly). A compartment
// with another law needs a nodal row of `trans` without negative entries and
// with a positive total; a refused line ends the process.
std::vector<Duration> read_durations(FILE* file, const TransParam& trans);

// The law of fields[first ..]: DISTRIBUTION PARAMETERS; the reason it is
// refused, or an empty string (the [DURATION] line and the schedule's
// duration action).
std::string parse_duration_fields(const std::vector<std::string>& fields, size_t first, Duration* d);

// Why compartment c's nodal row cannot split the end of a sojourn, or empty.
std::string duration_row_problem(const TransParam& trans, uint64_t c);

// The echo of [DURATION]: one line per compartment with a law.
void print_durations(const std::vector<Duration>& durations, uint64_t status_begin);

// [SCHEDULE] (para_schedule.cpp): the actions in file order, checked
// against the model's compartments and layers; none when the section is
// absent (looked up quietly). A refused line ends the process.
std::vector<ScheduleAction> read_schedule(FILE* file, const TransParam& trans, uint64_t layer_num);

// Why the action cannot run on the model (a negative or non-finite time,
// rate, factor, weight, susceptibility or infectivity, a compartment or
// layer out of range, a move within one compartment), or an empty string
// when it can (the node of a node action is schedule_node_problem's): the reasons the reader gives
// for a line, for actions made without a configuration.
std::string schedule_action_problem(const ScheduleAction& action, const TransParam& trans, uint64_t layer_num);

// The same over a whole schedule, times out of order included; the index of
// the first refused action goes to *at.
std::string schedule_problem(const std::vector<ScheduleAction>& actions, const TransParam& trans,
                             uint64_t layer_num, size_t* at);

// Why a node action names no node of the network (ids in [node_begin,
// node_end)), or an empty string; other actions have none.
std::string schedule_node_problem(const ScheduleAction& action, uint32_t node_begin, uint32_t node_end);

// Ends the process, naming the line, at the first node action whose node
// the network does not have: the node range is known only once the edge
// files are scanned, after the section is read.
void check_schedule_nodes(const std::vector<ScheduleAction>& actions, const Graph& graph);

// The echo of the actions, one line each; nothing for none.
void print_schedule(const std::vector<ScheduleAction>& actions, double max_time);

// --- Initial status ---------------------------------------------------------

// Fills status.status and status.population from an open status file in
// any of its three forms. `rng` serves the random placement of the counts
// form. Returns the file's number of non-blank lines, or -1 when the
// one-id-per-node form runs out of values.
int64_t parse_status(FILE* file, const Graph& graph, NodeStatus& status, Rng& rng);

// The placement of that form: counts[k] nodes, drawn from `rng`, go to
// compartment status_begin + k and the rest to the largest count's
// compartment. The counts sum to the node number; status.status and
// status.population are allocated.
void place_counts(const Graph& graph, NodeStatus& status, const std::vector<uint64_t>& counts, Rng& rng);

// --- Network scan -----------------------------------------------------------

// Derives the node range, the weighted flag and the per-layer edge counts
// by reading every edge file once; `config` stands at the first data line of
// [DATA_FILE]. Returns 0, or -1 after a column-count message.
int scan_network(FILE* config, Graph& graph);
