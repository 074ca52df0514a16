// Edits of a ClusterRole's rules (as parsed by yaml-cpp) for the tests that
// take one piece of the shipped role out and watch what breaks.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <functional>
#include <string>

namespace testing_support {

using RuleEdit = std::function<void(YAML::Node& rules)>;

// Takes one verb out of rule number `rule`.
inline RuleEdit dropVerb(size_t rule, const std::string& verb) {
  return [rule, verb](YAML::Node& rules) {
    YAML::Node kept(YAML::NodeType::Sequence);
    for (const auto& v : rules[rule]["verbs"])
      if (v.as<std::string>() != verb) kept.push_back(v.as<std::string>());
    rules[rule]["verbs"] = kept;
  };
}

// Takes rule number `rule` out.
inline RuleEdit dropRule(size_t rule) {
  return [rule](YAML::Node& rules) {
    YAML::Node kept(YAML::NodeType::Sequence);
    for (size_t i = 0; i < rules.size(); ++i)
      if (i != rule) kept.push_back(rules[i]);
    rules = kept;
  };
}

}  // namespace testing_support
