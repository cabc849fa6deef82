// Stopping a run on SIGINT and SIGTERM.
//
// The handler only notes the signal; the run stops at the next place that
// polls (every event of a round, and the stages of the loading), where it
// removes its temporary output file, flushes the console, prints one line
// and exits with status 128 + the signal's number (130, 143). A second
// signal does not wait for a poll: it ends the process at once, by the
// signal itself.
#pragma once

#include <csignal>

// The first SIGINT or SIGTERM received, 0 before.
extern volatile sig_atomic_t interrupt_signal;

// Installs the handlers of SIGINT and SIGTERM. Only the program does; a test
// or harness that never installs them is never interrupted this way.
void install_interrupt_handlers();

// Ends the process as described above; called once interrupt_signal is set.
[[noreturn]] void interrupt_exit();

// The check the run makes wherever it can stop: one load and a branch.
inline void interrupt_poll() {
  if (interrupt_signal != 0) [[unlikely]]
    interrupt_exit();
}
