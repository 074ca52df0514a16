/*
 * Builds a pod's client configuration from two environment variables and the files token and
 * ca.crt in one directory. serviceAccountAvailable only looks, without opening the token;
 * serviceAccountConfig does the reading and does not repeat the check for empty variables, so it
 * relies on the caller having asked first. A token that cannot be read ends the call, while a CA
 * problem is only logged.
 */
#include "kube/config/service_account.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <sys/stat.h>

#include "support/ascii.h"
#include "support/diag.h"
#include "support/file_contents.h"
#include "support/result.h"

namespace rebalancer::kube {

namespace {

constexpr size_t kMaxTokenBytes = 1 << 20;
constexpr size_t kMaxCaBytes = 16 << 20;

std::string envValue(const Environment& env, const char* name) {
  const char* v = env.get(name);
  return v ? v : "";
}

// Counts the PEM blocks labelled CERTIFICATE that hold a certificate,
// stopping at the first thing that is not a PEM block.
int countPemCertificates(const std::string& pem) {
  // The BIO reads pem's own memory without copying it, so pem must outlive it. The caller's read
  // limit, 16 << 20 = 16,777,216 bytes, fits the int length.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return 0;
  int count = 0;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    if (std::strcmp(name, "CERTIFICATE") == 0) {
      // d2i_X509 advances the pointer it is given, so it gets a copy; data must still point to the
      // start of the block for OPENSSL_free.
      const unsigned char* p = data;
      X509* cert = d2i_X509(nullptr, &p, len);
      if (cert) {
        ++count;
        X509_free(cert);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  // Running out of PEM blocks also leaves an error in OpenSSL's per-thread queue, where a later
  // TLS call could take it for its own.
  ERR_clear_error();
  return count;
}

// Empty with a reason when the file cannot serve as the trusted CA.
std::string caFileProblem(const std::string& path) {
  auto [pem, err] = readFileContents(path, kMaxCaBytes);
  if (err) return err.message();
  if (countPemCertificates(pem) == 0) return "no PEM certificate found in " + path;
  return "";
}

}  // namespace

bool serviceAccountAvailable(const std::string& dir, const Environment& env) {
  if (envValue(env, "KUBERNETES_SERVICE_HOST").empty() || envValue(env, "KUBERNETES_SERVICE_PORT").empty()) return false;
  struct stat st;
  if (::stat((dir + "/token").c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

Result<ClientConfig> serviceAccountConfig(const std::string& dir, const Environment& env) {
  std::string host = envValue(env, "KUBERNETES_SERVICE_HOST");
  std::string port = envValue(env, "KUBERNETES_SERVICE_PORT");
  if (host.find(':') != std::string::npos) host = "[" + host + "]";

  ClientConfig config;
  config.host = "https://" + host + ":" + port;

  config.bearerTokenFile = dir + "/token";
  auto [token, err] = readFileContents(config.bearerTokenFile, kMaxTokenBytes);
  if (err) return {ClientConfig{}, err};
  // An empty token is kept as it is; the client refuses it when it starts.
  config.bearerToken = std::string(trimSpace(token));

  std::string caFile = dir + "/ca.crt";
  std::string problem = caFileProblem(caFile);
  if (problem.empty()) {
    config.caFile = caFile;
  } else {
    diag::error(fmt::format("Expected to load root CA config from {}, but got err: {}", caFile, problem));
  }
  return {std::move(config), Error()};
}

}  // namespace rebalancer::kube
