// The process's side of the engine's console, for the package: R's process
// keeps its standard output and its life. Every call of the package gives
// the engine's thread a console sink, so nothing reaches the writes here;
// and a fatal error ends the call, never R, through the ending of
// engine_r.cpp, which throws before the exit here is reached.
#include <cstdarg>

#include "console.h"
#include "run_job.h"

void console_stdout_vprintf(const char*, va_list) {}

void console_stdout_puts(const char*) {}

void console_stdout_write(const char*, size_t) {}

void console_stdout_flush() {}

void process_exit(int) { throw dazov_r::FatalExit{}; }
