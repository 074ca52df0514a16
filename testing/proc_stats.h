// What /proc tells about a running process (the controller under a soak or
// a scale scenario): resident memory, its peak, threads, open descriptors
// and the CPU time used.
#pragma once

#include <sys/types.h>

namespace testing_support {

struct ProcStats {
  long rssKib = -1;        // VmRSS
  long hwmKib = -1;        // VmHWM: peak resident memory since start or the last resetPeakRss
  // RssAnon: the part of VmRSS that is the process's own (heap, stacks), not
  // shared library pages the kernel can drop and read again; what a leak grows.
  long anonKib = -1;
  long threads = -1;       // Threads
  double cpuSeconds = -1;  // utime + stime
};

// From /proc/<pid>/status and stat; a field that could not be read stays -1
// (the process is gone, or a zombie, which has no VmRSS).
ProcStats readProcStats(pid_t pid);

// Entries of /proc/<pid>/fd, or -1 when it cannot be read.
long countOpenFds(pid_t pid);

// Starts a new VmHWM period (clear_refs 5); false when the kernel refuses.
bool resetPeakRss(pid_t pid);

}  // namespace testing_support
