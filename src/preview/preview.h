// runPreview: the kubectl plugin's whole run. It reads the cluster the way
// the controller's first pass does (Ready count, census) and prints that
// pass's plan instead of acting on it. It never deletes.
#pragma once

#include <string>
#include <vector>

#include "support/environment.h"

namespace rebalancer::preview {

// Writes the preview to standard output, failures to standard error.
// Returns the exit status: 0 when the preview was printed, 1 otherwise.
int runPreview(const std::vector<std::string>& args, const Environment& env);

}  // namespace rebalancer::preview
