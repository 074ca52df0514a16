#include "kube/http/user_agent.h"

#include <gtest/gtest.h>

#include "support/duration_text.h"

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

TEST(DurationText, UsesTheShortestFormWithTheLargestUnit) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    std::string text;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(7), "7ns"},
      {microseconds(1500), "1.5ms"},
      {milliseconds(150), "150ms"},
      {milliseconds(1200), "1.2s"},
      {seconds(2), "2s"},
      {nanoseconds(1234567891), "1.234567891s"},
      {milliseconds(90500), "1m30.5s"},
      {seconds(3600), "1h0m0s"},
      {milliseconds(-1500), "-1.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(durationText(c.d), c.text) << c.d.count();
}

}  // namespace
