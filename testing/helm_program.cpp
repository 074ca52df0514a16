/*
 * Runs the build script through bash and takes the last line it prints as the folder, so build
 * messages printed before it are ignored.
 */
#include "testing/helm_program.h"

#include <chrono>

#include "testing/control_plane_programs.h"
#include "testing/subprocess.h"

namespace testing_support {

std::string helmBin(std::string& error) {
  RunOptions o;
  o.args = {"bash", sourceDir() + "/tools/controlplane/build.sh", "--helm"};
  o.env = goBuildEnv();
  // A cold build, possibly queued behind the control plane's on the same lock.
  o.timeout = std::chrono::minutes(45);
  auto r = run("/bin/bash", o);
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // Without a newline the whole text is the line; "built\n/x/bin" gives "/x/bin".
  auto lastLine = out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
  if (r.exitCode != 0 || lastLine.empty()) {
    error = "building helm failed (exit " + std::to_string(r.exitCode) + "):\n" + r.err;
    return "";
  }
  return lastLine;
}

}  // namespace testing_support
