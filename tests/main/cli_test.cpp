// The built binary's command line and its first start-up step, seen from
// outside: what it writes on standard error, its exit status, and the files
// it leaves.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "testing/scratch_dir.h"
#include "testing/subprocess.h"

// The product's names, without their namespaces.
using namespace rebalancer;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::run;
using testing_support::RunOptions;

// The tests compare this text byte for byte, spaces and tabs included, so a changed flag, default
// or description must be changed here too.
std::string usageFor(const std::string& argv0) {
  return "Usage of " + argv0 + ":\n"
         "  -kubeconfig string\n"
         "    \t(optional) absolute path to the kubeconfig file (default \"/config\")\n"
         "  -max-pod-cnt int\n"
         "    \tmax pod count per node (default 3)\n";
}

// The first argument is the program name itself, not the first flag. The timeout keeps a program
// that fails to exit from blocking the tests.
RunOptions withArgs(std::vector<std::string> args) {
  RunOptions o;
  o.args = std::move(args);
  o.timeout = 30s;
  return o;
}

struct CommandLineCase {
  std::vector<std::string> args;  // after the program name
  int exitCode;
  std::string firstLine;  // before the usage block; "" for help
};

TEST(Cli, HelpAndBadCommandLinesWriteUsageAndExit) {
  // Help wins even with a value attached or after another valid flag. "08" is refused rather than
  // read as 8.
  const std::vector<CommandLineCase> cases = {
      {{"-h"}, 0, ""},
      {{"--help=x"}, 0, ""},
      {{"-max-pod-cnt=2", "-help"}, 0, ""},
      {{"-max-pod-cnt=08"}, 2, "invalid value \"08\" for flag -max-pod-cnt: parse error\n"},
      {{"-kubeconfig"}, 2, "flag needs an argument: -kubeconfig\n"},
      {{"-nope"}, 2, "flag provided but not defined: -nope\n"},
  };
  for (const CommandLineCase& c : cases) {
    std::vector<std::string> args = {POD_REBALANCER_BIN};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args.back());
    auto r = run(POD_REBALANCER_BIN, withArgs(args));
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, c.exitCode);
    // Everything goes to standard error, even help that was asked for, and the next check requires
    // standard output to stay empty.
    EXPECT_EQ(r.err, c.firstLine + usageFor(POD_REBALANCER_BIN));
    EXPECT_EQ(r.out, "");
  }
}

TEST(Cli, UsageNamesTheProgramExactlyAsTyped) {
  testing_support::ScratchDir dir("cli-test");
  ASSERT_FALSE(dir.path().empty());
  fs::create_directories(fs::path(dir.path()) / "some");
  // A link under another name shows whether the usage repeats what was typed or the path of the
  // real binary.
  fs::create_symlink(POD_REBALANCER_BIN, fs::path(dir.path()) / "some" / "name");

  RunOptions o = withArgs({"./some/name", "-h"});
  // The relative path exists only as seen from the scratch directory.
  o.cwd = dir.path();
  auto r = run("./some/name", o);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, usageFor("./some/name"));
}

// Seconds since the epoch for an RFC 3339 time to the second, or -1.
long long parseRfc3339(const std::string& text) {
  static const std::regex form(
      R"((\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(Z|([+-])(\d{2}):(\d{2})))");
  std::smatch m;
  if (!std::regex_match(text, m, form)) return -1;
  std::tm t{};
  // struct tm counts years from 1900 and months from 0.
  t.tm_year = std::stoi(m[1]) - 1900;
  t.tm_mon = std::stoi(m[2]) - 1;
  t.tm_mday = std::stoi(m[3]);
  t.tm_hour = std::stoi(m[4]);
  t.tm_min = std::stoi(m[5]);
  t.tm_sec = std::stoi(m[6]);
  // timegm reads the fields as UTC, so the machine's own zone plays no part.
  long long seconds = timegm(&t);
  if (m[7] != "Z") {
    const long long offset = std::stoll(m[9]) * 3600 + std::stoll(m[10]) * 60;
    // A time ahead of UTC is earlier than it looks: 12:00:00+02:00 is 10:00:00 UTC, so 7200
    // seconds are taken off.
    seconds += m[8] == "+" ? -offset : offset;
  }
  return seconds;
}

TEST(Cli, WithoutAnyConfigurationItCreatesTheKubeconfigAndFails) {
  testing_support::ScratchDir dir("cli-test");
  ASSERT_FALSE(dir.path().empty());
  RunOptions o = withArgs({POD_REBALANCER_BIN, "-kubeconfig=./cfg"});
  o.cwd = dir.path();  // the environment stays empty: no in-cluster settings either

  // The clock is read on both sides of the run, so the logged time must fall between the two, give
  // or take the slack below.
  const long long before = std::time(nullptr);
  auto r = run(POD_REBALANCER_BIN, o);
  const long long after = std::time(nullptr);

  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 1);
  static const std::regex line(
      R"re(time="([^"]+)" level=fatal msg="Failed: invalid configuration: no configuration has )re"
      R"re(been provided, try setting KUBERNETES_MASTER environment variable"\n)re");
  std::smatch m;
  // regex_match has to cover the whole output, so this line must be the only one.
  ASSERT_TRUE(std::regex_match(r.err, m, line)) << r.err;
  const long long stamp = parseRfc3339(m[1]);
  EXPECT_NE(stamp, -1) << m[1];
  // Generous slack: the stamp is cut to the second and machines are busy.
  EXPECT_GE(stamp, before - 2) << m[1];
  EXPECT_LE(stamp, after + 2) << m[1];

  struct stat st {};
  // The file must be there although the run failed: a regular file, left empty.
  ASSERT_EQ(stat((fs::path(dir.path()) / "cfg").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);
}

}  // namespace
