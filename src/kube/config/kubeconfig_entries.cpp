#include "kube/config/kubeconfig_entries.h"
#include "support/result.h"

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <filesystem>
#include <new>

namespace rebalancer::kube {

namespace {

// Standard base64 alphabet. Line breaks and spaces are skipped (long values
// are often wrapped) and the final padding may be left out.
bool decodeBase64(std::string_view in, std::string& out) {
  out.clear();
  uint32_t acc = 0;
  int bits = 0;
  size_t symbols = 0;
  size_t padding = 0;
  for (char c : in) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    if (padding > 0) return false;  // data after the padding
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else return false;
    ++symbols;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
      acc &= (1u << bits) - 1;
    }
  }
  if (symbols % 4 == 1) return false;
  if (padding > 0 && (padding > 2 || (symbols + padding) % 4 != 0)) return false;
  return true;
}

std::string resolvePath(const std::string& baseDir, const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  return (std::filesystem::path(baseDir) / path).lexically_normal().string();
}

std::string where(const YAML::Mark& mark) {
  if (mark.is_null()) return "";
  return "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1) + ": ";
}

// Reads typed fields out of YAML mappings. The first failure is kept and
// later reads do nothing, so a decoder reads straight through and checks
// `failed()` once at the end. Messages name keys and positions, never values.
class FieldReader {
 public:
  explicit FieldReader(std::string baseDir) : baseDir_(std::move(baseDir)) {}

  bool failed() const { return static_cast<bool>(error_); }
  const Error& error() const { return error_; }

  void fail(const YAML::Node& at, const std::string& what) {
    if (!error_) error_ = Error(where(at.Mark()) + what);
  }

  // The value under key, or a null node when the key is absent. A key given
  // twice is refused rather than silently picking one of the values.
  YAML::Node field(const YAML::Node& map, const char* key) {
    YAML::Node found;
    bool seen = false;
    for (const auto& kv : map) {
      if (!kv.first.IsScalar() || kv.first.Scalar() != key) continue;
      if (seen) {
        fail(kv.first, std::string("duplicate key \"") + key + "\"");
        return YAML::Node();
      }
      found = kv.second;
      seen = true;
    }
    return found;
  }

  // A mapping under key, or a null node; anything else fails.
  YAML::Node mapping(const YAML::Node& map, const char* key) {
    YAML::Node node = field(map, key);
    if (failed() || node.IsNull()) return YAML::Node();
    if (!node.IsMap()) {
      fail(node, std::string("\"") + key + "\" must be a mapping");
      return YAML::Node();
    }
    return node;
  }

  // A sequence under key, or a null node; anything else fails.
  YAML::Node sequence(const YAML::Node& map, const char* key) {
    YAML::Node node = field(map, key);
    if (failed() || node.IsNull()) return YAML::Node();
    if (!node.IsSequence()) {
      fail(node, std::string("\"") + key + "\" must be a list");
      return YAML::Node();
    }
    return node;
  }

  // Absent or null keys leave `out` as it is.
  void text(const YAML::Node& map, const char* key, std::string& out) {
    YAML::Node node = field(map, key);
    if (failed() || node.IsNull()) return;
    if (!node.IsScalar()) {
      fail(node, std::string("\"") + key + "\" must be a string");
      return;
    }
    out = node.Scalar();
  }

  void path(const YAML::Node& map, const char* key, std::string& out) {
    text(map, key, out);
    out = resolvePath(baseDir_, out);
  }

  void base64(const YAML::Node& map, const char* key, std::string& out) {
    std::string encoded;
    text(map, key, encoded);
    if (failed() || encoded.empty()) return;
    if (!decodeBase64(encoded, out)) {
      out.clear();
      fail(field(map, key), std::string("\"") + key + "\" is not valid base64");
    }
  }

  void flag(const YAML::Node& map, const char* key, bool& out) {
    YAML::Node node = field(map, key);
    if (failed() || node.IsNull()) return;
    // A quoted "true" is a string, not a boolean.
    if (!node.IsScalar() || node.Tag() == "!" || !YAML::convert<bool>::decode(node, out)) {
      fail(node, std::string("\"") + key + "\" must be true or false");
    }
  }

  void texts(const YAML::Node& map, const char* key, std::vector<std::string>& out) {
    YAML::Node list = sequence(map, key);
    if (failed() || list.IsNull()) return;
    textsOf(list, key, out);
  }

  void textsOf(const YAML::Node& list, const std::string& what, std::vector<std::string>& out) {
    for (const auto& item : list) {
      if (!item.IsScalar()) {
        fail(item, "items of \"" + what + "\" must be strings");
        return;
      }
      out.push_back(item.Scalar());
    }
  }

  const std::string& baseDir() const { return baseDir_; }

 private:
  std::string baseDir_;
  Error error_;
};

void decodeCluster(FieldReader& r, const YAML::Node& m, KubeconfigCluster& c) {
  r.text(m, "server", c.server);
  r.path(m, "certificate-authority", c.certificateAuthority);
  r.base64(m, "certificate-authority-data", c.certificateAuthorityData);
  r.flag(m, "insecure-skip-tls-verify", c.insecureSkipTlsVerify);
  r.text(m, "tls-server-name", c.tlsServerName);
  r.text(m, "proxy-url", c.proxyUrl);
}

void decodeContext(FieldReader& r, const YAML::Node& m, KubeconfigContext& c) {
  r.text(m, "cluster", c.cluster);
  r.text(m, "user", c.user);
}

void decodeExec(FieldReader& r, const YAML::Node& m, ExecConfig& e) {
  r.text(m, "command", e.command);
  // A command with a path separator is a path; a bare name is looked up in PATH.
  if (e.command.find('/') != std::string::npos) e.command = resolvePath(r.baseDir(), e.command);
  r.texts(m, "args", e.args);
  YAML::Node env = r.sequence(m, "env");
  if (!r.failed() && !env.IsNull()) {
    for (const auto& item : env) {
      if (!item.IsMap()) {
        r.fail(item, "items of \"env\" must be mappings with \"name\" and \"value\"");
        return;
      }
      std::string name, value;
      r.text(item, "name", name);
      r.text(item, "value", value);
      if (r.failed()) return;
      if (name.empty()) {
        r.fail(item, "an item of \"env\" has no \"name\"");
        return;
      }
      e.env.emplace_back(std::move(name), std::move(value));
    }
  }
  r.text(m, "apiVersion", e.apiVersion);
  r.text(m, "installHint", e.installHint);
  r.flag(m, "provideClusterInfo", e.provideClusterInfo);
  r.text(m, "interactiveMode", e.interactiveMode);
}

void decodeUser(FieldReader& r, const YAML::Node& m, KubeconfigUser& u) {
  r.text(m, "token", u.token);
  r.path(m, "tokenFile", u.tokenFile);
  r.path(m, "client-certificate", u.clientCertificate);
  r.base64(m, "client-certificate-data", u.clientCertificateData);
  r.path(m, "client-key", u.clientKey);
  r.base64(m, "client-key-data", u.clientKeyData);
  r.text(m, "username", u.username);
  r.text(m, "password", u.password);
  r.text(m, "as", u.as);
  r.texts(m, "as-groups", u.asGroups);

  YAML::Node extra = r.mapping(m, "as-user-extra");
  if (!r.failed() && !extra.IsNull()) {
    for (const auto& kv : extra) {
      if (!kv.first.IsScalar()) {
        r.fail(kv.first, "keys of \"as-user-extra\" must be strings");
        return;
      }
      std::vector<std::string>& values = u.asUserExtra[kv.first.Scalar()];
      if (kv.second.IsNull()) continue;
      if (!kv.second.IsSequence()) {
        r.fail(kv.second, "values of \"as-user-extra\" must be lists of strings");
        return;
      }
      r.textsOf(kv.second, "as-user-extra", values);
    }
  }

  // Only the provider's name is kept; its settings may hold credentials.
  YAML::Node provider = r.mapping(m, "auth-provider");
  if (!r.failed() && !provider.IsNull()) {
    u.hasAuthProvider = true;
    r.text(provider, "name", u.authProviderName);
  }

  YAML::Node exec = r.mapping(m, "exec");
  if (!r.failed() && !exec.IsNull()) {
    u.exec.emplace();
    decodeExec(r, exec, *u.exec);
  }
}

// Reads a list of {name, <itemKey>: {...}} items into a map by name.
template <class Entry, class DecodeItem>
void decodeNamedList(FieldReader& r, const YAML::Node& root, const char* key, const char* itemKey,
                     std::map<std::string, Entry>& out, DecodeItem decodeItem) {
  YAML::Node list = r.sequence(root, key);
  if (r.failed() || list.IsNull()) return;
  for (const auto& item : list) {
    if (!item.IsMap()) {
      r.fail(item, std::string("items of \"") + key + "\" must be mappings");
      return;
    }
    std::string name;
    r.text(item, "name", name);
    if (r.failed()) return;
    if (name.empty()) {
      r.fail(item, std::string("an item of \"") + key + "\" has no \"name\"");
      return;
    }
    if (out.count(name) != 0) {
      r.fail(r.field(item, "name"), std::string("duplicate name in \"") + key + "\"");
      return;
    }
    Entry entry;
    YAML::Node body = r.mapping(item, itemKey);
    if (!r.failed() && !body.IsNull()) decodeItem(r, body, entry);
    if (r.failed()) return;
    out.emplace(std::move(name), std::move(entry));
  }
}

void decodeRoot(FieldReader& r, const YAML::Node& root, KubeconfigEntries& entries) {
  if (root.IsNull()) return;  // no document: nothing configured
  if (!root.IsMap()) {
    r.fail(root, "a kubeconfig must be a mapping");
    return;
  }
  std::string apiVersion, kind;
  r.text(root, "apiVersion", apiVersion);
  if (!r.failed() && !apiVersion.empty() && apiVersion != "v1") {
    r.fail(r.field(root, "apiVersion"), "unsupported apiVersion, want \"v1\"");
  }
  r.text(root, "kind", kind);
  if (!r.failed() && !kind.empty() && kind != "Config") {
    r.fail(r.field(root, "kind"), "unsupported kind, want \"Config\"");
  }
  r.text(root, "current-context", entries.currentContext);
  decodeNamedList(r, root, "clusters", "cluster", entries.clusters, decodeCluster);
  decodeNamedList(r, root, "contexts", "context", entries.contexts, decodeContext);
  decodeNamedList(r, root, "users", "user", entries.users, decodeUser);
}

// The YAML library's messages may end with a quoted piece of the input
// ("unknown escape character: x"); keep only the kind of problem before it.
std::string yamlProblem(const std::string& msg) {
  std::string kind = msg.substr(0, msg.find(':'));
  return kind.empty() ? "malformed document" : kind;
}

}  // namespace

Result<KubeconfigEntries> decodeKubeconfig(std::string_view text, const std::string& baseDir) {
  KubeconfigEntries entries;
  FieldReader reader(baseDir);
  try {
    YAML::Node root = YAML::Load(std::string(text));
    decodeRoot(reader, root, entries);
  } catch (const YAML::Exception& e) {
    return {KubeconfigEntries{}, Error("yaml: " + where(e.mark) + yamlProblem(e.msg))};
  } catch (const std::bad_alloc&) {
    return {KubeconfigEntries{}, Error("yaml: document too large")};
  }
  if (reader.failed()) return {KubeconfigEntries{}, reader.error()};
  return {std::move(entries), Error()};
}

}  // namespace rebalancer::kube
