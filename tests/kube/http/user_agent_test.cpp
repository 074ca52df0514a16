/*
 * Pins the user agent string: the program name comes from the path the program was started by, the
 * architecture from the build, and the rest is fixed text.
 */
#include "kube/http/user_agent.h"

#include <gtest/gtest.h>

// The product's names, without their namespaces.
using namespace rebalancer;
using namespace rebalancer::kube;

namespace {

// A trailing slash doesn't count as an empty last element, so "./bin/rebalancer/" still gives
// "rebalancer". An empty invocation gives "unknown" instead of a string that starts with a slash.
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
  // The build's target as CMake knows it (amd64, or arm64 for the cross build).
  EXPECT_EQ(buildArch(), POD_REBALANCER_TARGET_ARCH);
  EXPECT_EQ(userAgent("pod-rebalancer"),
            std::string("pod-rebalancer/v0.0.0 (linux/") + POD_REBALANCER_TARGET_ARCH + ") kubernetes/$Format");
#if defined(__x86_64__)
  EXPECT_EQ(buildArch(), "amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(buildArch(), "arm64");
#else
  // On other targets no name is spelled out here; it must only differ from the fallback.
  EXPECT_NE(buildArch(), "unknown");
#endif
}

}  // namespace
