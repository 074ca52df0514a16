#include "kube/auth/exec_credential.h"

#include <algorithm>

#include <fmt/format.h>

#include "kube/auth/plugin_process.h"
#include "kube/json/json_decode.h"
#include "kube/json/json_stream.h"
#include "kube/json/json_quote.h"
#include "support/quote.h"
#include "support/rfc3339.h"
#include "support/result.h"

namespace rebalancer::kube {

namespace {

constexpr std::string_view kV1 = "client.authentication.k8s.io/v1";

// What is read of an ExecCredential. A member of the wrong type is noted
// rather than refused at once, so that the checks after the parse report
// faults in one fixed order, whatever the order of the members. Otherwise
// the rules are JsonDecoder's, as for the API's answers.
struct CredentialRecord {
  ExecCredential cred;
  bool rootIsObject = false;
  bool headerNotString = false;  // apiVersion or kind
  bool statusSeen = false;
  bool statusNotObject = false;
  bool statusFieldNotString = false;
  std::string version, kind, expiry;
};

using R = CredentialRecord;
using Cred = ExecCredential;

constexpr auto kHeaderMistyped = [](R& r) { r.headerNotString = true; };
constexpr auto kStatusFieldMistyped = [](R& r) { r.statusFieldNotString = true; };

constexpr JsonObject kStatusObject{
    jsonField<&R::cred, &Cred::token>("token", kJsonSecret, kStatusFieldMistyped),
    jsonField<&R::cred, &Cred::clientCertificateData>("clientCertificateData", kJsonString, kStatusFieldMistyped),
    jsonField<&R::cred, &Cred::clientKeyData>("clientKeyData", kJsonSecret, kStatusFieldMistyped),
    jsonField<&R::expiry>("expirationTimestamp", kJsonString, kStatusFieldMistyped)};
constexpr JsonMember<R> kStatusRow = jsonRow("status", kStatusObject);

constexpr JsonObject kCredentialObject{
    jsonField<&R::version>("apiVersion", kJsonString, kHeaderMistyped),
    jsonField<&R::kind>("kind", kJsonString, kHeaderMistyped),
    // Any status member counts as seen; null is not an object here.
    jsonRow("status", jsonSelect<R>([](R& r, JsonType type) -> const JsonMember<R>* {
              r.statusSeen = true;
              if (type == JsonType::Object) return &kStatusRow;
              r.statusNotObject = true;
              return nullptr;
            }))};
constexpr JsonMember<R> kCredentialRow = jsonRow("", kCredentialObject);

// Another root is skipped, and then refused after the parse.
constexpr auto kCredential = jsonSelect<R>([](R& r, JsonType type) -> const JsonMember<R>* {
  if (type != JsonType::Object) return nullptr;
  r.rootIsObject = true;
  return &kCredentialRow;
});

// Overwrites a string that may hold a secret before it is released.
void wipe(std::string& s) {
  std::fill(s.begin(), s.end(), '\0');
  s.clear();
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parseExpiryTime(std::string_view text) {
  using namespace std::chrono;
  auto [time, err] = parseRfc3339(text);
  if (err) return std::nullopt;
  const sys_seconds utc{seconds(time.seconds)};
  // The clock counts nanoseconds and ends in 2262; a later expiry means "never"
  // here, so it must not wrap round into the past.
  constexpr auto latest = time_point_cast<seconds>(system_clock::time_point::max()) - seconds(1);
  constexpr auto earliest = time_point_cast<seconds>(system_clock::time_point::min()) + seconds(1);
  if (utc >= latest) return system_clock::time_point::max();
  if (utc <= earliest) return system_clock::time_point::min();
  return time_point_cast<system_clock::duration>(utc) +
         duration_cast<system_clock::duration>(nanoseconds(time.nanoseconds));
}

std::string execCredentialInput(const ExecConfig& config, const std::string& serverUrl) {
  std::string spec;
  if (config.provideClusterInfo) spec += "\"cluster\":{\"server\":" + quoteJsonString(serverUrl) + "},";
  spec += "\"interactive\":false";
  return "{\"kind\":\"ExecCredential\",\"apiVersion\":" + quoteJsonString(config.apiVersion) +
         ",\"spec\":{" + spec + "}}";
}

ExecCredentialProvider::ExecCredentialProvider(ExecConfig config, std::string serverUrl, Clock& clock,
                                               std::chrono::milliseconds timeout, const Environment& env)
    : config_(std::move(config)), serverUrl_(std::move(serverUrl)), clock_(clock), timeout_(timeout), env_(env) {}

Error ExecCredentialProvider::fail(std::string_view what) const {
  return Error(fmt::format("exec plugin {}: {}", quote(config_.command), what));
}

Result<ExecCredential> ExecCredentialProvider::get() {
  auto fresh = [this](const ExecCredential& c) { return !c.expiry || clock_.wallNow() < *c.expiry; };
  {
    MutexLock lock(mu_);
    if (cached_ && fresh(*cached_)) return {*cached_, Error()};
  }
  // Callers that arrive while the plug-in runs wait here and then take its
  // result, instead of each starting the plug-in again.
  MutexLock running(runMu_);
  {
    MutexLock lock(mu_);
    if (cached_ && fresh(*cached_)) return {*cached_, Error()};
  }
  auto [cred, err] = run();
  if (err) return {ExecCredential{}, err};
  MutexLock lock(mu_);
  cached_ = cred;
  return {std::move(cred), Error()};
}

void ExecCredentialProvider::invalidate() {
  MutexLock lock(mu_);
  cached_.reset();
}

Result<ExecCredential> ExecCredentialProvider::run() {
  // Standard input is never a terminal here, so a plug-in that insists on
  // asking the user cannot work; an absent mode is taken as "IfAvailable".
  if (config_.interactiveMode == "Always") {
    return {{}, fail("needs an interactive terminal (interactiveMode Always), "
                     "but standard input is not a terminal")};
  }
  if (config_.apiVersion != kV1 && config_.apiVersion != "client.authentication.k8s.io/v1beta1") {
    return {{}, fail(fmt::format("unsupported apiVersion {}", quote(config_.apiVersion)))};
  }

  PluginProcessOptions options;
  options.command = config_.command;
  options.args = config_.args;
  options.env = config_.env;
  options.env.emplace_back("KUBERNETES_EXEC_INFO", execCredentialInput(config_, serverUrl_));
  options.timeout = timeout_;
  options.clock = &clock_;
  options.environment = &env_;
  auto proc = runPluginProcess(options);
  if (proc.err) {
    std::string what = proc.err.message();
    if (proc.notFound && !config_.installHint.empty()) what += "\n\n" + config_.installHint;
    return {{}, fail(what)};
  }

  auto [cred, err] = decodeExecCredential(proc.output, config_.apiVersion);
  if (err) return {{}, fail(err.message())};
  return {std::move(cred), Error()};
}

Result<ExecCredential> decodeExecCredential(std::string& output, std::string_view apiVersion) {
  // The output holds the secret: no error may quote it (the parser's never
  // do), and every copy of it is overwritten before release.
  CredentialRecord reader;
  ExecCredential& cred = reader.cred;
  Error parseErr;
  {
    JsonDecoder decoder(kCredential, reader);
    JsonStream stream(decoder, std::max<size_t>(output.size(), 1));
    if (!stream.feed(output) || !stream.finish()) parseErr = stream.error();
    stream.wipe();
  }
  wipe(output);
  Error err = [&]() -> Error {
    if (parseErr) return Error("decoding output: " + parseErr.message());
    if (!reader.rootIsObject) return Error("decoding output: the output is not a JSON object");
    if (reader.headerNotString) return Error("decoding output: apiVersion and kind must be strings");
    if (reader.version != apiVersion) {
      return Error(fmt::format("apiVersion {} does not match {}", quote(reader.version), quote(apiVersion)));
    }
    if (reader.kind != "ExecCredential") {
      return Error(fmt::format("kind {} is not \"ExecCredential\"", quote(reader.kind)));
    }
    if (!reader.statusSeen) return Error("output has no status");
    if (reader.statusNotObject) return Error("decoding output: status is not an object");
    if (reader.statusFieldNotString) return Error("decoding output: status fields must be strings");
    const bool hasCert = !cred.clientCertificateData.empty();
    const bool hasKey = !cred.clientKeyData.empty();
    if (hasCert != hasKey) {
      return Error(hasCert ? "output has a client certificate but no client key"
                           : "output has a client key but no client certificate");
    }
    if (cred.token.empty() && !hasCert) {
      return Error("output has neither a token nor a client certificate and key");
    }
    if (!reader.expiry.empty()) {
      cred.expiry = parseExpiryTime(reader.expiry);
      if (!cred.expiry) {
        return Error("decoding output: status.expirationTimestamp is not an RFC 3339 time");
      }
    }
    return Error();
  }();
  if (err) {
    wipe(cred.token);
    wipe(cred.clientKeyData);
    return {{}, err};
  }
  return {std::move(cred), Error()};
}

}  // namespace rebalancer::kube
