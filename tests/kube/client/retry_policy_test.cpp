#include "kube/client/retry_policy.h"
#include "testing/fixed_environment.h"

#include <gtest/gtest.h>

#include <map>

// The product's names, without their namespaces.
using namespace rebalancer;
using namespace rebalancer::kube;

namespace {

using std::chrono::seconds;

TEST(RetryPolicy, RetryAfterMustBeAWholeNumberOfSeconds) {
  struct Case {
    std::optional<std::string_view> value;
    std::optional<seconds> wait;
  } cases[] = {
      {"2", seconds(2)},
      {"0", seconds(0)},
      {"120", seconds(120)},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"1.5", std::nullopt},
      {"2s", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseRetryAfter(c.value), c.wait) << (c.value ? std::string(*c.value) : "(none)");
  }
  EXPECT_TRUE(isRetryableStatus(429));
  EXPECT_TRUE(isRetryableStatus(500));
  EXPECT_TRUE(isRetryableStatus(503));
  EXPECT_FALSE(isRetryableStatus(404));
  EXPECT_FALSE(isRetryableStatus(409));
}

RetryBackoff::Settings settingsFrom(std::map<std::string, std::string> vars) {
  return RetryBackoff::fromEnvironment(testing_support::FixedEnvironment(std::move(vars)));
}

TEST(RetryPolicy, BackoffNeedsBothVariablesAsWholeNumbers) {
  EXPECT_TRUE(settingsFrom({{"KUBE_CLIENT_BACKOFF_BASE", "1"}, {"KUBE_CLIENT_BACKOFF_DURATION", "8"}}).enabled);
  EXPECT_FALSE(settingsFrom({{"KUBE_CLIENT_BACKOFF_BASE", "1"}}).enabled);
  EXPECT_FALSE(settingsFrom({{"KUBE_CLIENT_BACKOFF_DURATION", "8"}}).enabled);
  EXPECT_FALSE(settingsFrom({{"KUBE_CLIENT_BACKOFF_BASE", "1s"}, {"KUBE_CLIENT_BACKOFF_DURATION", "8"}}).enabled);
  EXPECT_FALSE(settingsFrom({}).enabled);
}

TEST(RetryPolicy, BackoffDoublesUpToTheCapAndClearsOnOtherOutcomes) {
  RetryBackoff b(settingsFrom({{"KUBE_CLIENT_BACKOFF_BASE", "1"}, {"KUBE_CLIENT_BACKOFF_DURATION", "5"}}));
  EXPECT_EQ(b.onResponse(true), seconds(1));
  EXPECT_EQ(b.onResponse(true), seconds(2));
  EXPECT_EQ(b.onResponse(true), seconds(4));
  EXPECT_EQ(b.onResponse(true), seconds(5));
  EXPECT_EQ(b.onResponse(true), seconds(5));
  EXPECT_EQ(b.onResponse(false), seconds(0));
  EXPECT_EQ(b.onResponse(true), seconds(1));

  RetryBackoff off(settingsFrom({}));
  EXPECT_EQ(off.onResponse(true), seconds(0));
  EXPECT_EQ(off.onResponse(true), seconds(0));
}

}  // namespace
