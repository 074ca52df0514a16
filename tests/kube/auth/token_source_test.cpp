#include "kube/auth/token_source.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/diag_capture.h"
#include "testing/manual_clock.h"
#include "testing/scratch_dir.h"

// The product's names, without their namespaces.
using namespace rebalancer;
using namespace rebalancer::kube;

namespace {

using testing_support::ManualClock;

namespace fs = std::filesystem;
using std::chrono::seconds;

class TokenSourceTest : public ::testing::Test {
 public:
  void SetUp() override { ASSERT_NE(dir_.path(), "") << dir_.error().message(); }

  void writeToken(const std::string& content) {
    // Replace the file as the kubelet does, so a reader never sees half of it.
    std::string tmp = path_ + ".new";
    std::ofstream(tmp) << content;
    fs::rename(tmp, path_);
  }

  std::string diagnostics() { return diag_.text(); }

  testing_support::ScratchDir dir_{"token_source_test"};
  std::string path_ = dir_ / "token";
  testing_support::DiagCapture diag_;
  ManualClock clock_;
};

TEST_F(TokenSourceTest, ReadsTheFileOnFirstUseTrimmingWhiteSpace) {
  writeToken(" \n\tfirst-token \r\n");
  TokenSource source(path_, "", clock_);
  auto [token, err] = source.token();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(token, "first-token");
}

TEST_F(TokenSourceTest, NoTokenYetAndUnreadableFileIsAnError) {
  struct Case {
    const char* name;
    std::function<void(TokenSourceTest&)> prepare;
    std::string want;  // the error text; {path} stands for the quoted path
  };
  const Case cases[] = {
      {"missing", [](TokenSourceTest&) {},
       "failed to read token file {path}: open {raw}: no such file or directory"},
      {"directory", [](TokenSourceTest& t) { fs::create_directory(t.path_); },
       "failed to read token file {path}: read {raw}: is a directory"},
      {"blank", [](TokenSourceTest& t) { t.writeToken(" \n\t\n"); },
       "read empty token from file {path}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path_);
    c.prepare(*this);
    TokenSource source(path_, "", clock_);
    auto [token, err] = source.token();
    ASSERT_TRUE(err);
    std::string want = c.want;
    want.replace(want.find("{path}"), 6, "\"" + path_ + "\"");
    if (auto raw = want.find("{raw}"); raw != std::string::npos) want.replace(raw, 5, path_);
    EXPECT_EQ(err.message(), want);
    EXPECT_EQ(token, "");
  }
}

TEST_F(TokenSourceTest, RereadsOnlyWhenMoreThanFiftySecondsHavePassed) {
  struct Case {
    Clock::Duration after;
    const char* want;
  };
  const Case cases[] = {
      {seconds(1), "old-token"},
      {seconds(49), "old-token"},
      {seconds(50), "old-token"},
      {seconds(50) + std::chrono::milliseconds(1), "new-token"},
      {seconds(51), "new-token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.after.count()) + " ns");
    writeToken("old-token\n");
    TokenSource source(path_, "old-token", clock_);
    writeToken("new-token\n");
    clock_.advance(c.after);
    EXPECT_EQ(source.token().value, c.want);
  }
}

TEST_F(TokenSourceTest, HoldPeriodRestartsAtEachRead) {
  writeToken("one");
  TokenSource source(path_, "", clock_);
  EXPECT_EQ(source.token().value, "one");
  clock_.advance(seconds(30));
  writeToken("two");
  clock_.advance(seconds(21));  // 51 s after the first read
  EXPECT_EQ(source.token().value, "two");
  writeToken("three");
  clock_.advance(seconds(49));
  EXPECT_EQ(source.token().value, "two");
  clock_.advance(seconds(2));
  EXPECT_EQ(source.token().value, "three");
}

TEST_F(TokenSourceTest, FailedRereadKeepsTheHeldTokenAndReportsIt) {
  struct Case {
    const char* name;
    std::function<void(TokenSourceTest&)> breakFile;
    std::string reason;
  };
  const Case cases[] = {
      {"file removed", [](TokenSourceTest& t) { fs::remove(t.path_); },
       "failed to read token file {path}: open {raw}: no such file or directory"},
      {"file emptied", [](TokenSourceTest& t) { t.writeToken("  \n"); },
       "read empty token from file {path}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    diag_.clear();
    writeToken("secret-held-token");
    TokenSource source(path_, "", clock_);
    ASSERT_EQ(source.token().value, "secret-held-token");

    c.breakFile(*this);
    clock_.advance(seconds(51));
    auto [token, err] = source.token();
    EXPECT_FALSE(err);
    EXPECT_EQ(token, "secret-held-token");
    // A broken file is reported once, not on every request that follows.
    EXPECT_EQ(source.token().value, "secret-held-token");

    std::string reason = c.reason;
    reason.replace(reason.find("{path}"), 6, "\"" + path_ + "\"");
    if (auto raw = reason.find("{raw}"); raw != std::string::npos) reason.replace(raw, 5, path_);
    std::string log = diagnostics();
    EXPECT_EQ(log.rfind('E', 0), 0u) << log;
    EXPECT_NE(log.find("] Unable to rotate token: " + reason + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find('\n'), log.size() - 1) << "one line expected: " << log;
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;

    // Once the file is good again, the next due read picks it up.
    writeToken("secret-fresh-token");
    clock_.advance(seconds(51));
    EXPECT_EQ(source.token().value, "secret-fresh-token");
    EXPECT_EQ(diagnostics().find("secret"), std::string::npos);
  }
}

// Readers race with the file's rotation and with time; run under TSan.
TEST_F(TokenSourceTest, ConcurrentReadersAlwaysGetAWholeToken) {
  writeToken("token-0");
  TokenSource source(path_, "", clock_);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        auto [token, err] = source.token();
        if (err || token.rfind("token-", 0) != 0) ++bad;
      }
    });
  }
  for (int round = 1; round <= 50; ++round) {
    writeToken("token-" + std::to_string(round));
    clock_.advance(seconds(51));
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad, 0);
  clock_.advance(seconds(51));
  EXPECT_EQ(source.token().value, "token-50");
}

}  // namespace
