// The markdown report: the machine, the micro benchmarks (from Google
// Benchmark's JSON output) and the scale scenarios.
#pragma once

#include <string>
#include <vector>

#include "scenario.h"

namespace scale {

struct ScenarioRow {
  std::string label;  // "5,000 nodes, 200 namespaces"
  ScenarioConfig config;
  ScenarioResult result;
};

std::string machineDescription();
// False (with the reason in error) when a file is missing or not benchmark JSON.
bool microBenchmarkTable(const std::vector<std::string>& jsonFiles, std::string& table, std::string& error);
std::string scenarioTable(const std::vector<ScenarioRow>& rows);
// Puts text between the <!-- table:start --> and <!-- table:end --> lines of the file.
bool replaceTableSection(const std::string& path, const std::string& text, std::string& error);

}  // namespace scale
