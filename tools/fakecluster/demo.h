// The one-command demo: the real controller against the simulated cluster,
// told as it happens, with the placement before and after.
#pragma once

#include "tool_options.h"

namespace fakecluster {

// 0 once the cluster has settled after both steps; 1 when something did not
// start or the cluster did not settle in time.
int runDemo(const ToolOptions& options);

}  // namespace fakecluster
