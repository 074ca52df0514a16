// The User-Agent every request carries:
// "<program>/v0.0.0 (linux/<arch>) kubernetes/$Format".
#pragma once

#include <string>
#include <string_view>

namespace rebalancer::kube {

// The platform this binary was built for, in Kubernetes' architecture names
// ("amd64", "arm64", "386", "arm", "ppc64le", "s390x", "riscv64").
std::string_view buildArch();

// invocationName is argv[0]; its last path element names the program
// ("unknown" when there is none).
std::string userAgent(std::string_view invocationName);

}  // namespace rebalancer::kube
