#include "interrupt.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "console.h"

std::atomic<int> interrupt_signal{0};

namespace {

// Read by the handler, so each slot is a lock-free pointer.
std::atomic<InterruptCleanup> cleanups[INTERRUPT_CLEANUPS];
static_assert(std::atomic<InterruptCleanup>::is_always_lock_free, "read by a signal handler");

void run_cleanups() {
  for (std::atomic<InterruptCleanup>& slot : cleanups) {
    const InterruptCleanup cleanup = slot.load();
    if (cleanup != nullptr) cleanup();
  }
}

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

void on_signal(int sig) {
  // The code this handler interrupted may be between a failing call and
  // its reading of errno.
  const int saved_errno = errno;
  int none = 0;
  if (interrupt_signal.compare_exchange_strong(none, sig)) {
    errno = saved_errno;
    return;
  }
  // The second signal: no waiting for the run. Only async-signal-safe
  // calls from here on.
  run_cleanups();
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  sigaction(sig, &plain, nullptr);
  // Delivered, by the default action, once this handler returns and the
  // signal is unblocked again.
  raise(sig);
  errno = saved_errno;
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
  }
}

}  // namespace

bool interrupt_register_cleanup(InterruptCleanup cleanup) {
  for (std::atomic<InterruptCleanup>& slot : cleanups) {
    InterruptCleanup empty = nullptr;
    if (slot.compare_exchange_strong(empty, cleanup) || empty == cleanup) return true;
  }
  return false;
}

void install_interrupt_handlers() {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  // Each handler blocks the other signals too, so that two never run
  // nested; interrupted system calls resume, so that no read or write of
  // the run fails for a signal.
  for (int sig : kStopSignals) sigaddset(&action.sa_mask, sig);
  action.sa_flags = SA_RESTART;
  for (int sig : kStopSignals) sigaction(sig, &action, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

void interrupt_exit() {
  const int sig = interrupt_signal.load();
  run_cleanups();
  console_flush();
  console_printf("interrupted by %s, exit.\n", signal_name(sig));
  console_flush();
  process_exit(128 + sig);
}
