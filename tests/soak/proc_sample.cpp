/*
 * Reads a process's figures once per call, and condenses many such samples into medians and maxima
 * for a stretch of time, so that two stretches can be compared.
 */
#include "proc_sample.h"

#include <algorithm>

#include "testing/proc_stats.h"

namespace soak {
namespace {

// Sorts its own copy. An even count gives the upper middle value: 1, 2, 3, 4 gives 3.
long median(std::vector<long> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

std::optional<ProcSample> sampleProcess(pid_t pid, double at) {
  const testing_support::ProcStats stats = testing_support::readProcStats(pid);
  // A zombie has no VmRSS: it counts as gone.
  if (stats.rssKib < 0 || stats.anonKib < 0 || stats.threads < 0) return std::nullopt;
  ProcSample s;
  s.at = at;
  s.rssKib = stats.rssKib;
  s.anonKib = stats.anonKib;
  s.threads = stats.threads;
  s.fds = testing_support::countOpenFds(pid);
  // The process may have ended since its other figures were read above.
  if (s.fds < 0) return std::nullopt;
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
  // The maxima below dereference max_element's result, which for an empty vector is the end
  // iterator.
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
