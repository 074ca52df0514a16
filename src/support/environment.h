// Environment: where the settings that come from environment variables are
// read. It is passed in like the clock, so every reader takes the same seam
// and a test can hand over its own variables without touching the process's.
#pragma once

#include <string>
#include <vector>

namespace rebalancer {

class Environment {
 public:
  virtual ~Environment() = default;
  // The variable's value; nullptr when it is not set.
  virtual const char* get(const char* name) const = 0;
  // Every variable as "NAME=value", what a program started from here inherits.
  virtual std::vector<std::string> entries() const = 0;

  // The process's own environment.
  static const Environment& process();
};

}  // namespace rebalancer
