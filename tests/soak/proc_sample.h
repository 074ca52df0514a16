// Samples of a process's resident memory, open descriptors and threads from
// /proc, and the figures the soak compares between the start and the end.
#pragma once

#include <optional>
#include <sys/types.h>
#include <vector>

namespace soak {

struct ProcSample {
  double at = 0;       // seconds since the controller started
  long rssKib = 0;     // VmRSS
  long anonKib = 0;    // RssAnon: heap, stacks, library data; what a leak grows
  long fds = 0;        // entries of /proc/<pid>/fd
  long threads = 0;    // Threads
};

// Nothing once the process is gone (or /proc cannot be read).
std::optional<ProcSample> sampleProcess(pid_t pid, double at);

struct WindowFigures {
  size_t samples = 0;
  long rssMedian = 0, rssMax = 0;
  long anonMedian = 0;
  long fdsMedian = 0, fdsMax = 0;
  long threadsMedian = 0, threadsMax = 0;
};

// Figures of the samples taken in [from, to).
WindowFigures window(const std::vector<ProcSample>& samples, double from, double to);

}  // namespace soak
