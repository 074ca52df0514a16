// kubectl-pod_rebalancer-preview: the kubectl plugin behind
// `kubectl pod-rebalancer preview`, which prints what the controller would
// delete if it started now (preview/preview.h).
#include <string>
#include <vector>

#include "preview/preview.h"
#include "support/environment.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (args.empty()) args.emplace_back("kubectl-pod_rebalancer-preview");
  return rebalancer::preview::runPreview(args, rebalancer::Environment::process());
}
