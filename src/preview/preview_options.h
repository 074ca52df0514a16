// The preview's command line: which kubeconfig, which context, and the
// controller's -max-pod-cnt, parsed with the controller's option rules.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/environment.h"
#include "support/flags.h"

namespace rebalancer::preview {

struct PreviewOptions {
  std::string kubeconfig;  // "" until parsed: then the default below unless given
  std::string context;     // "": the kubeconfig's current context
  int64_t maxPodCnt = 3;   // the controller's default
};

// kubectl's choice: the first entry of $KUBECONFIG, else ~/.kube/config.
// "" when neither KUBECONFIG nor HOME is set.
std::string defaultKubeconfig(const Environment& env);

// The help text, also shown after a failure line.
std::string previewUsage();

// args[0] is the program's name. On Ok, options.kubeconfig is the path to use.
ParseResult parsePreviewArgs(const std::vector<std::string>& args, const Environment& env,
                             PreviewOptions& options);

}  // namespace rebalancer::preview
