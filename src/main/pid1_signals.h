// The program has no orderly shutdown: a signal from outside ends it by its
// default action. As PID 1 of a PID namespace (the binary in its FROM-scratch
// image) the kernel ignores a signal whose action is the default, so there,
// and only there, a handler does what that action would have done.
#pragma once

namespace rebalancer {

// When the process is PID 1, and only then, every signal that would end it
// from outside (SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGPIPE,
// SIGALRM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR and
// the real-time signals) ends it at once with _exit(128 + signal): no
// clean-up, no output. A signal its starter left ignored stays ignored.
// Left out: SIGKILL and SIGSTOP, which no handler takes, and the signals of a
// fault or abort() (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS,
// SIGABRT), which end PID 1 by themselves and belong to the sanitizers.
// Elsewhere it does nothing. Call first in main, before any thread starts.
void endOnSignalsAsPid1();

}  // namespace rebalancer
