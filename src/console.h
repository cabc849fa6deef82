// Console output: the levelled log, the duration and count formatters, the
// clock and the fatal-error exit (the dumps of the model records are in
// console_dump.h).
// Every message of the program goes through console_printf to the calling
// thread's console sink, standard output unless a caller set another.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#define DAZOV_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

// Where a thread's console text goes. The program leaves every thread on
// standard output; a host that embeds the engine (the Python module, a test,
// a rank whose lines are shown only on failure) gives the thread that drives
// a call a sink of its own, so that nothing touches the process's file
// descriptors and other threads' output is left alone. A sink is written by
// one thread at a time: the engine's worker threads that print take the
// sink of the thread that started them.
class ConsoleSink {
 public:
  virtual ~ConsoleSink() = default;
  virtual void write(const char* text, size_t size) = 0;
  virtual void flush() {}
};

// This thread's sink; null: standard output.
ConsoleSink* console_sink();

// Sets this thread's sink for the life of the object (null: standard
// output), and restores the one before.
class ConsoleScope {
 public:
  explicit ConsoleScope(ConsoleSink* sink);
  ~ConsoleScope();
  ConsoleScope(const ConsoleScope&) = delete;
  ConsoleScope& operator=(const ConsoleScope&) = delete;

 private:
  ConsoleSink* saved_;
};

// The process's side of the console (console_process.cpp): standard output,
// where a thread without a sink writes, and the end of the process. A host
// that may touch neither (the R package, whose every call has a sink and
// whose errors end no process) builds its own definitions instead.
void console_stdout_vprintf(const char* format, va_list args);
void console_stdout_puts(const char* text);
void console_stdout_write(const char* text, size_t size);
void console_stdout_flush();
[[noreturn]] void process_exit(int status);

// printf, vprintf, fputs, fwrite and fflush of the console: on standard output they
// are exactly those calls.
void console_printf(const char* format, ...) DAZOV_PRINTF(1, 2);
void console_vprintf(const char* format, va_list args);
void console_puts(const char* text);
// fwrite of SIZE bytes of the console.
void console_write(const char* text, size_t size);
void console_flush();

// 0: no levelled messages; 1: trace; 2: trace, debug and the dumps.
extern int log_level;

enum LogKind { LOG_TRACE = 1, LOG_DEBUG = 2 };

// Prints "[TRACE][module][line]" or "[DEBUG][module][line]" followed by the
// formatted message when `kind` does not exceed log_level.
void log_message(int kind, const char* module, int line, const char* format, ...) DAZOV_PRINTF(4, 5);

#define TRACE(module, ...) log_message(LOG_TRACE, module, __LINE__, __VA_ARGS__)
#define DEBUG(module, ...) log_message(LOG_DEBUG, module, __LINE__, __VA_ARGS__)

// Seconds as "d d:h h:m m:s.cc s" (leading zero units left out, hundredths
// truncated), between prefix and suffix.
void print_duration(const char* prefix, double seconds, const char* suffix);

// An integer with thousands separators, between prefix and suffix.
void print_grouped(const char* prefix, int64_t value, const char* suffix);

// The monotonic high-resolution clock, in seconds.
double clock_seconds();

// Prints the message on the console and ends the process with status -1.
// Nothing is released: the operating system reclaims it.
[[noreturn]] void fatal(const char* format, ...) DAZOV_PRINTF(1, 2);

// Ends the process with status -1 after flushing the console, for the
// places whose message has already been printed. The fatal note, when one
// is set, comes first.
[[noreturn]] void fatal_exit();

// What fatal_exit prints below a failure's own message, set by the module
// whose failures need more than their message (the figures of an allocation
// refused for lack of physical memory: memory_allows), so that the log knows
// none of its records. Null: nothing.
using FatalNote = void (*)();
void set_fatal_note(FatalNote note);

// What a fatal error does once its message is out. The program never sets
// one; a test or fuzzing harness that must outlive the deliberate fatal exits
// installs an ending that throws, and catches it around the stage it drives.
// An ending that returns is followed by the exit; null restores the plain
// exit.
using FatalEnding = void (*)();
void set_fatal_ending(FatalEnding ending);
