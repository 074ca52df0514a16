#include "kube/http/user_agent.h"

#include <gtest/gtest.h>

// The product's names, without their namespaces.
using namespace rebalancer;
using namespace rebalancer::kube;

namespace {

TEST(UserAgent, NamesTheProgramByTheLastPathElement) {
  const std::string tail = "/v0.0.0 (linux/" + std::string(buildArch()) + ") kubernetes/$Format";
  struct Case {
    std::string invocation, program;
  } cases[] = {
      {"pod-rebalancer", "pod-rebalancer"},
      {"/usr/local/bin/pod-rebalancer", "pod-rebalancer"},
      {"./bin/rebalancer/", "rebalancer"},
      {"", "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(userAgent(c.invocation), c.program + tail) << c.invocation;
  }
}

TEST(UserAgent, ReportsTheArchitectureThisBinaryWasBuiltFor) {
#if defined(__x86_64__)
  EXPECT_EQ(buildArch(), "amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(buildArch(), "arm64");
#else
  EXPECT_NE(buildArch(), "unknown");
#endif
}

}  // namespace
