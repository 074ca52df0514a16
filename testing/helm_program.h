// Helm, built from the pinned Go module of tools/controlplane/helm and cached
// outside the tree like the control plane's programs: the first call on a
// machine builds it (several minutes), later ones return at once.
#pragma once

#include <string>

namespace testing_support {

// The folder holding `helm`; empty with `error` set when the build failed.
std::string helmBin(std::string& error);

}  // namespace testing_support
