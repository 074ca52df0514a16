#include "proc_sample.h"

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <string>

namespace soak {
namespace {

long median(std::vector<long> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

std::optional<ProcSample> sampleProcess(pid_t pid, double at) {
  const std::string base = "/proc/" + std::to_string(pid);
  ProcSample s;
  s.at = at;
  std::ifstream status(base + "/status");
  if (!status) return std::nullopt;
  bool rss = false, anon = false, threads = false;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) rss = true, s.rssKib = std::stol(line.substr(6));
    if (line.rfind("RssAnon:", 0) == 0) anon = true, s.anonKib = std::stol(line.substr(8));
    if (line.rfind("Threads:", 0) == 0) threads = true, s.threads = std::stol(line.substr(8));
  }
  // A zombie has no VmRSS: it counts as gone.
  if (!rss || !anon || !threads) return std::nullopt;
  DIR* dir = ::opendir((base + "/fd").c_str());
  if (!dir) return std::nullopt;
  while (const dirent* e = ::readdir(dir))
    if (e->d_name[0] != '.') ++s.fds;
  ::closedir(dir);
  return s;
}

WindowFigures window(const std::vector<ProcSample>& samples, double from, double to) {
  std::vector<long> rss, anon, fds, threads;
  for (const auto& s : samples) {
    if (s.at < from || s.at >= to) continue;
    rss.push_back(s.rssKib);
    anon.push_back(s.anonKib);
    fds.push_back(s.fds);
    threads.push_back(s.threads);
  }
  WindowFigures w;
  w.samples = rss.size();
  if (rss.empty()) return w;
  w.rssMedian = median(rss);
  w.rssMax = *std::max_element(rss.begin(), rss.end());
  w.anonMedian = median(anon);
  w.fdsMedian = median(fds);
  w.fdsMax = *std::max_element(fds.begin(), fds.end());
  w.threadsMedian = median(threads);
  w.threadsMax = *std::max_element(threads.begin(), threads.end());
  return w;
}

}  // namespace soak
