/*
 * Finds the folders of the control plane, helm and node programs by running one build script with
 * different flags. The three public functions share built(), which runs the script in the reduced
 * environment of goBuildEnv() and takes the last line of its output as the folder. Failure comes
 * back as an empty string with the script's error output in `error`, which is left untouched on
 * success.
 */
#include "testing/control_plane_programs.h"

#include <chrono>
#include <cstdlib>
#include <vector>

#include "testing/subprocess.h"

namespace testing_support {

std::string sourceDir() { return POD_REBALANCER_SOURCE_DIR; }

std::map<std::string, std::string> goBuildEnv() {
  std::map<std::string, std::string> env;
  // A variable that is unset here stays out of the map, while one set to an empty value is passed
  // on empty.
  for (const char* key : {"PATH", "HOME", "TMPDIR", "GOPATH", "GOMODCACHE", "GOCACHE", "GOFLAGS", "GOPROXY",
                          "GOSUMDB", "GOTOOLCHAIN", "CONTROLPLANE_CACHE", "CONTROLPLANE_MINOR", "XDG_CACHE_HOME"})
    if (const char* v = std::getenv(key)) env[key] = v;
  if (!env.count("PATH")) env["PATH"] = "/usr/local/go/bin:/usr/local/bin:/usr/bin:/bin";
  return env;
}

namespace {

// Runs tools/controlplane/build.sh with `args`; its last line is the folder.
std::string built(const std::vector<std::string>& args, const std::string& what, std::string& error) {
  RunOptions o;
  // The argument list starts with the program's own name, so the script path comes second.
  o.args = {"bash", sourceDir() + "/tools/controlplane/build.sh"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env = goBuildEnv();
  // A cold build, possibly queued behind another on the same machine.
  o.timeout = std::chrono::minutes(45);
  auto r = run("/bin/bash", o);
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // Trailing newlines are gone by now, so the text after the last remaining one is the final line:
  // "log\n/dir\n" yields "/dir". With a single line, all of it is taken.
  auto lastLine = out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
  // A script that exits with 0 but prints nothing counts as failed too, since there is no folder
  // to return.
  if (r.exitCode != 0 || lastLine.empty()) {
    error = "building " + what + " failed (exit " + std::to_string(r.exitCode) + "):\n" + r.err;
    return "";
  }
  return lastLine;
}

}  // namespace

std::string controlPlaneBin(std::string& error) { return built({}, "the control plane", error); }

std::string helmBin(std::string& error) { return built({"--helm"}, "helm", error); }

std::string nodeBin(std::string& error) { return built({"--node"}, "the real node's programs", error); }

}  // namespace testing_support
