// The programs of the real control plane (kubectl among them), built from
// the pinned Go modules of tools/controlplane/ (of the minor CONTROLPLANE_MINOR
// names, if set) and cached outside the tree:
// the first call on a machine builds them (15 to 30 minutes), later ones
// return at once.
#pragma once

#include <map>
#include <string>

namespace testing_support {

// The folder holding etcd, kube-apiserver, kubectl, kwok, toxiproxy...; empty
// with `error` set when the build failed.
std::string controlPlaneBin(std::string& error);

// The folder holding `helm`, built from tools/controlplane/helm the same way
// (the same for every minor); empty with `error` set when the build failed.
std::string helmBin(std::string& error);

// The folder holding a real node's programs (kubelet, kube-proxy,
// containerd, its shim, ctr), built the same way from the pinned set.
// scripts/controlplane.sh builds them itself, but a test that starts the
// node inside a network namespace asks first: the module proxy is out of
// reach from there.
std::string nodeBin(std::string& error);

// The variables a child that builds or runs Go programs needs from ours
// (PATH, HOME, the Go and cache settings, CONTROLPLANE_MINOR, which picks the
// Kubernetes minor scripts/matrix.sh runs the tests on); nothing else is
// passed on.
std::map<std::string, std::string> goBuildEnv();

// The project's source tree.
std::string sourceDir();

}  // namespace testing_support
