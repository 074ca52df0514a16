/*
 * Builds kubeconfig YAML as text and waits for a client's first watch. Optional lines are added
 * only for fields that are set, and the values go in unquoted, so callers pass strings that are
 * already plain YAML.
 */
#include "testing/controller_kubeconfig.h"

namespace testing_support {

std::string kubeconfigText(const KubeconfigFields& f) {
  std::string text = "apiVersion: v1\nkind: Config\ncurrent-context: " + f.name + "\n" +
                     "clusters:\n- name: " + f.name + "\n  cluster:\n    server: " + f.server + "\n";
  // The four spaces make this and the next entry keys of the `cluster` mapping opened above.
  if (!f.caFile.empty()) text += "    certificate-authority: " + f.caFile + "\n";
  if (!f.tlsServerName.empty()) text += "    tls-server-name: " + f.tlsServerName + "\n";
  text += "contexts:\n- name: " + f.name + "\n  context: {cluster: " + f.name + ", user: " + f.name + "}\n";
  // The credentials are gathered apart because the `user` line below depends on whether there are
  // any: with none it becomes an explicit empty mapping `{}`, otherwise it opens a block.
  std::string user;
  if (!f.token.empty()) user += "    token: " + f.token + "\n";
  if (!f.clientCertFile.empty()) user += "    client-certificate: " + f.clientCertFile + "\n";
  if (!f.clientKeyFile.empty()) user += "    client-key: " + f.clientKeyFile + "\n";
  user += f.userYaml;
  text += "users:\n- name: " + f.name + "\n" + (user.empty() ? "  user: {}\n" : "  user:\n" + user);
  return text;
}

std::string controllerKubeconfig(const std::string& serverUrl, const std::string& caFile,
                                 const std::string& token, const std::string& tlsServerName) {
  // Designated initializers must follow the order in which the struct declares its fields; `name`
  // keeps its default.
  return kubeconfigText({.server = serverUrl, .caFile = caFile, .tlsServerName = tlsServerName, .token = token});
}

bool waitForWatchStream(const fake::FakeApiServer& server, std::chrono::milliseconds timeout) {
  return server.waitForOpenWatches(1, timeout);
}

}  // namespace testing_support
