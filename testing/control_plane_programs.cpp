#include "testing/control_plane_programs.h"

#include <chrono>
#include <cstdlib>

#include "testing/subprocess.h"

namespace testing_support {

std::string sourceDir() { return POD_REBALANCER_SOURCE_DIR; }

std::map<std::string, std::string> goBuildEnv() {
  std::map<std::string, std::string> env;
  for (const char* key : {"PATH", "HOME", "TMPDIR", "GOPATH", "GOMODCACHE", "GOCACHE", "GOFLAGS", "GOPROXY",
                          "GOSUMDB", "GOTOOLCHAIN", "CONTROLPLANE_CACHE", "CONTROLPLANE_MINOR", "XDG_CACHE_HOME"})
    if (const char* v = std::getenv(key)) env[key] = v;
  if (!env.count("PATH")) env["PATH"] = "/usr/local/go/bin:/usr/local/bin:/usr/bin:/bin";
  return env;
}

std::string controlPlaneBin(std::string& error) {
  RunOptions o;
  o.args = {"bash", sourceDir() + "/tools/controlplane/build.sh"};
  o.env = goBuildEnv();
  o.timeout = std::chrono::minutes(45);  // a cold build
  auto r = run("/bin/bash", o);
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  auto lastLine = out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
  if (r.exitCode != 0 || lastLine.empty()) {
    error = "building the control plane failed (exit " + std::to_string(r.exitCode) + "):\n" + r.err;
    return "";
  }
  return lastLine;
}

}  // namespace testing_support
