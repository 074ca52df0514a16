// A credential plug-in's standard output, decoded as the client does. The
// output holds secrets: no error may quote the token or key it carries, the
// input is wiped, and a decoded credential is complete.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "fuzz_check.h"
#include "kube/auth/exec_credential.h"

// The product's names, without their namespaces.
using namespace rebalancer;
using namespace rebalancer::kube;

namespace {

// The secrets in the input as an independent parser sees them:
// status.token and status.clientKeyData when they are strings.
void secretsOf(std::string_view input, std::string& token, std::string& key) {
  simdjson::dom::parser parser;
  simdjson::padded_string padded(input);
  simdjson::dom::object status;
  if (parser.parse(padded)["status"].get_object().get(status)) return;
  std::string_view s;
  if (!status["token"].get_string().get(s)) token.assign(s);
  if (!status["clientKeyData"].get_string().get(s)) key.assign(s);
}

// Seeds and the dictionary plant this in secrets. A secret that carries it
// cannot be mistaken for the error's own words; it is checked unless it also
// stands elsewhere in the input (apiVersion and kind are quoted on purpose).
constexpr std::string_view kMarker = "FUZZSECRET";

bool mustNotAppear(const std::string& secret, std::string_view input) {
  if (secret.find(kMarker) == std::string::npos) return false;
  size_t count = 0;
  for (size_t at = input.find(secret); at != std::string_view::npos; at = input.find(secret, at + 1)) ++count;
  return count == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the expected apiVersion.
  const std::string_view apiVersion = (data[0] & 1) ? "client.authentication.k8s.io/v1"
                                                    : "client.authentication.k8s.io/v1beta1";
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string output(input);
  const char* buffer = output.data();  // clear() keeps the buffer, so it can be read after
  const size_t length = output.size();
  auto [cred, err] = decodeExecCredential(output, apiVersion);
  FUZZ_CHECK(output.empty());
  if (output.data() == buffer) FUZZ_CHECK(std::all_of(buffer, buffer + length, [](char c) { return c == '\0'; }));

  if (err) {
    FUZZ_CHECK(!err.message().empty());
    FUZZ_CHECK(cred.token.empty() && cred.clientKeyData.empty());
    std::string token, key;
    secretsOf(input, token, key);
    if (mustNotAppear(token, input)) FUZZ_CHECK(err.message().find(token) == std::string::npos);
    if (mustNotAppear(key, input)) FUZZ_CHECK(err.message().find(key) == std::string::npos);
    return 0;
  }
  // A credential is a token, or a certificate with its key.
  FUZZ_CHECK(!cred.token.empty() || !cred.clientCertificateData.empty());
  FUZZ_CHECK(cred.clientCertificateData.empty() == cred.clientKeyData.empty());
  return 0;
}
