#include "main/pid1_signals.h"

#include <csignal>
#include <initializer_list>
#include <unistd.h>

namespace rebalancer {
namespace {

// Async-signal-safe: one system call, no return.
void endAsTheDefaultActionWould(int sig) { ::_exit(128 + sig); }

void endOn(int sig, const struct sigaction& ending) {
  struct sigaction current {};
  if (::sigaction(sig, nullptr, &current) != 0) return;
  // Only the default action: one ignored by whoever started us stays ignored.
  if (current.sa_handler == SIG_DFL) ::sigaction(sig, &ending, nullptr);
}

}  // namespace

void endOnSignalsAsPid1() {
  if (::getpid() != 1) return;
  struct sigaction ending {};
  ending.sa_handler = endAsTheDefaultActionWould;
  sigemptyset(&ending.sa_mask);
  // Default action "terminate" or "core" (signal(7)), less those the header
  // leaves out.
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
#ifdef SIGSTKFLT
                  SIGSTKFLT,
#endif
                  SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR})
    endOn(sig, ending);
  // The real-time signals the C library leaves to programs.
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) endOn(sig, ending);
}

}  // namespace rebalancer
