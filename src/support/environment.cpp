#include "support/environment.h"

#include <cstdlib>

namespace rebalancer {

namespace {

class ProcessEnvironment : public Environment {
 public:
  const char* get(const char* name) const override { return std::getenv(name); }
};

}  // namespace

const Environment& Environment::process() {
  static const ProcessEnvironment env;
  return env;
}

}  // namespace rebalancer
