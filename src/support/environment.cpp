#include "support/environment.h"

#include <cstdlib>

// The process's environment, which the programs it starts inherit.
extern char** environ;

namespace rebalancer {

namespace {

class ProcessEnvironment : public Environment {
 public:
  const char* get(const char* name) const override { return std::getenv(name); }
  std::vector<std::string> entries() const override {
    std::vector<std::string> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
    return out;
  }
};

}  // namespace

const Environment& Environment::process() {
  static const ProcessEnvironment env;
  return env;
}

}  // namespace rebalancer
