// fakecluster: a simulated Kubernetes cluster on 127.0.0.1 for trying the
// controller without a real one. With --demo it also runs the controller and
// tells what happens.
#include <cstdio>
#include <string>
#include <vector>

#include "screen.h"
#include "tool_options.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (args.empty()) args.emplace_back("fakecluster");
  auto [options, err] = fakecluster::parseToolOptions(args);
  if (err) {
    const std::string text = "fakecluster: " + err.message() + "\n" + fakecluster::usageText(args[0]);
    std::fputs(text.c_str(), stderr);
    return 2;
  }
  if (options.help) {
    fakecluster::say(fakecluster::usageText(args[0]));
    return 0;
  }
  return options.demo ? fakecluster::runDemo(options) : fakecluster::runServe(options);
}
