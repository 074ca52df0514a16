// Whether this program runs under a user-mode emulator: qemu-user runs the
// arm64 build's tests on an x86-64 machine (VARIANT=arm64 scripts/test.sh).
// The emulator shows through in what the kernel reports about the process
// itself: it catches every signal on the program's behalf and runs threads
// of its own (so /proc/PID/status and the PID numbers in a new PID namespace
// are the emulator's), which tests of those facts must allow for. Told by
// the kernel's architecture (/proc/sys/kernel/arch, which qemu-user passes
// through unchanged) differing from the one the program was built for.
#pragma once

#include <fstream>
#include <string>

namespace testing_support {

inline bool runningEmulated() {
#if defined(__x86_64__)
  const std::string built = "x86_64";
#elif defined(__aarch64__)
  const std::string built = "aarch64";
#else
  return false;
#endif
  std::ifstream in("/proc/sys/kernel/arch");
  std::string kernel;
  return std::getline(in, kernel) && !kernel.empty() && kernel != built;
}

}  // namespace testing_support
