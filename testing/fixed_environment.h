// FixedEnvironment: the environment variables a test hands to the code that
// reads settings from the environment, leaving the process's own alone (so
// tests running side by side cannot see each other's).
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/environment.h"

namespace testing_support {

using rebalancer::Environment;

class FixedEnvironment : public Environment {
 public:
  FixedEnvironment() = default;
  FixedEnvironment(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {}  // NOLINT: a table converts

  const char* get(const char* name) const override {
    auto it = vars_.find(name);
    return it == vars_.end() ? nullptr : it->second.c_str();
  }
  std::vector<std::string> entries() const override {
    std::vector<std::string> out;
    for (const auto& [name, value] : vars_) out.push_back(name + "=" + value);
    return out;
  }
  void set(const std::string& name, const std::string& value) { vars_[name] = value; }

 private:
  std::map<std::string, std::string> vars_;
};

}  // namespace testing_support
