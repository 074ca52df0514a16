// Authorization for the fake API server: the rules of one ClusterRole, read
// from its YAML manifest, decide every request the way the real server's role
// based authorizer does for core-group resources. Lets tests prove that the
// role we ship is enough for the controller, and that nothing in it is spare.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fake {

struct RbacRule {
  std::vector<std::string> apiGroups, resources, verbs, resourceNames;
};

struct ClusterRole {
  std::vector<RbacRule> rules;
};

struct ClusterRoleLoad {
  std::optional<ClusterRole> role;
  std::string error;  // why role is empty; never quotes the file's content
};

ClusterRoleLoad loadClusterRole(const std::string& path);
ClusterRoleLoad parseClusterRole(std::string_view yaml);

// What a request asks for, in authorization terms.
struct RbacAttributes {
  std::string verb;       // get, list, watch, create, update, patch, delete, deletecollection
  std::string resource;   // plural: nodes, namespaces, pods
  std::string name;       // "" for lists, watches and creations
  std::string ns;         // "" at the cluster scope
};

// The attributes of a request on the core group, or nothing for paths
// everybody may read (discovery, /version, health checks).
std::optional<RbacAttributes> rbacAttributes(std::string_view method, const std::vector<std::string>& segments,
                                             bool watch);

bool allows(const ClusterRole& role, const RbacAttributes& a);

// The message of the 403 Status answer for a refused request by user.
std::string forbiddenMessage(const RbacAttributes& a, std::string_view user);

}  // namespace fake
