// The simulated cluster as a service: serves the demo's cluster until "quit"
// or a signal, and changes its nodes on a script or on commands typed on
// standard input.
#pragma once

#include "tool_options.h"

namespace fakecluster {

// 0 after "quit" or SIGINT/SIGTERM; 1 when the server cannot start; 2 for a bad script.
int runServe(const ToolOptions& options);

}  // namespace fakecluster
