// Stopping a run on SIGINT, SIGTERM and SIGHUP.
//
// The handler only notes the signal; the run stops at the next place that
// polls (every event of a round, the stages of the loading, the wait for a
// reader of a FIFO result), where it removes its temporary output files,
// flushes the console, prints one line and exits with status 128 + the
// signal's number (130, 143, 129). A second signal does not wait for a
// poll: it ends the process at once, by the signal itself.
//
// SIGPIPE is ignored: a console or a FIFO result whose reader has gone
// fails its writes instead of killing the process, so that the process
// still removes its temporaries. A failed console write does not stop the
// run (the result files are its product); a failed result write fails the
// run as any other failed write does.
#pragma once

#include <atomic>
#include <csignal>

// The first SIGINT, SIGTERM or SIGHUP received, 0 before. Set by the
// handler on whichever thread the signal lands and read by every worker, so
// it is an atomic that needs no lock (a lock could be held by the code the
// handler interrupted).
extern std::atomic<int> interrupt_signal;
static_assert(std::atomic<int>::is_always_lock_free, "written by a signal handler");

// Installs the handlers of SIGINT, SIGTERM and SIGHUP and ignores SIGPIPE.
// Only the program does; a test or harness that never installs them is
// never interrupted this way.
void install_interrupt_handlers();

// A clean-up that the endings which do not unwind run first (the exit
// below, a second signal): the owner of temporary files registers the
// removal of its own, so that the signal handling knows no files. It must be
// async-signal-safe; registering one twice keeps one. At most
// INTERRUPT_CLEANUPS; false when there is no room left.
using InterruptCleanup = void (*)();
constexpr int INTERRUPT_CLEANUPS = 4;
bool interrupt_register_cleanup(InterruptCleanup cleanup);

// Ends the process as described above; called once interrupt_signal is set.
[[noreturn]] void interrupt_exit();

// Whether a signal has been noted: one relaxed load.
inline bool interrupt_pending() { return interrupt_signal.load(std::memory_order_relaxed) != 0; }

// The check the run makes wherever it can stop: one load and a branch.
inline void interrupt_poll() {
  if (interrupt_pending()) [[unlikely]]
    interrupt_exit();
}
