/*
 * Reads a process's memory, thread, CPU and descriptor figures as text from its directory under
 * /proc. readProcStats picks labelled lines out of status and two tick counts out of stat; a
 * figure whose line is not found keeps its -1.
 */
#include "testing/proc_stats.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace testing_support {
namespace {

std::string procPath(pid_t pid, const char* name) { return "/proc/" + std::to_string(pid) + "/" + name; }

// utime + stime from a stat line. The command name may hold spaces and
// parentheses: fields count from the last ')'.
double cpuSecondsOf(const std::string& stat) {
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0;
  // What follows the name starts at field 3, so the count does too; 14 is utime and 15 stime, in
  // clock ticks. At 100 ticks a second, 250 and 50 give 3.0.
  for (int i = 3; in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) return static_cast<double>(utime + std::stoull(field)) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return -1;
}

}  // namespace

ProcStats readProcStats(pid_t pid) {
  ProcStats s;
  std::ifstream status(procPath(pid, "status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) s.rssKib = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) s.hwmKib = std::stol(line.substr(6));
    if (line.rfind("RssAnon:", 0) == 0) s.anonKib = std::stol(line.substr(8));
    if (line.rfind("Threads:", 0) == 0) s.threads = std::stol(line.substr(8));
  }
  std::ifstream statFile(procPath(pid, "stat"));
  s.cpuSeconds = cpuSecondsOf(std::string(std::istreambuf_iterator<char>(statFile), std::istreambuf_iterator<char>()));
  return s;
}

long countOpenFds(pid_t pid) {
  DIR* dir = ::opendir(procPath(pid, "fd").c_str());
  if (!dir) return -1;
  long n = 0;
  while (const dirent* e = ::readdir(dir))
    if (e->d_name[0] != '.') ++n;
  ::closedir(dir);
  return n;
}

bool resetPeakRss(pid_t pid) {
  std::ofstream f(procPath(pid, "clear_refs"));
  f << "5";
  // Without the flush the write could wait in the stream's buffer, and a refusal by the kernel
  // would not show in the result.
  f.flush();
  return static_cast<bool>(f);
}

}  // namespace testing_support
