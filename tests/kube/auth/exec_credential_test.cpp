#include "kube/auth/exec_credential.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include "testing/fixed_environment.h"
#include "testing/manual_clock.h"
#include "testing/scratch_dir.h"

// The product's names, without their namespaces.
using namespace rebalancer;
using namespace rebalancer::kube;

namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

constexpr const char* kV1 = "client.authentication.k8s.io/v1";
constexpr const char* kV1beta1 = "client.authentication.k8s.io/v1beta1";

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string credentialJson(const std::string& apiVersion, const std::string& status) {
  return R"({"apiVersion":")" + apiVersion + R"(","kind":"ExecCredential","status":{)" + status +
         "}}";
}

// Whether posix_spawn reports a program that cannot be executed as an error
// number. qemu-user (the arm64 suite) runs posix_spawn's vfork child as a
// fork, whose error never reaches the parent: the child exits 127 instead.
bool spawnReportsExecErrors() {
  pid_t pid;
  char name[] = "plugin";
  char* argv[] = {name, nullptr};
  char* envp[] = {nullptr};
  if (posix_spawn(&pid, "/nonexistent/dir/plugin", nullptr, nullptr, argv, envp) != 0) return true;
  int status;
  waitpid(pid, &status, 0);
  return false;
}

class ExecCredentialTest : public ::testing::Test {
 public:
  void SetUp() override { ASSERT_FALSE(dir_.error()) << dir_.error().message(); }

  // Writes an executable shell script that counts its runs (in $n and in
  // the file "runs") before running body; returns its path.
  std::string plugin(const std::string& body, const std::string& name = "plugin") {
    fs::path path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n"
                        << "n=$(( $(cat '" << (dir_ / "runs") << "' 2>/dev/null || echo 0) + 1 ))\n"
                        << "echo $n > '" << (dir_ / "runs") << "'\n"
                        << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }

  // A plug-in that prints one credential; "$n" in status becomes the run number.
  std::string printing(const std::string& output) {
    return plugin("cat <<EOF\n" + output + "\nEOF");
  }

  int runs() {
    std::string s = readFile(dir_ / "runs");
    return s.empty() ? 0 : std::stoi(s);
  }

  static ExecConfig config(const std::string& command, const std::string& apiVersion = kV1) {
    ExecConfig c;
    c.apiVersion = apiVersion;
    c.command = command;
    c.interactiveMode = "Never";
    return c;
  }

  testing_support::ScratchDir dir_{"exec_credential_test"};
};

// On the clock it is given: the calendar time stands at 2030-01-01T00:00:00Z
// and moves only by hand.
TEST_F(ExecCredentialTest, CachesTheTokenUntilItExpires) {
  struct Case {
    const char* name;
    std::string expiry;              // "" for none
    std::chrono::seconds laterBy;    // the clock moves on this much between the two gets
    int runsAfterTwoGets;
  };
  const Case cases[] = {
      {"no expiry", "", std::chrono::hours(24 * 365), 1},
      {"expires later", "2030-01-01T01:00:00Z", std::chrono::minutes(59), 1},
      {"expired meanwhile", "2030-01-01T01:00:00Z", std::chrono::minutes(60), 2},
      {"already expired", "2001-02-03T04:05:06Z", std::chrono::seconds(0), 2},
  };
  for (const char* version : {kV1, kV1beta1}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(version) + ", " + c.name);
      fs::remove(dir_ / "runs");
      std::string status = R"("token":"tok-$n")";
      if (!c.expiry.empty()) status += R"(,"expirationTimestamp":")" + c.expiry + "\"";
      testing_support::ManualClock clock;
      clock.setWallNow(*parseExpiryTime("2030-01-01T00:00:00Z"));
      ExecCredentialProvider provider(config(printing(credentialJson(version, status)), version),
                                      "https://127.0.0.1:6443", clock);

      auto [first, err] = provider.get();
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(first.token, "tok-1");
      EXPECT_EQ(first.expiry, c.expiry.empty() ? std::nullopt : parseExpiryTime(c.expiry));
      clock.advance(c.laterBy);
      auto [second, err2] = provider.get();
      ASSERT_FALSE(err2) << err2.message();
      EXPECT_EQ(second.token, "tok-" + std::to_string(c.runsAfterTwoGets));
      EXPECT_EQ(runs(), c.runsAfterTwoGets);
    }
  }
}

TEST_F(ExecCredentialTest, InvalidateRunsThePluginAgain) {
  ExecCredentialProvider provider(
      config(printing(credentialJson(kV1, R"("token":"tok-$n")"))), "https://127.0.0.1:6443");
  EXPECT_EQ(provider.get().value.token, "tok-1");
  provider.invalidate();
  EXPECT_EQ(provider.get().value.token, "tok-2");
  EXPECT_EQ(provider.get().value.token, "tok-2");
  EXPECT_EQ(runs(), 2);
}

TEST_F(ExecCredentialTest, ReturnsAClientCertificateAndKey) {
  std::string status =
      R"("clientCertificateData":"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",)"
      R"("clientKeyData":"-----BEGIN PRIVATE KEY-----\nBBBB\n-----END PRIVATE KEY-----\n")";
  ExecCredentialProvider provider(config(printing(credentialJson(kV1beta1, status)), kV1beta1),
                                  "https://127.0.0.1:6443");
  auto [cred, err] = provider.get();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(cred.token, "");
  EXPECT_EQ(cred.clientCertificateData,
            "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(cred.clientKeyData, "-----BEGIN PRIVATE KEY-----\nBBBB\n-----END PRIVATE KEY-----\n");
}

// Failures name the plug-in and the cause, and never repeat what the plug-in
// printed beyond its apiVersion and kind: the output may hold a secret.
TEST_F(ExecCredentialTest, FailuresAreClearAndHideTheOutput) {
  struct Case {
    const char* name;
    std::string body;         // script body; empty: run `command` instead
    std::string command;
    std::string installHint;
    std::string interactiveMode = "Never";
    std::string want;         // {cmd} stands for the quoted command
    int wantRuns = 1;
  };
  const std::string secretToken = R"("token":"secret-token-123")";
  const Case cases[] = {
      {"exit status", "echo 'cannot log in' >&2; exit 3", "", "", "Never",
       "exec plugin {cmd}: exit status 3"},
      {"killed by a signal", "kill -TERM $$", "", "", "Never",
       "exec plugin {cmd}: killed by signal 15"},
      {"not in PATH", "", "no-such-credential-plugin", "Install it from the vendor's site.", "Never",
       "exec plugin {cmd}: no such file or directory\n\nInstall it from the vendor's site.", 0},
      {"missing file", "", "/nonexistent/dir/plugin", "", "Never",
       "exec plugin {cmd}: no such file or directory", 0},
      {"garbage output", "echo 'secret-token-123 {'", "", "", "Never",
       "exec plugin {cmd}: decoding output: "},
      {"truncated JSON", "printf '%s' '{\"kind\":\"ExecCredential\",\"status\":{\"token\":\"secret'",
       "", "", "Never", "exec plugin {cmd}: decoding output: "},
      {"other apiVersion", "echo '" + credentialJson(kV1beta1, secretToken) + "'", "", "", "Never",
       "exec plugin {cmd}: apiVersion \"client.authentication.k8s.io/v1beta1\" does not match "
       "\"client.authentication.k8s.io/v1\""},
      {"other kind",
       R"(echo '{"apiVersion":"client.authentication.k8s.io/v1","kind":"Status","status":{"token":"secret"}}')",
       "", "", "Never", "exec plugin {cmd}: kind \"Status\" is not \"ExecCredential\""},
      {"no status",
       R"(echo '{"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential"}')", "", "",
       "Never", "exec plugin {cmd}: output has no status"},
      {"nothing usable", "echo '" + credentialJson(kV1, R"("token":"")") + "'", "", "", "Never",
       "exec plugin {cmd}: output has neither a token nor a client certificate and key"},
      {"certificate without key",
       "echo '" + credentialJson(kV1, R"("clientCertificateData":"secret-cert")") + "'", "", "",
       "Never", "exec plugin {cmd}: output has a client certificate but no client key"},
      {"token not a string", "echo '" + credentialJson(kV1, R"("token":12345)") + "'", "", "",
       "Never", "exec plugin {cmd}: decoding output: status fields must be strings"},
      {"bad expiry",
       "echo '" + credentialJson(kV1, secretToken + R"(,"expirationTimestamp":"tomorrow")") + "'",
       "", "", "Never",
       "exec plugin {cmd}: decoding output: status.expirationTimestamp is not an RFC 3339 time"},
      {"runs too long", "exec sleep 30", "", "", "Never",
       "exec plugin {cmd}: killed after 300ms without finishing"},
      {"interactive only", "echo '" + credentialJson(kV1, secretToken) + "'", "", "", "Always",
       "exec plugin {cmd}: needs an interactive terminal (interactiveMode Always), but standard "
       "input is not a terminal",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "runs");
    ExecConfig cfg = config(c.body.empty() ? c.command : plugin(c.body));
    cfg.installHint = c.installHint;
    cfg.interactiveMode = c.interactiveMode;
    ExecCredentialProvider provider(cfg, "https://127.0.0.1:6443", Clock::real(), std::chrono::milliseconds(300));

    auto [cred, err] = provider.get();
    ASSERT_TRUE(err);
    std::string want = c.want;
    if (want.find("no such file or directory") != std::string::npos && !spawnReportsExecErrors()) {
      // Under emulation the missing program shows as the child's exit status.
      want = "exec plugin {cmd}: exit status 127";
    }
    want.replace(want.find("{cmd}"), 5, "\"" + cfg.command + "\"");
    if (want.back() == ' ') {
      EXPECT_EQ(err.message().rfind(want, 0), 0u) << err.message();
    } else {
      EXPECT_EQ(err.message(), want);
    }
    EXPECT_EQ(err.message().find("secret"), std::string::npos) << err.message();
    EXPECT_EQ(cred.token, "");
    EXPECT_EQ(runs(), c.wantRuns);
  }
}

TEST_F(ExecCredentialTest, PassesArgsEnvironmentAndExecInfo) {
  struct Case {
    bool provideClusterInfo;
    std::string wantInfo;
  };
  const Case cases[] = {
      {false,
       R"({"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1",)"
       R"("spec":{"interactive":false}})"},
      {true,
       R"({"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1",)"
       R"("spec":{"cluster":{"server":"https://127.0.0.1:6443/prefix"},"interactive":false}})"},
  };
  const std::string d = dir_.path();
  plugin("printf '%s\\n' \"$@\" > '" + d + "/args'\n"
         "printf '%s' \"$KUBERNETES_EXEC_INFO\" > '" + d + "/info'\n"
         "printf '%s|%s' \"$PLUGIN_REGION\" \"$HOME\" > '" + d + "/env'\n"
         "readlink /proc/self/fd/0 > '" + d + "/stdin'\n"
         "echo 'progress notes on standard error' >&2\n"
         "echo '" + credentialJson(kV1, R"("token":"tok")") + "'",
         "test-credential-plugin");

  // A bare command name is looked up in PATH.
  const char* oldPath = std::getenv("PATH");
  std::string savedPath = oldPath ? oldPath : "";
  setenv("PATH", (d + ":" + savedPath).c_str(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provideClusterInfo ? "with cluster info" : "without cluster info");
    ExecConfig cfg = config("test-credential-plugin");
    cfg.args = {"get-token", "--cluster", "a b"};
    cfg.env = {{"PLUGIN_REGION", "eu-west"}, {"HOME", "/plugin-home"}};
    cfg.provideClusterInfo = c.provideClusterInfo;
    ExecCredentialProvider provider(cfg, "https://127.0.0.1:6443/prefix");

    auto [cred, err] = provider.get();
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(cred.token, "tok");
    EXPECT_EQ(readFile(dir_ / "args"), "get-token\n--cluster\na b\n");
    EXPECT_EQ(readFile(dir_ / "info"), c.wantInfo);
    EXPECT_EQ(readFile(dir_ / "env"), "eu-west|/plugin-home");
    EXPECT_EQ(readFile(dir_ / "stdin"), "/dev/null\n");
  }
  setenv("PATH", savedPath.c_str(), 1);
}

// The plug-in starts from the environment it is given, not the process's:
// a variable only the process has (HOME) does not reach it.
TEST_F(ExecCredentialTest, StartsThePluginFromTheGivenEnvironment) {
  ASSERT_NE(std::getenv("HOME"), nullptr) << "the test needs a variable the given environment lacks";
  const std::string d = dir_.path();
  ExecConfig cfg = config(plugin("printf '%s|%s|%s' \"$FROM_TEST\" \"$PLUGIN_REGION\" \"${HOME-unset}\" > '" + d +
                                 "/env'\n"
                                 "echo '" + credentialJson(kV1, R"("token":"tok")") + "'"));
  cfg.env = {{"PLUGIN_REGION", "eu-west"}};
  const testing_support::FixedEnvironment given(
      {{"FROM_TEST", "given"}, {"PLUGIN_REGION", "replaced"}, {"PATH", "/usr/bin:/bin"}});
  ExecCredentialProvider provider(cfg, "https://127.0.0.1:6443", Clock::real(), ExecCredentialProvider::kDefaultTimeout,
                                  given);
  auto [cred, err] = provider.get();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(cred.token, "tok");
  EXPECT_EQ(readFile(dir_ / "env"), "given|eu-west|unset");
}

TEST_F(ExecCredentialTest, ConcurrentCallersShareOneRun) {
  ExecCredentialProvider provider(
      config(plugin("sleep 0.2\ncat <<EOF\n" + credentialJson(kV1, R"("token":"tok-$n")") + "\nEOF")),
      "https://127.0.0.1:6443");
  std::vector<std::string> tokens(6);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < tokens.size(); ++i) {
    threads.emplace_back([&, i] { tokens[i] = provider.get().value.token; });
  }
  for (auto& t : threads) t.join();
  for (const auto& t : tokens) EXPECT_EQ(t, "tok-1");
  EXPECT_EQ(runs(), 1);
}

// The output as read in memory: member order and repeats do not change the
// outcome's rules, and the faults are reported in one fixed order.
TEST(DecodeExecCredential, ReadsMembersInAnyOrderAndReportsFaultsInOneOrder) {
  const std::string v1 = kV1;
  const std::string head = R"("apiVersion":")" + v1 + R"(","kind":"ExecCredential",)";
  struct Case {
    const char* name;
    std::string output;
    std::string wantToken;  // when wantErr is empty
    std::string wantErr;
  } cases[] = {
      {"status first", R"({"status":{"token":"t1"},)" + head.substr(0, head.size() - 1) + "}", "t1", ""},
      {"repeated member: the last counts", "{" + head + R"("status":{"token":"a"},"status":{"token":"b"}})", "b", ""},
      {"escapes", "{" + head + R"("status":{"token":"tA"}})", "tA", ""},
      {"null token beside a certificate and key",
       "{" + head + R"("status":{"token":null,"clientCertificateData":"c","clientKeyData":"k"}})", "", ""},
      {"not an object", "[1]", "", "decoding output: the output is not a JSON object"},
      {"version before the status's faults", R"({"status":{"token":5},"apiVersion":"v9","kind":"ExecCredential"})",
       "", "apiVersion \"v9\" does not match \"" + v1 + "\""},
      {"null status", "{" + head + R"("status":null})", "", "decoding output: status is not an object"},
      {"trailing data", "{" + head + R"("status":{"token":"t"}} {})", "", "decoding output: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string output = c.output;
    auto [cred, err] = decodeExecCredential(output, kV1);
    EXPECT_TRUE(output.empty());
    if (c.wantErr.empty()) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(cred.token, c.wantToken);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message().rfind(c.wantErr, 0), 0u) << err.message();
      EXPECT_TRUE(cred.token.empty());
    }
  }
}

TEST(ParseExpiryTime, ParsesZonesAndFractions) {
  using namespace std::chrono;
  const auto base = sys_days(year(2024) / 5 / 1) + hours(12) + minutes(34) + seconds(56);
  struct Case {
    const char* text;
    std::optional<system_clock::time_point> want;
  };
  const Case cases[] = {
      {"2024-05-01T12:34:56Z", base},
      {"2024-05-01t12:34:56z", base},
      {"2024-05-01T14:34:56+02:00", base},
      {"2024-05-01T07:04:56-05:30", base},
      {"2024-05-01T12:34:56.25Z", base + milliseconds(250)},
      {"2024-05-01T12:34:56.123456789Z", base + nanoseconds(123456789)},
      {"2999-01-01T00:00:00Z", system_clock::time_point::max()},  // past the clock's range
      {"2024-05-01T12:34:56", std::nullopt},
      {"2024-05-01 12:34:56Z", std::nullopt},
      {"2024-13-01T12:34:56Z", std::nullopt},
      {"2023-02-29T12:34:56Z", std::nullopt},
      {"2024-05-01T24:00:00Z", std::nullopt},
      {"2024-05-01T12:34:60Z", std::nullopt},  // no leap second, as for every other time
      {"2024-05-01T12:34:56.Z", std::nullopt},
      {"2024-05-01T12:34:56Zjunk", std::nullopt},
      {"2024-05-01T12:34:56+0200", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseExpiryTime(c.text), c.want) << c.text;
  }
}

}  // namespace
