#include "interrupt.h"

#include <cstdio>
#include <cstdlib>

#include "console.h"
#include "nrm_output_file.h"

volatile sig_atomic_t interrupt_signal = 0;

namespace {

void on_signal(int sig) {
  if (interrupt_signal == 0) {
    interrupt_signal = sig;
    return;
  }
  // The second signal: no waiting for the run. Only async-signal-safe
  // calls from here on.
  output_remove_temporary();
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  sigaction(sig, &plain, nullptr);
  // Delivered, by the default action, once this handler returns and the
  // signal is unblocked again.
  raise(sig);
}

}  // namespace

void install_interrupt_handlers() {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  // Each handler blocks the other signal too, so that the two never run
  // nested; interrupted system calls resume, so that no read or write of
  // the run fails for a signal.
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void interrupt_exit() {
  const int sig = interrupt_signal;
  output_remove_temporary();
  console_flush();
  console_printf("interrupted by %s, exit.\n", sig == SIGINT    ? "SIGINT"
                                               : sig == SIGTERM ? "SIGTERM"
                                                                : "a signal");
  console_flush();
  process_exit(128 + sig);
}
