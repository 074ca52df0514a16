// The kubeconfig that points a client at the simulated cluster, and the
// scratch directory that holds it while the tool runs.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/error.h"

namespace fakecluster {

// One cluster, one context "fakecluster", a user without credentials (the
// simulated API server asks for none). caFile is set for an https server.
std::string kubeconfigText(const std::string& serverUrl, const std::string& caFile);

Error writeTextFile(const std::string& path, const std::string& text);

// A fresh directory under $TMPDIR (or /tmp); the files written through it,
// and the directory itself, are removed when it goes.
class ScratchDir {
 public:
  ScratchDir() = default;
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  Error create();
  // Writes name inside the directory; returns its path.
  std::pair<std::string, Error> write(const std::string& name, const std::string& text);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

}  // namespace fakecluster
