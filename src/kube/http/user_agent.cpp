#include "kube/http/user_agent.h"

namespace rebalancer::kube {

std::string_view buildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__powerpc64__)
  return "ppc64";
#elif defined(__s390x__)
  return "s390x";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

std::string userAgent(std::string_view invocationName) {
  // Last element of the path, ignoring trailing slashes ("a/b/" names "b").
  std::string_view name = invocationName;
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (auto slash = name.rfind('/'); slash != std::string_view::npos && name.size() > 1) {
    name = name.substr(slash + 1);
  }
  std::string program(name);
  if (program.empty()) program = "unknown";
  // The version and commit are the unfilled placeholders of a build made
  // without version stamping: "v0.0.0-master+$Format:%H$" cut at its first
  // '-', and the first seven characters of "$Format:%H$".
  return program + "/v0.0.0 (linux/" + std::string(buildArch()) + ") kubernetes/$Format";
}

}  // namespace rebalancer::kube
