// The scale scenarios: the built controller against simulated clusters of
// realistic objects, at several sizes, with a markdown table of what it cost.
// Exits non-zero only when the harness itself broke (controller died, a pass
// never came, a figure missing), never because a figure is slow.
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "report.h"
#include "scenario.h"

namespace {

// Splits a comma list into numbers and skips empty items: "100,,5000," gives 100 and 5000, and an
// empty string gives an empty list. std::stoi throws on text that is no number or out of range, so
// the call belongs inside main's try block.
std::vector<int> intList(const std::string& s) {
  std::vector<int> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(std::stoi(item));
  return out;
}

// Groups digits in threes for the row labels. It works from the right, so an insertion does not
// move the places still to come: 1234567 becomes 1234,567 and then 1,234,567, while 100 stays as
// it is. n must not be negative, as the sign would count as a digit.
std::string withCommas(int n) {
  std::string s = std::to_string(n);
  for (int i = static_cast<int>(s.size()) - 3; i > 0; i -= 3) s.insert(static_cast<size_t>(i), ",");
  return s;
}

// The values shown are the defaults set at the top of main; change both together.
const char kUsage[] =
    "usage: scale_scenarios [options]\n"
    "  --smoke                  100 nodes, 20 namespaces, a 10 s storm: checks the harness\n"
    "  --nodes=100,1000,5000    node counts, each with --namespaces namespaces\n"
    "  --namespaces=200\n"
    "  --big-namespaces=2000    one more scenario with this many namespaces (0: none)\n"
    "  --big-nodes=100          ... at this many nodes\n"
    "  --storm=180              storm seconds at the largest node count\n"
    "  --storm-small=60         storm seconds at the other sizes\n"
    "  --storm-rate=20          node events per second during the storm\n"
    "  --passes=10              stable passes measured\n"
    "  --micro=FILE             Google Benchmark JSON output to include (repeatable)\n"
    "  --write=FILE             also put the tables into FILE between its table markers\n"
    "  --controller=PATH        the pod-rebalancer binary\n";

}  // namespace

// Reads the options, plans one row per scenario, runs them one after another and then reports.
// Progress and errors go to stderr, so stdout carries only the markdown. Returns 0 on success, 1
// when a scenario, the micro table or the file write failed, and 2 for a bad command line.
int main(int argc, char** argv) {
  std::vector<int> nodes = {100, 1000, 5000};
  int namespaces = 200, bigNamespaces = 2000, bigNodes = 100, passes = 10;
  double storm = 180, stormSmall = 60, stormRate = 20;
  std::vector<std::string> micro;
  std::string writeTo, controller = POD_REBALANCER_BIN;
  bool smoke = false;
  try {
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      // Splits at the first '=', so a value may itself contain one. Without '=' the whole argument
      // is the key and the value is empty: a bare --passes then throws in std::stoi and prints the
      // usage, while a bare --nodes leaves no node counts.
      std::string key = a.substr(0, a.find('=')), value = a.find('=') == std::string::npos ? "" : a.substr(a.find('=') + 1);
      if (key == "--smoke") smoke = true;
      else if (key == "--nodes") nodes = intList(value);
      else if (key == "--namespaces") namespaces = std::stoi(value);
      else if (key == "--big-namespaces") bigNamespaces = std::stoi(value);
      else if (key == "--big-nodes") bigNodes = std::stoi(value);
      else if (key == "--storm") storm = std::stod(value);
      else if (key == "--storm-small") stormSmall = std::stod(value);
      else if (key == "--storm-rate") stormRate = std::stod(value);
      else if (key == "--passes") passes = std::stoi(value);
      else if (key == "--micro") micro.push_back(value);
      else if (key == "--write") writeTo = value;
      else if (key == "--controller") controller = value;
      else {
        std::cerr << kUsage;
        return 2;
      }
    }
  } catch (const std::exception&) {
    std::cerr << kUsage;
    return 2;
  }
  // Applied after all options are read, so --smoke wins wherever it stands: with --nodes=5000 it
  // still runs 100 nodes. The storm rate, controller, micro files and output file stay as given.
  if (smoke) {
    nodes = {100};
    namespaces = 20;
    bigNamespaces = 0;
    storm = stormSmall = 10;
    passes = 3;
  }

  std::vector<scale::ScenarioRow> rows;
  int largest = 0;
  // The largest count must be known before the rows are built, as the list may come in any order.
  for (int n : nodes) largest = std::max(largest, n);
  for (int n : nodes) {
    scale::ScenarioConfig c;
    c.controllerBin = controller;
    c.nodes = n;
    c.namespaces = namespaces;
    c.stablePasses = passes;
    // With the defaults, 5,000 nodes get 180 s and the smaller sizes 60 s. A repeated largest
    // count gets the long storm each time.
    c.stormSeconds = n == largest ? storm : stormSmall;
    c.stormRate = stormRate;
    rows.push_back({withCommas(n) + " nodes, " + withCommas(namespaces) + " namespaces", c, {}});
  }
  // Varies the namespaces instead of the nodes. At the default 2,000, censusBound gives (2000 + 1
  // - 10) / 5 = 398.2 s, against 38.2 s for 200.
  if (bigNamespaces > 0) {
    scale::ScenarioConfig c;
    c.controllerBin = controller;
    c.nodes = bigNodes;
    c.namespaces = bigNamespaces;
    c.stablePasses = passes;
    c.stormSeconds = 0;  // the census alone takes minutes
    rows.push_back({withCommas(bigNodes) + " nodes, " + withCommas(bigNamespaces) + " namespaces", c, {}});
  }

  bool ok = true;
  for (auto& row : rows) {
    std::cerr << "scale: " << row.label << " ..." << std::endl;
    const auto t0 = std::chrono::steady_clock::now();
    row.result = scale::runScenario(row.config);
    std::cerr << "scale: " << row.label << " done in "
              << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count()
              << " s" << std::endl;
    // A failed scenario does not stop the others; its row stays and the table shows the error in
    // place of figures.
    if (!row.result.harnessError.empty()) {
      std::cerr << "scale: harness failure in " << row.label << ": " << row.result.harnessError << std::endl;
      ok = false;
    }
  }

  std::string microTable, error;
  // One unreadable file leaves microTable empty, so that whole table is dropped, but the scenario
  // figures are still reported.
  if (!micro.empty() && !scale::microBenchmarkTable(micro, microTable, error)) {
    std::cerr << "scale: " << error << std::endl;
    ok = false;
  }

  std::time_t now = std::time(nullptr);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
  std::ostringstream text;
  text << "Measured " << date << (smoke ? " (smoke run: tiny sizes, not figures to judge)" : "") << " on "
       << scale::machineDescription() << ".";
  struct stat st{};
  // The size is an extra: when stat fails, the sentence is left out and the run does not count as
  // failed.
  if (::stat(controller.c_str(), &st) == 0) text << " Controller binary " << st.st_size / 1024 << " KiB.";
  text << "\n\n";
  if (!microTable.empty()) text << microTable << "\n";
  text << scale::scenarioTable(rows);
  // Printed before the file is touched, so a failed write does not lose the measurements.
  std::cout << text.str() << std::flush;

  if (!writeTo.empty() && !scale::replaceTableSection(writeTo, text.str(), error)) {
    std::cerr << "scale: " << error << std::endl;
    ok = false;
  }
  return ok ? 0 : 1;
}
