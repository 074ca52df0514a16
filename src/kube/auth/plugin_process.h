// runPluginProcess: runs a credential plug-in program and collects what it
// prints. Standard input is /dev/null, standard error is ours, standard output
// is captured up to a limit, and the run is killed when it takes too long.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "support/clock.h"
#include "support/environment.h"
#include "support/error.h"

namespace rebalancer::kube {

struct PluginProcessOptions {
  std::string command;  // looked up in PATH when it holds no "/"
  std::vector<std::string> args;
  // Added to (or replacing in) `environment`'s variables, in order.
  std::vector<std::pair<std::string, std::string>> env;
  // The variables the plug-in starts from.
  const Environment* environment = &Environment::process();
  // Measured on `clock`; each wait for the plug-in lasts at most the time left.
  std::chrono::milliseconds timeout{60000};
  Clock* clock = &Clock::real();
  size_t maxOutputBytes = 1 << 20;
};

struct PluginProcessResult {
  std::string output;  // standard output; only meaningful without error
  Error err;           // e.g. "exit status 1", "no such file or directory"
  bool notFound = false;  // the program could not be found
};

PluginProcessResult runPluginProcess(const PluginProcessOptions& options);

}  // namespace rebalancer::kube
