// One scale scenario: a simulated cluster of realistic objects on the fake
// API server, the built controller as a child process, and the figures
// measured on it (memory, CPU per pass, census time, a heartbeat storm).
#pragma once

#include <optional>
#include <string>

namespace scale {

struct ScenarioConfig {
  std::string controllerBin;
  int nodes = 100;
  int namespaces = 200;
  int stablePasses = 10;      // passes measured for CPU and peak memory
  double stormSeconds = 60;   // 0: no storm
  double stormRate = 20;      // MODIFIED node events per second
};

struct ScenarioResult {
  // A harness failure (controller died, a pass never came): the figures are void.
  std::string harnessError;
  double startToWatchSeconds = -1;  // from starting the process to the server seeing its node watch
  long idleRssKb = -1;
  long idleAnonKb = -1;   // of which the process's own memory
  long passAnonMaxKb = -1;  // largest RssAnon sampled during the stable passes
  long passPeakKb = -1;
  bool peakSinceStart = false;  // the kernel would not reset VmHWM: peak over the whole run
  double cpuPerPass = -1;
  int passesMeasured = 0;
  double censusSeconds = -1;
  double censusBoundSeconds = -1;
  int podGets = 0;
  bool stormRun = false;
  double stormWindowSeconds = 0;
  long stormRssFirstKb = -1, stormRssLastKb = -1, stormRssMaxKb = -1;  // window averages, maximum
  uint64_t stormEvents = 0;
  int stormPasses = 0;
  std::optional<double> riseToCensusSeconds;  // none: no census came in time
  double riseWaitedSeconds = 0;
};

ScenarioResult runScenario(const ScenarioConfig& config);

// (M + 1 - 10) / 5: M pod GETs after the namespace list, all but the bucket's
// burst of 10 at 5 per second.
double censusBound(int namespaces);

}  // namespace scale
