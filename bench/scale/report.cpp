/*
 * Turns measurements into markdown and puts it into an existing document. One table comes from
 * benchmark JSON files, the other from finished scenario rows, and both use the same small
 * formatters, which print a dash for a figure that was not measured. The functions share no state;
 * those that can fail return false and set error, leaving their other output alone. The caller
 * joins the texts and passes them to replaceTableSection.
 */
#include "report.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <simdjson.h>

namespace scale {

namespace {

std::string fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

// Takes KiB and divides by 1024, so 1536 prints as 1.5. Negative means not measured.
std::string mb(long kb) { return kb < 0 ? "–" : fixed(kb / 1024.0, 1); }

// Decimal units, unlike mb: 2.5e9 prints as 2.50 GB/s and 999.9e6 as 999.9 MB/s. Zero stands for a
// benchmark that reported no throughput.
std::string rate(double bytesPerSecond) {
  if (bytesPerSecond <= 0) return "–";
  if (bytesPerSecond >= 1e9) return fixed(bytesPerSecond / 1e9, 2) + " GB/s";
  return fixed(bytesPerSecond / 1e6, 1) + " MB/s";
}

}  // namespace

// Takes the first "model name" line, as the file repeats it per processor. Where there is no such
// line, "unknown CPU" stays.
std::string machineDescription() {
  std::string model = "unknown CPU";
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("model name", 0) == 0) {
      model = line.substr(line.find(':') + 2);
      break;
    }
  }
  utsname u{};
  uname(&u);
  return model + ", " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " cores, Linux " + u.release;
}

// Collects the rows of all files in one table and assigns it only at the end, so an error in a
// later file leaves table unchanged. simdjson's get returns an error code, so a true condition
// means failure.
bool microBenchmarkTable(const std::vector<std::string>& files, std::string& table, std::string& error) {
  std::ostringstream out;
  out << "| Micro benchmark | Time per iteration | Throughput |\n|---|---:|---:|\n";
  for (const auto& file : files) {
    simdjson::dom::parser parser;
    simdjson::dom::element doc;
    if (parser.load(file).get(doc)) {
      error = "cannot read benchmark output " + file;
      return false;
    }
    simdjson::dom::array benchmarks;
    if (doc["benchmarks"].get_array().get(benchmarks)) {
      error = "no benchmarks in " + file;
      return false;
    }
    for (auto b : benchmarks) {
      std::string_view name, unit = "ns", runType = "iteration";
      double time = 0, bytes = 0;
      // A row without a name would be useless, so it is skipped rather than treated as an error.
      if (b["name"].get(name)) continue;
      // Missing members keep their defaults.
      if (b["run_type"].get(runType)) runType = "iteration";
      if (runType != "iteration") continue;  // aggregates repeat the figures
      if (b["real_time"].get(time)) time = 0;
      if (b["time_unit"].get(unit)) unit = "ns";
      if (b["bytes_per_second"].get(bytes)) bytes = 0;
      // Short times keep two decimals: 9.5 prints as 9.50, but 1234.6 as 1235.
      out << "| " << name << " | " << fixed(time, time < 10 ? 2 : 0) << " " << unit << " | " << rate(bytes)
          << " |\n";
    }
  }
  table = out.str();
  return true;
}

// Every row must fill the same 15 columns as the header, including the two short forms below,
// which pad with empty cells. A new column means changing all of them.
std::string scenarioTable(const std::vector<ScenarioRow>& rows) {
  std::ostringstream out;
  out << "| Scenario | Start → watch (s) | Idle RSS (MB) | Idle anon (MB) | Idle shared (MB) | Peak RSS in passes (MB) | Max anon in passes (MB) | CPU per pass (s) | Census (s) | Census bound (s) "
         "| Census / bound | Storm | Storm RSS first → last window (MB) | Storm RSS max (MB) | Ready rise → census (s) |\n"
      << "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|---:|---:|---:|\n";
  for (const auto& row : rows) {
    const ScenarioResult& r = row.result;
    out << "| " << row.label;
    if (!r.harnessError.empty()) {
      // Only the first line is used, because a line break would end the table row; the error may
      // carry the controller's last output lines.
      std::string msg = r.harnessError.substr(0, r.harnessError.find('\n'));
      out << " | harness failed: " << msg << " | | | | | | | | | | | | | |\n";
      continue;
    }
    // Shared memory is RSS less its anonymous part, and -1 is passed on when either is unknown.
    // The census ratio is left out when the bound is 0, as with 9 namespaces or fewer.
    out << " | " << fixed(r.startToWatchSeconds, 2) << " | " << mb(r.idleRssKb) << " | " << mb(r.idleAnonKb) << " | "
        << mb(r.idleRssKb < 0 || r.idleAnonKb < 0 ? -1 : r.idleRssKb - r.idleAnonKb) << " | " << mb(r.passPeakKb)
        << (r.peakSinceStart ? " (whole run)" : "") << " | " << mb(r.passAnonMaxKb) << " | " << (r.cpuPerPass < 0 ? "–" : fixed(r.cpuPerPass, 3)) << " | " << fixed(r.censusSeconds, 1) << " | "
        << fixed(r.censusBoundSeconds, 1) << " | "
        << (r.censusBoundSeconds > 0 ? fixed(r.censusSeconds / r.censusBoundSeconds, 3) : "–") << " | ";
    if (!r.stormRun) {
      out << "none | | | |\n";
      continue;
    }
    // When no census followed the Ready rise, the last cell says how long the run waited for it.
    out << fixed(row.config.stormSeconds, 0) << " s at " << fixed(row.config.stormRate, 0) << "/s: " << r.stormEvents
        << " events, " << r.stormPasses << " passes | " << mb(r.stormRssFirstKb) << " → " << mb(r.stormRssLastKb)
        << " (" << fixed(r.stormWindowSeconds, 0) << " s windows) | " << mb(r.stormRssMaxKb) << " | "
        << (r.riseToCensusSeconds ? fixed(*r.riseToCensusSeconds, 1)
                                  : "none within " + fixed(r.riseWaitedSeconds, 0) + " s")
        << " |\n";
  }
  return out.str();
}

// Replaces what stands between the first start mark and the first end mark and keeps both, so it
// can be run again on the same file.
bool replaceTableSection(const std::string& path, const std::string& text, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string startMark = "<!-- table:start -->\n", endMark = "<!-- table:end -->";
  size_t start = all.find(startMark), end = all.find(endMark);
  if (start == std::string::npos || end == std::string::npos || end < start) {
    error = path + " has no table markers";
    return false;
  }
  // The text should end with a newline, or the end mark would share its last line.
  all = all.substr(0, start + startMark.size()) + text + all.substr(end);
  // Opening for writing empties the file, so this comes only after the content is read and the
  // marks are found.
  std::ofstream out(path);
  out << all;
  if (!out) {
    error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace scale
