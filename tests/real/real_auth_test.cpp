// The controller against the real authenticators: a client certificate
// signed by the cluster's client CA, a bearer token, a token file, an exec
// plug-in handing out a token the server issued, and the in-cluster
// service account (token and CA in the service-account directory, seen
// through a mount namespace of the controller's own), whose token is
// replaced on disk by a fresh one and picked up without a restart. A server
// certificate from another CA is refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/real/real_cluster.h"
#include "testing/controller_kubeconfig.h"
#include "testing/log_lines.h"
#include "testing/subprocess.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Child;
using testing_support::RunOptions;

const std::string kDeployDir = real::deployDir();
const std::string kUser = "pod-rebalancer-user";
const std::string kAccount = "system:serviceaccount:pod-rebalancer:pod-rebalancer";
const std::string kAccountDir = "/var/run/secrets/kubernetes.io/serviceaccount";

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Auth : testing::Test {
  static inline std::unique_ptr<real::Cluster> cluster;
  testing_support::ScratchDir tmp{"real"};

  static void SetUpTestSuite() {
    cluster = std::make_unique<real::Cluster>(real::ClusterOptions{.nodes = 2});
    if (!cluster->up()) return;
    // The ServiceAccount and its role from deploy/ (without the Deployment),
    // and the same role for the ordinary user of the certificate and token.
    for (const char* f : {"namespace.yaml", "serviceaccount.yaml", "clusterrole.yaml", "clusterrolebinding.yaml"}) {
      auto r = cluster->kubectl({"apply", "-f", kDeployDir + "/" + f});
      if (!r.ok()) ADD_FAILURE() << r.err;
    }
    cluster->kubectl({"create", "clusterrolebinding", "pod-rebalancer-user", "--clusterrole=pod-rebalancer",
                      "--user=pod-rebalancer-user"});
  }
  static void TearDownTestSuite() { cluster.reset(); }
  void SetUp() override { ASSERT_TRUE(cluster->up()) << cluster->error(); }

  std::string accountToken(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> args = {"create", "token", "pod-rebalancer", "-n", "pod-rebalancer", "--duration", "1h"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = cluster->kubectl(args);
    EXPECT_TRUE(r.ok()) << r.err;
    return r.out.substr(0, r.out.find_last_not_of('\n') + 1);
  }

  // A kubeconfig for the cluster with the given user entry (YAML lines).
  std::string kubeconfig(const std::string& userLines, const std::string& caFile = "") const {
    std::string path = tmp.path() + "/kubeconfig";
    std::ofstream(path) << testing_support::kubeconfigText({.server = cluster->apiUrl(),
                                                            .caFile = caFile.empty() ? cluster->value("CA_FILE") : caFile,
                                                            .userYaml = userLines});
    return path;
  }

  std::unique_ptr<Child> start(const std::string& kubeconfigPath) const {
    RunOptions o;
    o.args = {"pod-rebalancer", "-kubeconfig=" + kubeconfigPath, "-max-pod-cnt=3"};
    o.env = {{"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}};
    return std::make_unique<Child>(POD_REBALANCER_BIN, o);
  }

  // Requests of `user` answered with `code` so far.
  int answered(const std::string& user, int code, const std::string& uriPrefix = "/api/v1/") const {
    int n = 0;
    for (const auto& e : cluster->audit())
      if (e.user == user && e.code == code && e.uri.rfind(uriPrefix, 0) == 0) ++n;
    return n;
  }

  // The controller, as `user`, lists the nodes, watches them, and at its
  // first pass lists the namespaces; nothing is refused.
  void expectWorksAs(Child& controller, const std::string& user) const {
    int before = answered(user, 200, "/api/v1/namespaces");
    int polls = 0;
    EXPECT_TRUE(real::waitUntil(
        [&] {
          if (polls++ % 25 == 0) cluster->touchNode("node-1");
          return answered(user, 200, "/api/v1/namespaces") > before;
        },
        60s))
        << controller.stderrSoFar();
    EXPECT_EQ(answered(user, 401) + answered(user, 403), 0);
    for (const auto& l : testing_support::programLogLines(controller.stderrSoFar()))
      EXPECT_EQ(l.rfind("error:", 0), std::string::npos) << l;
  }
};

TEST_F(Auth, ClientCertificate) {
  auto c = start(cluster->value("KUBECONFIG_USER"));
  expectWorksAs(*c, kUser);
}

TEST_F(Auth, BearerToken) {
  auto c = start(kubeconfig("    token: " + slurp(cluster->value("TOKEN_FILE"))));
  expectWorksAs(*c, kUser);
  EXPECT_EQ(c->stderrSoFar().find(slurp(cluster->value("TOKEN_FILE")).substr(0, 40)), std::string::npos);
}

TEST_F(Auth, TokenFile) {
  auto c = start(kubeconfig("    tokenFile: " + cluster->value("TOKEN_FILE") + "\n"));
  expectWorksAs(*c, kUser);
}

TEST_F(Auth, ExecPluginWithATokenTheServerIssued) {
  std::string token = accountToken();
  std::string plugin = tmp.path() + "/credential-plugin.sh";
  std::ofstream(plugin) << "#!/bin/sh\ncat <<'EOF'\n{\"apiVersion\":\"client.authentication.k8s.io/v1\","
                           "\"kind\":\"ExecCredential\",\"status\":{\"token\":\"" << token << "\"}}\nEOF\n";
  ::chmod(plugin.c_str(), 0700);
  auto c = start(kubeconfig("    exec:\n      apiVersion: client.authentication.k8s.io/v1\n      command: " + plugin +
                            "\n      interactiveMode: Never\n"));
  expectWorksAs(*c, kAccount);
}

TEST_F(Auth, ServerCertificateFromAnotherCaIsRefused) {
  // The audit log may still be taking the last requests of the earlier
  // tests' controllers: count once it has settled.
  auto settledCount = [&] {
    size_t n = cluster->audit().size();
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(300ms);
      size_t now = cluster->audit().size();
      if (now == n) break;
      n = now;
    }
    return n;
  };
  size_t before = settledCount();
  auto c = start(kubeconfig("    tokenFile: " + cluster->value("TOKEN_FILE") + "\n",
                            cluster->value("DIR") + "/pki/other-ca.crt"));
  ASSERT_TRUE(c->waitForStderr("Failed to watch", 30s)) << c->stderrSoFar();
  EXPECT_NE(c->stderrSoFar().find("certificate"), std::string::npos) << c->stderrSoFar();
  // No request got through to be answered.
  EXPECT_EQ(settledCount(), before);
}

// In a pod: an empty kubeconfig, KUBERNETES_SERVICE_HOST/PORT, and the token
// and CA in the service-account directory. The directory is a folder of the
// test's, mounted there in a mount namespace of the controller's own.
TEST_F(Auth, InClusterServiceAccountAndTokenRotation) {
  if (::geteuid() != 0 || testing_support::run("/usr/bin/unshare", {.args = {"unshare", "-m", "true"}}).exitCode != 0)
    GTEST_SKIP() << "needs root and mount namespaces (unshare -m) to mount the service-account directory";
  std::string account = tmp.path() + "/serviceaccount";
  std::filesystem::create_directories(account);
  std::filesystem::copy_file(cluster->value("CA_FILE"), account + "/ca.crt");
  // The first token is bound to a Secret: deleting the Secret revokes it at once.
  ASSERT_TRUE(cluster->kubectl({"create", "secret", "generic", "token-holder", "-n", "pod-rebalancer"}).ok());
  auto tokenFile = [&](const std::string& token) {
    std::ofstream(account + "/token.new") << token;
    std::filesystem::rename(account + "/token.new", account + "/token");  // as the kubelet swaps it
  };
  tokenFile(accountToken({"--bound-object-kind", "Secret", "--bound-object-name", "token-holder"}));
  std::ofstream(tmp.path() + "/config");  // empty: the service account is used

  std::string apiPort = cluster->value("API_PORT");
  RunOptions o;
  o.args = {"unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
            "mount -t tmpfs tmpfs /run && mkdir -p " + kAccountDir + " && mount --bind \"$0\" " + kAccountDir +
                " && exec \"$1\" -kubeconfig=\"$2\"",
            account, POD_REBALANCER_BIN, tmp.path() + "/config"};
  o.env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"TZ", "UTC"}, {"KUBERNETES_SERVICE_HOST", "127.0.0.1"},
           {"KUBERNETES_SERVICE_PORT", apiPort}};
  Child controller("/usr/bin/unshare", o);
  expectWorksAs(controller, kAccount);

  // The first token is revoked: the controller's passes are refused (401).
  // Then a fresh token is written: the token source reads the file again
  // (at most 50 s after its last read) and requests are answered again,
  // without a restart.
  ASSERT_TRUE(cluster->kubectl({"delete", "secret", "token-holder", "-n", "pod-rebalancer"}).ok());
  int polls = 0;
  ASSERT_TRUE(real::waitUntil(
      [&] {
        if (polls++ % 25 == 0) cluster->touchNode("node-1");
        return controller.stderrSoFar().find("Get nodes info error: Unauthorized") != std::string::npos;
      },
      60s))
      << controller.stderrSoFar();
  int before = answered(kAccount, 200, "/api/v1/nodes");
  tokenFile(accountToken());
  ASSERT_TRUE(real::waitUntil(
      [&] {
        if (polls++ % 25 == 0) cluster->touchNode("node-1");
        return answered(kAccount, 200, "/api/v1/nodes") > before;
      },
      90s))
      << controller.stderrSoFar();
  EXPECT_TRUE(controller.wait(0ms) == std::nullopt) << "the controller ended";
}

}  // namespace
