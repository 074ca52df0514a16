// What /proc tells about a running process: resident memory now and at its
// peak, and the CPU time it has used.
#pragma once

namespace scale {

struct ProcSample {
  long rssKb = -1;   // VmRSS
  long hwmKb = -1;   // VmHWM: peak resident memory since start or the last resetPeak
  // RssAnon: the part of VmRSS that is the process's own (heap, stacks), not
  // shared library pages the kernel can drop and read again.
  long anonKb = -1;
  double cpuSeconds = -1;  // utime + stime
  bool ok() const { return rssKb >= 0 && cpuSeconds >= 0; }
};

ProcSample readProc(int pid);
// Starts a new VmHWM period (clear_refs 5); false when the kernel refuses.
bool resetPeak(int pid);

}  // namespace scale
