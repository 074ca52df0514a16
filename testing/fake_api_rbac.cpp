/*
 * Reads one ClusterRole from YAML and decides whether it covers a request. loadClusterRole reads
 * the file and leaves parsing to parseClusterRole. For each request rbacAttributes turns method
 * and path into a verb, resource, name and namespace, which allows compares with the rules;
 * forbiddenMessage words a refusal. Nothing is kept between calls.
 */
#include "testing/fake_api_rbac.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace fake {

namespace {

// Appends to out; a false return may leave it partly filled, so the caller must drop the rule.
bool stringList(const YAML::Node& node, std::vector<std::string>& out) {
  if (!node) return true;  // absent: empty
  if (!node.IsSequence()) return false;
  for (const auto& item : node) {
    if (!item.IsScalar()) return false;
    out.push_back(item.as<std::string>());
  }
  return true;
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool containsOrAll(const std::vector<std::string>& list, const std::string& value) {
  return contains(list, value) || contains(list, "*");
}

std::string verbFor(std::string_view method, bool named, bool watch) {
  // A name wins over the watch flag, so GET on one object is a get even with watch=true.
  if (method == "GET" || method == "HEAD") return named ? "get" : (watch ? "watch" : "list");
  if (method == "DELETE") return named ? "delete" : "deletecollection";
  if (method == "POST") return "create";
  if (method == "PUT") return "update";
  if (method == "PATCH") return "patch";
  return "";
}

}  // namespace

// All or nothing: the first error returns with role empty. A manifest without rules gives a role
// that allows nothing.
ClusterRoleLoad parseClusterRole(std::string_view yaml) {
  ClusterRoleLoad out;
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    // The mark only: the parser's message may quote the text.
    out.error = "not valid YAML (line " + std::to_string(e.mark.line + 1) + ")";
    return out;
  }
  if (!doc.IsMap() || !doc["kind"] || !doc["kind"].IsScalar() || doc["kind"].as<std::string>() != "ClusterRole") {
    out.error = "not a ClusterRole";
    return out;
  }
  ClusterRole role;
  const YAML::Node rules = doc["rules"];
  if (rules && !rules.IsSequence()) {
    out.error = "rules is not a list";
    return out;
  }
  if (rules) {
    for (const auto& r : rules) {
      RbacRule rule;
      if (!r.IsMap() || !stringList(r["apiGroups"], rule.apiGroups) || !stringList(r["resources"], rule.resources) ||
          !stringList(r["verbs"], rule.verbs) || !stringList(r["resourceNames"], rule.resourceNames)) {
        out.error = "rule " + std::to_string(role.rules.size() + 1) + " is malformed";
        return out;
      }
      if (rule.verbs.empty()) {
        // The API server's validation refuses such a role, in these words.
        std::string name = doc["metadata"] && doc["metadata"]["name"] ? doc["metadata"]["name"].as<std::string>() : "";
        // Every earlier rule was pushed, so size() is this rule's zero-based index: the third rule
        // is rules[2] here but "rule 3" in the message above.
        out.error = "The ClusterRole \"" + name + "\" is invalid: rules[" + std::to_string(role.rules.size()) +
                    "].verbs: Required value: verbs must contain at least one value";
        return out;
      }
      role.rules.push_back(std::move(rule));
    }
  }
  out.role = std::move(role);
  return out;
}

ClusterRoleLoad loadClusterRole(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {std::nullopt, "cannot read " + path};
  std::ostringstream text;
  text << in.rdbuf();
  ClusterRoleLoad out = parseClusterRole(text.str());
  if (!out.role) out.error = path + ": " + out.error;
  return out;
}

std::optional<RbacAttributes> rbacAttributes(std::string_view method, const std::vector<std::string>& seg,
                                             bool watch) {
  // Discovery, version and health: open to every user.
  if (seg.empty() || seg[0] != "api" || seg.size() <= 2) return std::nullopt;
  RbacAttributes a;
  size_t i = 2;  // after "api", "v1"
  // For /api/v1/namespaces/shop/pods/web-0 the namespace is shop and the resource pods. In
  // /api/v1/namespaces/shop nothing follows, so namespaces is the resource and shop its name.
  if (seg.size() > i + 2 && seg[i] == "namespaces") {
    a.ns = seg[i + 1];
    i += 2;
  }
  a.resource = seg[i];
  if (seg.size() > i + 1) a.name = seg[i + 1];
  // A subresource counts as a resource of its own: a rule for pods does not cover pods/eviction.
  if (seg.size() > i + 2) a.resource += "/" + seg[i + 2];  // subresource
  a.verb = verbFor(method, !a.name.empty(), watch);
  return a;
}

// Rules only grant, and one rule must match on every point by itself; a verb from one and a
// resource from another do not combine.
bool allows(const ClusterRole& role, const RbacAttributes& a) {
  for (const auto& r : role.rules) {
    if (!containsOrAll(r.apiGroups, "") && !contains(r.apiGroups, "*")) continue;
    if (!containsOrAll(r.resources, a.resource)) continue;
    if (!containsOrAll(r.verbs, a.verb)) continue;
    // A rule restricted to names never covers a request without one.
    if (!r.resourceNames.empty() && (a.name.empty() || !contains(r.resourceNames, a.name))) continue;
    return true;
  }
  return false;
}

std::string forbiddenMessage(const RbacAttributes& a, std::string_view user) {
  std::string m = a.resource;
  if (!a.name.empty()) m += " \"" + a.name + "\"";
  m += " is forbidden: User \"" + std::string(user) + "\" cannot " + a.verb + " resource \"" + a.resource +
       "\" in API group \"\" ";
  m += a.ns.empty() ? "at the cluster scope" : "in the namespace \"" + a.ns + "\"";
  return m;
}

}  // namespace fake
