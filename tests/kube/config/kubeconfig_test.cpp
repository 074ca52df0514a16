#include "kube/config/kubeconfig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "testing/diag_capture.h"
#include "testing/fixed_environment.h"
#include "testing/scratch_dir.h"

// The product's names, without their namespaces.
using namespace rebalancer;
using namespace rebalancer::kube;

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kNoConfiguration =
    "invalid configuration: no configuration has been provided, try setting KUBERNETES_MASTER environment variable";

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string base64(const std::string& data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// A self-signed certificate in PEM form, made here so the test needs no files.
std::string makeCertificatePem() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test-ca"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return pem;
}

class ServiceEnv : public ::testing::Test {
 protected:
  void clearServiceEnv() { env_ = {}; }
  void setServiceEnv(const char* host, const char* port) {
    env_.set("KUBERNETES_SERVICE_HOST", host);
    env_.set("KUBERNETES_SERVICE_PORT", port);
  }

  // What the fallback reads instead of the process's environment.
  testing_support::FixedEnvironment env_;

  // A service-account mount with the given token and CA file contents
  // (nullptr leaves the file out).
  std::string makeServiceAccount(const char* token, const char* ca) {
    std::string dir = tmp / "serviceaccount";
    fs::create_directory(dir);
    if (token) writeFile(dir + "/token", token);
    if (ca) writeFile(dir + "/ca.crt", ca);
    return dir;
  }

  testing_support::ScratchDir tmp{"kubeconfig-test"};
};

// ---------------------------------------------------------------- isExist

TEST(IsExist, ReportsExistenceAndOnlyUnexpectedFailures) {
  testing_support::ScratchDir tmp{"kubeconfig-test"};
  writeFile(tmp / "file", "x");
  fs::create_directory(tmp / "dir");
  ::symlink((tmp / "nowhere").c_str(), (tmp / "dangling").c_str());
  ::symlink((tmp / "file").c_str(), (tmp / "link").c_str());

  struct Case {
    std::string path;
    bool exists;
    std::string error;
  } cases[] = {
      {tmp / "file", true, ""},
      {tmp / "link", true, ""},
      {tmp / "dir", true, ""},
      {tmp / "missing", false, ""},
      {tmp / "dangling", false, ""},
      {tmp / "missing/config", false, ""},
      {tmp / "file/config", false, "stat " + (tmp / "file/config") + ": not a directory"},
  };
  for (const Case& c : cases) {
    auto [exists, err] = isExist(c.path);
    EXPECT_EQ(exists, c.exists) << c.path;
    EXPECT_EQ(err.message(), c.error) << c.path;
    EXPECT_EQ(static_cast<bool>(err), !c.error.empty()) << c.path;
  }
}

// ---------------------------------------------------------- createEmptyFile

TEST(CreateEmptyFile, CreatesWithModeLessUmaskAndTruncates) {
  testing_support::ScratchDir tmp{"kubeconfig-test"};
  for (mode_t mask : {mode_t{022}, mode_t{0}, mode_t{077}}) {
    std::string path = tmp / ("config-" + std::to_string(mask));
    mode_t old = ::umask(mask);
    Error err = createEmptyFile(path);
    ::umask(old);
    ASSERT_FALSE(err) << err.message();
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    EXPECT_EQ(st.st_size, 0);
  }

  writeFile(tmp / "full", "apiVersion: v1\n");
  ASSERT_FALSE(createEmptyFile(tmp / "full"));
  EXPECT_EQ(readFile(tmp / "full"), "");

  // Through a dangling link the link's target is created.
  ::symlink((tmp / "target").c_str(), (tmp / "dangling").c_str());
  ASSERT_FALSE(createEmptyFile(tmp / "dangling"));
  EXPECT_TRUE(fs::is_regular_file(tmp / "target"));
}

TEST(CreateEmptyFile, ReportsTheSystemsReason) {
  testing_support::ScratchDir tmp{"kubeconfig-test"};
  writeFile(tmp / "file", "x");
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {tmp / "missing/config", "open " + (tmp / "missing/config") + ": no such file or directory"},
      {tmp / "file/config", "open " + (tmp / "file/config") + ": not a directory"},
      {tmp.path(), "open " + tmp.path() + ": is a directory"},
      {"", "open : no such file or directory"},
  };
  for (const Case& c : cases) EXPECT_EQ(createEmptyFile(c.path).message(), c.error) << c.path;
}

// ------------------------------------------------------- complete kubeconfig

const std::string kCertPem = "-----BEGIN CERTIFICATE-----\nY2VydA==\n-----END CERTIFICATE-----\n";

std::string completeYaml() {
  return R"(apiVersion: v1
kind: Config
current-context: main
preferences: {}
clusters:
- name: other
  cluster:
    server: https://other.example:6443
- name: prod
  cluster:
    server: https://127.0.0.1:6443
    certificate-authority: certs/ca.crt
    insecure-skip-tls-verify: false
    tls-server-name: api.internal
    proxy-url: socks5://127.0.0.1:1080
contexts:
- name: spare
  context: {cluster: other, user: nobody}
- name: main
  context:
    cluster: prod
    user: admin
    namespace: team
users:
- name: admin
  user:
    token: tok-123
    tokenFile: ../tokens/t
    client-certificate-data: )" +
         base64(kCertPem) + R"(
    client-key: /abs/client.key
    username: alice
    password: pw
    as: bob
    as-groups: [g1, g2]
    as-user-extra:
      scopes: [read, write]
    exec:
      apiVersion: client.authentication.k8s.io/v1
      command: ./bin/cred
      args: [--flag, value]
      env:
      - name: A
        value: "1"
      - name: B
        value: two
      installHint: ask the admin
      provideClusterInfo: true
      interactiveMode: Never
)";
}

std::string completeJson() {
  return R"({"apiVersion": "v1", "kind": "Config", "current-context": "main", "preferences": {},
  "clusters": [
    {"name": "other", "cluster": {"server": "https://other.example:6443"}},
    {"name": "prod", "cluster": {"server": "https://127.0.0.1:6443", "certificate-authority": "certs/ca.crt",
      "insecure-skip-tls-verify": false, "tls-server-name": "api.internal",
      "proxy-url": "socks5://127.0.0.1:1080"}}],
  "contexts": [
    {"name": "spare", "context": {"cluster": "other", "user": "nobody"}},
    {"name": "main", "context": {"cluster": "prod", "user": "admin", "namespace": "team"}}],
  "users": [{"name": "admin", "user": {
    "token": "tok-123", "tokenFile": "../tokens/t",
    "client-certificate-data": ")" +
         base64(kCertPem) + R"(", "client-key": "/abs/client.key",
    "username": "alice", "password": "pw",
    "as": "bob", "as-groups": ["g1", "g2"], "as-user-extra": {"scopes": ["read", "write"]},
    "exec": {"apiVersion": "client.authentication.k8s.io/v1", "command": "./bin/cred",
      "args": ["--flag", "value"], "env": [{"name": "A", "value": "1"}, {"name": "B", "value": "two"}],
      "installHint": "ask the admin", "provideClusterInfo": true, "interactiveMode": "Never"}}}]
})";
}

class LoadClientConfig : public ServiceEnv {};

TEST_F(LoadClientConfig, UsesTheCurrentContextsEntriesFromYamlOrJson) {
  // In a pod, to show that a complete file is used without consulting it.
  setServiceEnv("10.0.0.1", "443");
  std::string saDir = makeServiceAccount("sa-token", nullptr);
  fs::create_directories(tmp / "home/sub");
  const std::string base = tmp / "home/sub";

  for (const std::string& text : {completeYaml(), completeJson()}) {
    std::string path = base + "/config";
    writeFile(path, text);
    testing_support::DiagCapture diagnostics;

    auto [config, err] = loadClientConfig(path, saDir, env_);

    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(config.host, "https://127.0.0.1:6443");
    EXPECT_EQ(config.caFile, base + "/certs/ca.crt");
    EXPECT_EQ(config.caData, "");
    EXPECT_FALSE(config.insecure);
    EXPECT_EQ(config.tlsServerName, "api.internal");
    EXPECT_EQ(config.proxyUrl, "socks5://127.0.0.1:1080");
    EXPECT_EQ(config.bearerToken, "tok-123");
    EXPECT_EQ(config.bearerTokenFile, tmp / "home/tokens/t");
    EXPECT_EQ(config.certFile, "");
    EXPECT_EQ(config.certData, kCertPem);
    EXPECT_EQ(config.keyFile, "/abs/client.key");
    EXPECT_EQ(config.username, "alice");
    EXPECT_EQ(config.password, "pw");
    EXPECT_EQ(config.impersonateUser, "bob");
    EXPECT_EQ(config.impersonateGroups, (std::vector<std::string>{"g1", "g2"}));
    EXPECT_EQ(config.impersonateExtra,
              (std::map<std::string, std::vector<std::string>>{{"scopes", {"read", "write"}}}));
    EXPECT_EQ(config.authProviderName, "");
    ASSERT_TRUE(config.exec.has_value());
    EXPECT_EQ(config.exec->apiVersion, "client.authentication.k8s.io/v1");
    EXPECT_EQ(config.exec->command, base + "/bin/cred");
    EXPECT_EQ(config.exec->args, (std::vector<std::string>{"--flag", "value"}));
    EXPECT_EQ(config.exec->env,
              (std::vector<std::pair<std::string, std::string>>{{"A", "1"}, {"B", "two"}}));
    EXPECT_EQ(config.exec->installHint, "ask the admin");
    EXPECT_TRUE(config.exec->provideClusterInfo);
    EXPECT_EQ(config.exec->interactiveMode, "Never");
    // The service account was not looked at (its missing CA would be reported),
    // and the file is left as it was.
    EXPECT_EQ(diagnostics.text(), "");
    EXPECT_EQ(readFile(path), text);
  }
}

TEST_F(LoadClientConfig, KeepsOtherEntryForms) {
  std::string path = tmp / "config";
  writeFile(path, "current-context: c\n"
                  "contexts: [{name: c, context: {cluster: k, user: u}}]\n"
                  "clusters: [{name: k, cluster: {server: 'example:8080', insecure-skip-tls-verify: true,\n"
                  "  certificate-authority-data: " + base64(kCertPem) + "}}]\n"
                  "users:\n"
                  "- name: u\n"
                  "  user:\n"
                  "    client-certificate: client.crt\n"
                  "    client-key-data: " + base64("KEY") + "\n"
                  "    auth-provider: {name: oidc, config: {id-token: secret}}\n");
  auto [config, err] = loadClientConfig(path, tmp / "no-sa", env_);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(config.host, "example:8080");
  EXPECT_TRUE(config.insecure);
  EXPECT_EQ(config.caData, kCertPem);
  EXPECT_EQ(config.certFile, tmp / "client.crt");
  EXPECT_EQ(config.keyData, "KEY");
  EXPECT_EQ(config.authProviderName, "oidc");
  EXPECT_FALSE(config.exec.has_value());

  // A context without a user, and a bare exec command looked up in PATH later.
  writeFile(path, "current-context: c\n"
                  "contexts: [{name: c, context: {cluster: k}}]\n"
                  "clusters: [{name: k, cluster: {server: http://h}}]\n"
                  "users: [{name: u, user: {exec: {command: cred-helper, apiVersion: "
                  "client.authentication.k8s.io/v1beta1}}}]\n");
  auto [anonymous, err2] = loadClientConfig(path, tmp / "no-sa", env_);
  ASSERT_FALSE(err2) << err2.message();
  EXPECT_EQ(anonymous.host, "http://h");
  EXPECT_FALSE(anonymous.exec.has_value());
  EXPECT_EQ(anonymous.bearerToken, "");
}

// ------------------------------------------------------------- the outcomes

TEST_F(LoadClientConfig, OutcomesOfTheFileWithExactTexts) {
  const std::string path = tmp / "config";
  const std::string loading = "error loading config file \"" + path + "\": ";
  const std::string selectTheCluster =
      "current-context: c\ncontexts: [{name: c, context: {cluster: k, user: u}}]\n"
      "users: [{name: u, user: {}}]\n";
  struct Case {
    const char* name;
    std::string content;
    std::string error;
  } cases[] = {
      {"zero bytes", "", kNoConfiguration},
      {"white space and comments", "  \n# nothing here\n\n", kNoConfiguration},
      {"empty mapping", "{}\n", kNoConfiguration},
      {"no current context", "clusters: [{name: k, cluster: {server: https://h}}]\n", kNoConfiguration},
      {"context names a missing cluster",
       "current-context: c\ncontexts: [{name: c, context: {cluster: gone}}]\n"
       "clusters: [{name: k, cluster: {server: https://h}}]\n",
       kNoConfiguration},
      {"missing context", "current-context: nope\ncontexts: [{name: c, context: {cluster: k}}]\n",
       "invalid configuration: [context was not found for specified context: nope, cluster has no server defined]"},
      {"cluster without server", selectTheCluster + "clusters: [{name: k, cluster: {tls-server-name: x}}]\n",
       "invalid configuration: no server found for cluster \"k\""},
      {"cluster name quoted", "current-context: c\ncontexts: [{name: c, context: {cluster: 'a\"b'}}]\n"
                              "clusters: [{name: 'a\"b', cluster: {}}]\n",
       "invalid configuration: no server found for cluster \"a\\\"b\""},
      {"several failed checks",
       "current-context: c\ncontexts: [{name: c, context: {cluster: k, user: u}}]\n"
       "clusters: [{name: k, cluster: {}}]\n"
       "users: [{name: u, user: {client-certificate: c.crt}}]\n",
       "invalid configuration: [no server found for cluster \"k\", client certificate of user \"u\" has no client key]"},
      {"not YAML", "clusters: [a, b\n", loading + "yaml: line 2, column 1: end of sequence flow not found"},
      {"not a kubeconfig", "- a\n- b\n", loading + "line 1, column 1: a kubeconfig must be a mapping"},
      {"clusters not a list", "clusters: yes\n", loading + "line 1, column 11: \"clusters\" must be a list"},
      {"bad base64", "clusters:\n- name: k\n  cluster:\n    certificate-authority-data: '*not base64*'\n",
       loading + "line 4, column 33: \"certificate-authority-data\" is not valid base64"},
      {"flag not a boolean", "clusters: [{name: k, cluster: {insecure-skip-tls-verify: \"true\"}}]\n",
       loading + "line 1, column 58: \"insecure-skip-tls-verify\" must be true or false"},
      {"other kind", "apiVersion: v1\nkind: Pod\n", loading + "line 2, column 7: unsupported kind, want \"Config\""},
      {"duplicate name", "users: [{name: u}, {name: u}]\n",
       loading + "line 1, column 27: duplicate name in \"users\""},
  };
  for (const Case& c : cases) {
    writeFile(path, c.content);
    auto [config, err] = loadClientConfig(path, tmp / "no-sa", env_);
    EXPECT_EQ(err.message(), c.error) << c.name;
    EXPECT_EQ(config.host, "") << c.name;
  }
}

TEST_F(LoadClientConfig, OutcomesOfThePath) {
  writeFile(tmp / "file", "x");
  fs::create_directory(tmp / "dir");
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {tmp / "dir", "error loading config file \"" + (tmp / "dir") + "\": read " + (tmp / "dir") +
                        ": is a directory"},
      {tmp / "gone", "stat " + (tmp / "gone") + ": no such file or directory"},
      {tmp / "file/config", "stat " + (tmp / "file/config") + ": not a directory"},
  };
  for (const Case& c : cases) EXPECT_EQ(loadClientConfig(c.path, tmp / "no-sa", env_).err.message(), c.error);
}

// Checks whose wording is ours: each must fail, name the entry and the problem.
TEST_F(LoadClientConfig, RefusesInconsistentEntries) {
  const std::string head =
      "current-context: c\ncontexts: [{name: c, context: {cluster: k, user: u}}]\n";
  const std::string server = "clusters: [{name: k, cluster: {server: https://h}}]\n";
  const std::string exec = "users: [{name: u, user: {exec: {command: x, ";
  struct Case {
    std::string body;
    std::vector<std::string> phrases;
  } cases[] = {
      {"clusters: [{name: k, cluster: {server: https://h, certificate-authority: ca,"
       " certificate-authority-data: " + base64("x") + "}}]\nusers: [{name: u}]\n",
       {"certificate-authority", "\"k\""}},
      {"clusters: [{name: k, cluster: {server: https://h, proxy-url: 'ftp://p:1'}}]\nusers: [{name: u}]\n",
       {"\"ftp\"", "\"k\"", "http, https or socks5"}},
      {"clusters: [{name: k, cluster: {server: https://h, proxy-url: 'u:secret@p'}}]\nusers: [{name: u}]\n",
       {"proxy URL", "\"k\""}},
      {server + "users: [{name: other}]\n", {"user \"u\" was not found"}},
      {server + "users: [{name: u, user: {client-certificate: a, client-certificate-data: " + base64("x") +
           ", client-key: k}}]\n",
       {"client-certificate", "\"u\""}},
      {server + "users: [{name: u, user: {client-key-data: " + base64("x") + "}}]\n",
       {"client key", "no client certificate", "\"u\""}},
      {server + "users: [{name: u, user: {as-groups: [g]}}]\n", {"impersonat", "\"u\""}},
      {server + "users: [{name: u, user: {auth-provider: {name: p}, exec: {command: x, apiVersion: "
                "client.authentication.k8s.io/v1beta1}}}]\n",
       {"auth-provider", "exec", "\"u\""}},
      {server + exec + "apiVersion: client.authentication.k8s.io/v1alpha1}}}]\n", {"apiVersion", "\"u\""}},
      {server + exec + "apiVersion: client.authentication.k8s.io/v1}}}]\n", {"interactiveMode", "\"u\""}},
      {server + exec + "apiVersion: client.authentication.k8s.io/v1beta1, interactiveMode: Sometimes}}}]\n",
       {"interactiveMode", "\"Sometimes\""}},
      {server + "users: [{name: u, user: {exec: {apiVersion: client.authentication.k8s.io/v1beta1}}}]\n",
       {"command", "\"u\""}},
  };
  for (const Case& c : cases) {
    writeFile(tmp / "config", head + c.body);
    Error err = loadClientConfig(tmp / "config", tmp / "no-sa", env_).err;
    ASSERT_TRUE(err) << c.body;
    EXPECT_THAT(err.message(), HasSubstr("invalid configuration: ")) << c.body;
    for (const std::string& p : c.phrases) EXPECT_THAT(err.message(), HasSubstr(p)) << c.body;
    EXPECT_THAT(err.message(), Not(HasSubstr("secret"))) << c.body;
  }
}

// A context named on the command line takes the place of the current one:
// its cluster and user are used, and one that cannot be used is an error,
// never the service account in its place.
TEST_F(LoadClientConfig, NamedContextReplacesTheCurrentOne) {
  setServiceEnv("10.0.0.1", "443");
  std::string saDir = makeServiceAccount("sa-token", nullptr);
  writeFile(tmp / "config",
            "current-context: main\n"
            "clusters: [{name: prod, cluster: {server: 'https://prod:6443'}},"
            " {name: other, cluster: {server: 'https://other:6443'}}]\n"
            "contexts: [{name: main, context: {cluster: prod, user: admin}},"
            " {name: spare, context: {cluster: other, user: guest}},"
            " {name: stray, context: {cluster: gone}}, {name: lost, context: {cluster: other, user: nobody}}]\n"
            "users: [{name: admin, user: {token: t-admin}}, {name: guest, user: {token: t-guest}}]\n");
  auto [current, currentErr] = loadClientConfigForContext(tmp / "config", "", saDir, env_);
  ASSERT_FALSE(currentErr) << currentErr.message();
  EXPECT_EQ(current.bearerToken, "t-admin");
  auto [spare, spareErr] = loadClientConfigForContext(tmp / "config", "spare", saDir, env_);
  ASSERT_FALSE(spareErr) << spareErr.message();
  EXPECT_EQ(spare.host, "https://other:6443");
  EXPECT_EQ(spare.bearerToken, "t-guest");

  struct Case {
    const char* context;
    const char* error;
  } cases[] = {
      {"missing", "invalid configuration: [context was not found for specified context: missing, "
                  "cluster has no server defined]"},
      {"stray", "invalid configuration: cluster \"gone\" was not found for context \"stray\""},
      {"lost", "invalid configuration: user \"nobody\" was not found for context \"lost\""},
  };
  for (const Case& c : cases) {
    auto [config, err] = loadClientConfigForContext(tmp / "config", c.context, saDir, env_);
    EXPECT_EQ(err.message(), c.error) << c.context;
    EXPECT_EQ(config.host, "") << c.context;
  }
}

// The file may hold tokens and keys: a decoding error must not repeat any of it.
TEST_F(LoadClientConfig, DecodingErrorsNeverQuoteTheFile) {
  const char* broken[] = {
      "users: [{name: u, user: {token: \"s3cr3t\\q\"}}]\n",           // bad escape
      "users: [{name: u, user: {token: s3cr3t: more}}]\n",            // bad map value
      "users: [{name: u, user: {token: s3cr3t}\n",                   // unterminated flow
      "users:\n- name: u\n  user: {token: *s3cr3t}\n",              // undefined alias
      "a: !<s3cr3t x\n",                                                // unterminated tag
      "users:\n- name: u\n\tuser: {token: s3cr3t}\n",                  // tab indentation
      "users: [{name: u, user: {token: [s3cr3t]}}]\n",                 // wrong type
      "users: [{name: u, user: {client-key-data: 's3cr3t!'}}]\n",     // bad base64
      "%YAML s3cr3t\n---\na: b\n",                                      // bad directive
      "users: [{name: u, user: {token: \"\\us3cr3t\"}}]\n",           // bad unicode escape
  };
  for (const char* text : broken) {
    writeFile(tmp / "config", text);
    Error err = loadClientConfig(tmp / "config", tmp / "no-sa", env_).err;
    ASSERT_TRUE(err) << text;
    EXPECT_THAT(err.message(), HasSubstr("error loading config file")) << text;
    EXPECT_THAT(err.message(), HasSubstr("line ")) << text;
    EXPECT_THAT(err.message(), Not(HasSubstr("s3cr3t"))) << err.message();
    EXPECT_THAT(err.message(), Not(HasSubstr("3cr"))) << err.message();
  }
}

// ------------------------------------------------- service-account fallback

TEST_F(LoadClientConfig, FallsBackToTheServiceAccountWhenNothingIsSelected) {
  std::string ca = makeCertificatePem();
  std::string saDir = makeServiceAccount("  token-abc\n", ca.c_str());
  struct Case {
    const char* host;
    const char* content;
    std::string server;
  } cases[] = {
      {"10.96.0.1", "", "https://10.96.0.1:443"},
      {"fd00::1", "", "https://[fd00::1]:443"},
      {"kubernetes.default.svc", "# only a comment\n", "https://kubernetes.default.svc:443"},
      {"10.96.0.1", "clusters: [{name: k, cluster: {server: https://elsewhere}}]\n", "https://10.96.0.1:443"},
  };
  for (const Case& c : cases) {
    setServiceEnv(c.host, "443");
    writeFile(tmp / "config", c.content);
    testing_support::DiagCapture diagnostics;

    auto [config, err] = loadClientConfig(tmp / "config", saDir, env_);

    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(config.host, c.server);
    EXPECT_EQ(config.bearerToken, "token-abc");
    EXPECT_EQ(config.bearerTokenFile, saDir + "/token");
    EXPECT_EQ(config.caFile, saDir + "/ca.crt");
    EXPECT_EQ(config.caData, "");
    EXPECT_EQ(config.tlsServerName, "");
    EXPECT_EQ(config.certFile + config.certData + config.keyFile + config.keyData, "");
    EXPECT_FALSE(config.insecure);
    EXPECT_EQ(diagnostics.text(), "");
  }
}

TEST_F(LoadClientConfig, UnusableCaFileMeansSystemRootsAfterADiagnostic) {
  std::string pem = makeCertificatePem();
  struct Case {
    const char* name;
    const char* ca;  // nullptr: no file
    std::string reason;
  } cases[] = {
      {"missing", nullptr, "open " + (tmp / "serviceaccount/ca.crt") + ": no such file or directory"},
      {"garbage", "not a certificate\n", "no PEM certificate found in " + (tmp / "serviceaccount/ca.crt")},
      {"PEM that is no certificate", "-----BEGIN CERTIFICATE-----\nbm9wZQ==\n-----END CERTIFICATE-----\n",
       "no PEM certificate found in " + (tmp / "serviceaccount/ca.crt")},
  };
  for (const Case& c : cases) {
    fs::remove_all(tmp / "serviceaccount");
    std::string saDir = makeServiceAccount("tok", c.ca);
    setServiceEnv("10.0.0.1", "6443");
    writeFile(tmp / "config", "");
    testing_support::DiagCapture diagnostics;

    auto [config, err] = loadClientConfig(tmp / "config", saDir, env_);

    ASSERT_FALSE(err) << c.name << ": " << err.message();
    EXPECT_EQ(config.host, "https://10.0.0.1:6443") << c.name;
    EXPECT_EQ(config.caFile, "") << c.name;
    EXPECT_EQ(config.caData, "") << c.name;
    std::string line = diagnostics.text();
    EXPECT_THAT(line, ::testing::StartsWith("E")) << c.name;
    EXPECT_THAT(line, ::testing::EndsWith("] Expected to load root CA config from " + saDir +
                                          "/ca.crt, but got err: " + c.reason + "\n"))
        << c.name;
  }

  // Several blocks: the first one unusable, a good certificate after it.
  fs::remove_all(tmp / "serviceaccount");
  std::string mixed = "-----BEGIN PRIVATE KEY-----\nbm9wZQ==\n-----END PRIVATE KEY-----\n" + pem;
  std::string saDir = makeServiceAccount("tok", mixed.c_str());
  setServiceEnv("10.0.0.1", "6443");
  testing_support::DiagCapture diagnostics;
  EXPECT_EQ(loadClientConfig(tmp / "config", saDir, env_).value.caFile, saDir + "/ca.crt");
  EXPECT_EQ(diagnostics.text(), "");
}

TEST_F(LoadClientConfig, NoFallbackUnlessEveryConditionHolds) {
  struct Case {
    const char* name;
    const char* host;  // nullptr: unset
    const char* port;
    bool tokenIsDirectory;
    bool tokenMissing;
  } cases[] = {
      {"outside a pod", nullptr, nullptr, false, false},
      {"host empty", "", "443", false, false},
      {"port unset", "10.0.0.1", nullptr, false, false},
      {"token is a directory", "10.0.0.1", "443", true, false},
      {"token missing", "10.0.0.1", "443", false, true},
  };
  for (const Case& c : cases) {
    clearServiceEnv();
    if (c.host) env_.set("KUBERNETES_SERVICE_HOST", c.host);
    if (c.port) env_.set("KUBERNETES_SERVICE_PORT", c.port);
    fs::remove_all(tmp / "serviceaccount");
    std::string saDir = makeServiceAccount(nullptr, makeCertificatePem().c_str());
    if (c.tokenIsDirectory) fs::create_directory(saDir + "/token");
    if (!c.tokenMissing && !c.tokenIsDirectory) writeFile(saDir + "/token", "tok");
    writeFile(tmp / "config", "");

    auto [config, err] = loadClientConfig(tmp / "config", saDir, env_);
    EXPECT_EQ(err.message(), kNoConfiguration) << c.name;
  }
}

TEST_F(LoadClientConfig, ServiceAccountTokenEdgeCases) {
  setServiceEnv("10.0.0.1", "443");
  writeFile(tmp / "config", "");

  // An empty token is passed on; the client refuses it when it starts.
  std::string saDir = makeServiceAccount("", makeCertificatePem().c_str());
  auto [config, err] = loadClientConfig(tmp / "config", saDir, env_);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(config.bearerToken, "");
  EXPECT_EQ(config.bearerTokenFile, saDir + "/token");

  // A token that exists but cannot be opened (a socket: open fails even for
  // root) ends with the system's message.
  fs::remove(saDir + "/token");
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string tokenPath = saDir + "/token";
  ASSERT_LT(tokenPath.size(), sizeof addr.sun_path);
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", tokenPath.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  Error unreadable = loadClientConfig(tmp / "config", saDir, env_).err;
  ::close(sock);
  EXPECT_EQ(unreadable.message(), "open " + tokenPath + ": no such device or address");
}

}  // namespace
