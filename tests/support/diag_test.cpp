/*
 * Checks the diagnostic log line at two levels. A table feeds fixed times, pids and paths to
 * diag::formatLine and compares the exact text, which needs a fixed time zone. A second test sends
 * real messages through diag::warning and diag::info into a memory file and matches what arrives
 * with a pattern, since the time and pid differ from run to run.
 */
#include "support/diag.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

// The product's names, without their namespaces.
using namespace rebalancer;

namespace {

// One input of formatLine with its full output; name becomes the suffix of the generated test's
// name, so it must be unique and made of letters, digits or underscores.
struct LineCase {
  const char* name;
  char severity;
  struct timeval when;
  long pid;
  std::string file;
  int line;
  std::string msg;
  std::string want;
};

class FormatLineTest : public testing::TestWithParam<LineCase> {
 protected:
  void SetUp() override {
    // A zone with an offset, so that the local time is shown and not UTC.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    // Changing the environment is not enough: localtime_r need not look at TZ again, so the C
    // library is told to reload it.
    tzset();
  }
};

TEST_P(FormatLineTest, Formats) {
  const LineCase& c = GetParam();
  EXPECT_EQ(diag::formatLine(c.severity, c.when, c.pid, c.file, c.line, c.msg), c.want);
}

// 1714566896 is 2024-05-01 14:34:56 in Paris; 1704157506 is 2024-01-02 02:05:06.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatLineTest,
    testing::Values(
        LineCase{"Info", 'I', {1714566896, 123456}, 4242, "/src/cluster/kube_client.cpp", 42,
                 "Waiting for caches to sync",
                 "I0501 14:34:56.123456    4242 kube_client.cpp:42] Waiting for caches to sync\n"},
        LineCase{"PaddedFieldsInWinter", 'W', {1704157506, 7}, 1, "node_watch.cpp", 7, "w",
                 "W0102 02:05:06.000007       1 node_watch.cpp:7] w\n"},
        LineCase{"WidePidNotCut", 'E', {1704157506, 0}, 123456789, "a/b.cpp", 1000, "e",
                 "E0102 02:05:06.000000 123456789 b.cpp:1000] e\n"},
        LineCase{"TrailingNewlineKept", 'F', {1704157506, 999999}, 42, "f.cpp", 3, "done\n",
                 "F0102 02:05:06.999999      42 f.cpp:3] done\n"},
        LineCase{"EmptyMessage", 'I', {1704157506, 0}, 42, "f.cpp", 3, "",
                 "I0102 02:05:06.000000      42 f.cpp:3] \n"}),
    [](const testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST(DiagWriteTest, WritesOneLineWithCallerAndPid) {
  // An in-memory file takes the output, so nothing has to be removed from disk afterwards.
  int fd = memfd_create("diag", 0);
  ASSERT_GE(fd, 0);
  diag::redirectForTest(fd);
  // The warning must stay on the very next line and the info call right below it, because the
  // pattern expects line and line + 1.
  int line = __LINE__ + 1;
  diag::warning("Failed to watch *v1.Node: connection refused");
  diag::info("done\n");
  diag::redirectForTest(-1);

  std::string out(4096, '\0');
  // Reads from offset 0 whatever position the writes left the descriptor at.
  ssize_t n = pread(fd, out.data(), out.size(), 0);
  ::close(fd);
  ASSERT_GT(n, 0);
  out.resize(static_cast<std::size_t>(n));
  std::string pid = std::to_string(getpid());
  // The pid is right-aligned in seven columns: 4242 gets three spaces in front, and a pid of seven
  // or more digits gets none.
  std::string pidField = std::string(pid.size() < 7 ? 7 - pid.size() : 0, ' ') + pid;
  EXPECT_THAT(out, testing::MatchesRegex(
                       "W[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} " + pidField +
                       " diag_test\\.cpp:" + std::to_string(line) +
                       "\\] Failed to watch \\*v1\\.Node: connection refused\n"
                       "I[0-9]{4} [0-9:.]{15} " + pidField + " diag_test\\.cpp:" +
                       std::to_string(line + 1) + "\\] done\n"));
}

}  // namespace
