/*
 * Reads a process's memory and CPU figures from /proc and can restart its peak memory count; a
 * figure that cannot be found keeps its default of -1, as when the process is gone.
 */
#include "proc_stats.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace scale {

ProcSample readProc(int pid) {
  ProcSample s;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream status(dir + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // std::stol skips the blanks after the label and stops before the unit.
    if (line.rfind("VmRSS:", 0) == 0) s.rssKb = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) s.hwmKb = std::stol(line.substr(6));
    if (line.rfind("RssAnon:", 0) == 0) s.anonKb = std::stol(line.substr(8));
  }
  std::ifstream statFile(dir + "/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses: fields count from the last ')'.
  size_t close = stat.rfind(')');
  if (close != std::string::npos) {
    // Skips the ')' and the blank after it, so the first field read is number 3, and utime and
    // stime are 14 and 15.
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; in >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) {
        stime = std::stoull(field);
        // Both times are in clock ticks: 250 ticks at 100 per second are 2.5 s.
        s.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
        break;
      }
    }
  }
  return s;
}

bool resetPeak(int pid) {
  std::ofstream f("/proc/" + std::to_string(pid) + "/clear_refs");
  f << "5";
  f.flush();
  return static_cast<bool>(f);
}

}  // namespace scale
