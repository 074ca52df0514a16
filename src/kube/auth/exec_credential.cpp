#include "kube/auth/exec_credential.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <simdjson.h>

#include "kube/auth/plugin_process.h"
#include "support/quote.h"

namespace {

constexpr std::string_view kV1 = "client.authentication.k8s.io/v1";

std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// Reads an optional string member; absent (or null) gives "".
simdjson::error_code optionalString(simdjson::dom::object obj, std::string_view key,
                                    std::string& out) {
  simdjson::dom::element value;
  auto err = obj.at_key(key).get(value);
  if (err == simdjson::NO_SUCH_FIELD || (!err && value.is_null())) {
    out.clear();
    return simdjson::SUCCESS;
  }
  if (err) return err;
  std::string_view s;
  err = value.get_string().get(s);
  if (!err) out.assign(s);
  return err;
}

bool readInt(std::string_view text, size_t pos, size_t len, int& out) {
  if (pos + len > text.size()) return false;
  for (size_t i = pos; i < pos + len; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return std::from_chars(text.data() + pos, text.data() + pos + len, out).ec == std::errc();
}

// Overwrites a string that may hold a secret before it is released.
void wipe(std::string& s) {
  std::fill(s.begin(), s.end(), '\0');
  s.clear();
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parseRfc3339(std::string_view t) {
  using namespace std::chrono;
  int year, month, day, hour, minute, second;
  if (!readInt(t, 0, 4, year) || t.size() < 20 || t[4] != '-' || !readInt(t, 5, 2, month) ||
      t[7] != '-' || !readInt(t, 8, 2, day) || (t[10] != 'T' && t[10] != 't') ||
      !readInt(t, 11, 2, hour) || t[13] != ':' || !readInt(t, 14, 2, minute) || t[16] != ':' ||
      !readInt(t, 17, 2, second)) {
    return std::nullopt;
  }
  year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                      std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;

  size_t pos = 19;
  nanoseconds fraction{0};
  if (pos < t.size() && t[pos] == '.') {
    size_t start = ++pos;
    long long scale = 100000000, ns = 0;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
      ns += (t[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
    fraction = nanoseconds(ns);
  }

  minutes offset{0};
  if (pos < t.size() && (t[pos] == 'Z' || t[pos] == 'z')) {
    ++pos;
  } else if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) {
    int oh, om;
    if (!readInt(t, pos + 1, 2, oh) || pos + 3 >= t.size() || t[pos + 3] != ':' ||
        !readInt(t, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = hours(oh) + minutes(om);
    if (t[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != t.size()) return std::nullopt;

  sys_seconds utc = sys_days(date) + hours(hour) + minutes(minute) + seconds(second) - offset;
  // The clock counts nanoseconds and ends in 2262; a later expiry means "never"
  // here, so it must not wrap round into the past.
  constexpr auto latest = time_point_cast<seconds>(system_clock::time_point::max()) - seconds(1);
  constexpr auto earliest = time_point_cast<seconds>(system_clock::time_point::min()) + seconds(1);
  if (utc >= latest) return system_clock::time_point::max();
  if (utc <= earliest) return system_clock::time_point::min();
  return time_point_cast<system_clock::duration>(utc) + duration_cast<system_clock::duration>(fraction);
}

std::string execCredentialInput(const ExecConfig& config, const std::string& serverUrl) {
  std::string spec;
  if (config.provideClusterInfo) spec += "\"cluster\":{\"server\":" + jsonString(serverUrl) + "},";
  spec += "\"interactive\":false";
  return "{\"kind\":\"ExecCredential\",\"apiVersion\":" + jsonString(config.apiVersion) +
         ",\"spec\":{" + spec + "}}";
}

ExecCredentialProvider::ExecCredentialProvider(ExecConfig config, std::string serverUrl,
                                               std::chrono::milliseconds timeout)
    : config_(std::move(config)), serverUrl_(std::move(serverUrl)), timeout_(timeout) {}

Error ExecCredentialProvider::fail(std::string_view what) const {
  return Error(fmt::format("exec plugin {}: {}", quote(config_.command), what));
}

std::pair<ExecCredential, Error> ExecCredentialProvider::get() {
  auto fresh = [](const ExecCredential& c) {
    return !c.expiry || std::chrono::system_clock::now() < *c.expiry;
  };
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (cached_ && fresh(*cached_)) return {*cached_, Error()};
  }
  // Callers that arrive while the plug-in runs wait here and then take its
  // result, instead of each starting the plug-in again.
  std::lock_guard<std::mutex> running(runMu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (cached_ && fresh(*cached_)) return {*cached_, Error()};
  }
  auto [cred, err] = run();
  if (err) return {ExecCredential{}, err};
  std::lock_guard<std::mutex> lock(mu_);
  cached_ = cred;
  return {std::move(cred), Error()};
}

void ExecCredentialProvider::invalidate() {
  std::lock_guard<std::mutex> lock(mu_);
  cached_.reset();
}

std::pair<ExecCredential, Error> ExecCredentialProvider::run() {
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

std::pair<ExecCredential, Error> decodeExecCredential(std::string& output, std::string_view apiVersion) {
  // The output holds the secret: no error may quote it, and every copy of it
  // is overwritten before release.
  ExecCredential cred;
  Error err;
  {
    simdjson::padded_string padded(output);
    wipe(output);
    err = [&]() -> Error {
      simdjson::dom::parser parser;
      simdjson::dom::object root;
      if (auto e = parser.parse(padded).get_object().get(root)) {
        return Error(fmt::format("decoding output: {}", simdjson::error_message(e)));
      }
      std::string version, kind, expiry;
      if (optionalString(root, "apiVersion", version) || optionalString(root, "kind", kind)) {
        return Error("decoding output: apiVersion and kind must be strings");
      }
      if (version != apiVersion) {
        return Error(fmt::format("apiVersion {} does not match {}", quote(version), quote(apiVersion)));
      }
      if (kind != "ExecCredential") {
        return Error(fmt::format("kind {} is not \"ExecCredential\"", quote(kind)));
      }
      simdjson::dom::object status;
      if (auto e = root["status"].get_object().get(status)) {
        return Error(e == simdjson::NO_SUCH_FIELD ? "output has no status"
                                                  : "decoding output: status is not an object");
      }
      if (optionalString(status, "token", cred.token) ||
          optionalString(status, "clientCertificateData", cred.clientCertificateData) ||
          optionalString(status, "clientKeyData", cred.clientKeyData) ||
          optionalString(status, "expirationTimestamp", expiry)) {
        return Error("decoding output: status fields must be strings");
      }
      bool hasCert = !cred.clientCertificateData.empty();
      bool hasKey = !cred.clientKeyData.empty();
      if (hasCert != hasKey) {
        return Error(hasCert ? "output has a client certificate but no client key"
                             : "output has a client key but no client certificate");
      }
      if (cred.token.empty() && !hasCert) {
        return Error("output has neither a token nor a client certificate and key");
      }
      if (!expiry.empty()) {
        cred.expiry = parseRfc3339(expiry);
        if (!cred.expiry) {
          return Error("decoding output: status.expirationTimestamp is not an RFC 3339 time");
        }
      }
      return Error();
    }();
    std::fill(padded.data(), padded.data() + padded.size(), '\0');
  }
  if (err) {
    wipe(cred.token);
    wipe(cred.clientKeyData);
    return {{}, err};
  }
  return {std::move(cred), Error()};
}
