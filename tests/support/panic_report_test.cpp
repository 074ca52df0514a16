/*
 * Turns thrown objects of several types into a description and a text, checks the message and
 * stack trace built around them, and lets a child process report one and exit. describe supplies
 * the exception in flight that describeCurrentException reads. The fatal path runs only in a death
 * test, because it ends its process.
 */
#include "support/panic_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>

// The product's names, without their namespaces.
using namespace rebalancer;

namespace {

struct QuotaExceeded : std::runtime_error {
  QuotaExceeded() : std::runtime_error("quota \"x\" exceeded") {}
};

FaultDescription describe(const std::function<void()>& fault) {
  try {
    fault();
  } catch (...) {
    return describeCurrentException();
  }
  // Reached only when fault did not throw; the empty result then fails the comparisons in the
  // test.
  return {};
}

TEST(PanicReportTest, DescribesTheFaultByItsDynamicTypeAndText) {
  struct Case {
    const char* name;
    std::function<void()> fault;
    std::string description;
    std::string text;
  };
  const Case cases[] = {
      {"standard", [] { throw std::out_of_range("index 5"); },
       "&std::out_of_range{what:\"index 5\"}", "index 5"},
      {"derived, caught as a base", [] { throw QuotaExceeded(); },
       "&(anonymous namespace)::QuotaExceeded{what:\"quota \\\"x\\\" exceeded\"}",
       "quota \"x\" exceeded"},
      {"a text", [] { throw std::string("bad"); }, "\"bad\"", "bad"},
      {"a C text", [] { throw "worse"; }, "\"worse\"", "worse"},
      {"anything else", [] { throw 42; }, "int{}", "exception of type int"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultDescription d = describe(c.fault);
    EXPECT_EQ(d.description, c.description);
    EXPECT_EQ(d.text, c.text);
  }
  EXPECT_EQ(panicMessage({"&E{}", "boom"}, "frame1\nframe2\n"),
            "Observed a panic: &E{} (boom)\nframe1\nframe2\n");
}

TEST(PanicReportTest, StackTraceIsBounded) {
  std::string full = currentStackTrace();
  EXPECT_GT(std::count(full.begin(), full.end(), '\n'), 2);
  EXPECT_LE(full.size(), kMaxStackTraceBytes);
  // A trace longer than the cap is cut to exactly the cap, here 20 bytes, wherever in a line that
  // falls.
  EXPECT_EQ(currentStackTrace(20).size(), 20u);
}

TEST(PanicReportDeathTest, ReportsOnTheDiagnosticChannelAndExitsWithStatusTwo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        try {
          throw std::logic_error("pass went wrong");
        } catch (...) {
          // Called inside the handler, while the exception is still the current one.
          reportPanicAndExit();
        }
      },
      testing::ExitedWithCode(2),
      "E[0-9]{4} [0-9:.]+ +[0-9]+ panic_report\\.cpp:[0-9]+\\] Observed a panic: "
      "&std::logic_error\\{what:\"pass went wrong\"\\} \\(pass went wrong\\)\n.+");
}

}  // namespace
