/*
 * Sends text to the calling thread's sink, or to standard output when the thread has none. The
 * log, the formatters and the fatal errors all print through the same few console calls, which
 * read one thread-local pointer that ConsoleScope swaps and restores. The log level, the fatal
 * note and the fatal ending are instead plain globals shared by all threads, without a lock.
 */
#include "console.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Each new thread starts with null, so a sink is not inherited: a thread needs a ConsoleScope of
// its own.
thread_local ConsoleSink* thread_sink = nullptr;

}  // namespace

ConsoleSink* console_sink() { return thread_sink; }

// The old sink is saved before the body replaces it, so scopes nest; they must end in reverse
// order, on the thread that made them.
ConsoleScope::ConsoleScope(ConsoleSink* sink) : saved_(thread_sink) { thread_sink = sink; }

ConsoleScope::~ConsoleScope() { thread_sink = saved_; }

void console_vprintf(const char* format, va_list args) {
  ConsoleSink* sink = thread_sink;
  if (sink == nullptr) {
    console_stdout_vprintf(format, args);
    return;
  }
  char small[512];
  va_list again;
  // The first vsnprintf uses up `args`, so the copy for a second pass must be taken before it.
  va_copy(again, args);
  const int n = vsnprintf(small, sizeof small, format, args);
  if (n < 0) {
    va_end(again);
    return;
  }
  // `n` leaves out the terminator: 511 characters fit in `small`, 512 take the second pass.
  if (static_cast<size_t>(n) < sizeof small) {
    sink->write(small, static_cast<size_t>(n));
  } else {
    std::string text(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(text.data(), text.size(), format, again);
    sink->write(text.data(), static_cast<size_t>(n));
  }
  va_end(again);
}

void console_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  console_vprintf(format, args);
  va_end(args);
}

void console_puts(const char* text) {
  if (thread_sink == nullptr)
    console_stdout_puts(text);
  else
    thread_sink->write(text, strlen(text));
}

void console_write(const char* text, size_t size) {
  if (thread_sink == nullptr)
    console_stdout_write(text, size);
  else
    thread_sink->write(text, size);
}

void console_flush() {
  if (thread_sink == nullptr)
    console_stdout_flush();
  else
    thread_sink->flush();
}

int log_level = 0;

void log_message(int kind, const char* module, int line, const char* format, ...) {
  if (kind > log_level) return;
  if (kind == LOG_TRACE)
    console_printf("[TRACE][%s][%d]", module, line);
  else if (kind == LOG_DEBUG)
    console_printf("[DEBUG][%s][%d]", module, line);
  va_list args;
  va_start(args, format);
  console_vprintf(format, args);
  va_end(args);
}

void print_duration(const char* prefix, double x, const char* suffix) {
  console_puts(prefix);
  // Whole seconds and truncated hundredths. The split is made on the
  // magnitude in 64 bits, so that durations of 2^31 s or more, negative ones
  // and non-finite ones print without undefined behaviour; every duration
  // below 2^31 s prints exactly as a 32-bit split would.
  const char* sign = "";
  if (x < 0) {
    sign = "-";
    x = -x;
  }
  // The negated test also catches NaN, which becomes 0; the cap keeps x * 100 within 64 bits.
  if (!(x < 9.0e15)) x = std::isnan(x) ? 0.0 : 9.0e15;
  int64_t s = static_cast<int64_t>(x);
  // For 3725.5, s is 3725 and cs 50, printed as "1 h:2 m:5.50 s". Rounding in the product can
  // leave 0..99, hence the clamps.
  int64_t cs = static_cast<int64_t>(x * 100 - static_cast<double>(s) * 100);
  if (cs < 0) cs = 0;
  if (cs > 99) cs = 99;
  int64_t m = s / 60, h = m / 60, d = h / 24;
  int64_t hours = h - 24 * d, minutes = m - 60 * h, seconds = s - 60 * m;
  long long D = d, H = hours, M = minutes, S = seconds, C = cs;
  if (d > 0)
    console_printf("%s%lld d:%lld h:%lld m:%lld.%02lld s%s", sign, D, H, M, S, C, suffix);
  else if (hours > 0)
    console_printf("%s%lld h:%lld m:%lld.%02lld s%s", sign, H, M, S, C, suffix);
  else if (minutes > 0)
    console_printf("%s%lld m:%lld.%02lld s%s", sign, M, S, C, suffix);
  else
    console_printf("%s%lld.%02lld s%s", sign, S, C, suffix);
}

void print_grouped(const char* prefix, int64_t value, const char* suffix) {
  // The magnitude is taken in unsigned arithmetic, so the most negative
  // value prints correctly.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  char digits[32];
  int n = 0;
  // Digits are stored lowest first; the do-while gives zero its one digit.
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude > 0);
  char text[40];
  int len = 0;
  if (value < 0) text[len++] = '-';
  for (int i = n - 1; i >= 0; --i) {
    text[len++] = digits[i];
    // `i` counts the digits still to come: 1234567 gets commas at i = 6 and 3, giving 1,234,567.
    if (i > 0 && i % 3 == 0) text[len++] = ',';
  }
  text[len] = '\0';
  console_printf("%s%s%s", prefix, text, suffix);
}

double clock_seconds() {
  using clock = std::chrono::steady_clock;
  // The clock's epoch is arbitrary, so only differences between two calls mean anything.
  return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

static FatalEnding fatal_ending = nullptr;

void set_fatal_ending(FatalEnding ending) { fatal_ending = ending; }

static FatalNote fatal_note = nullptr;

void set_fatal_note(FatalNote note) { fatal_note = note; }

void fatal_exit() {
  // The note precedes the flush so that its text goes out too; an ending that throws leaves before
  // process_exit.
  if (fatal_note) fatal_note();
  console_flush();
  if (fatal_ending) fatal_ending();
  process_exit(-1);
}

void fatal(const char* format, ...) {
  va_list args;
  va_start(args, format);
  console_vprintf(format, args);
  va_end(args);
  fatal_exit();
}
