#include "testing/controller_kubeconfig.h"

namespace testing_support {

std::string controllerKubeconfig(const std::string& serverUrl, const std::string& caFile,
                                 const std::string& token, const std::string& tlsServerName) {
  std::string text = "apiVersion: v1\nkind: Config\ncurrent-context: e2e\n"
                     "clusters:\n- name: c\n  cluster:\n    server: " + serverUrl + "\n";
  if (!caFile.empty()) text += "    certificate-authority: " + caFile + "\n";
  if (!tlsServerName.empty()) text += "    tls-server-name: " + tlsServerName + "\n";
  text += "contexts:\n- name: e2e\n  context: {cluster: c, user: u}\nusers:\n- name: u\n";
  text += token.empty() ? "  user: {}\n" : "  user:\n    token: " + token + "\n";
  return text;
}

bool waitForWatchRequest(const fake::FakeApiServer& server, std::chrono::milliseconds timeout) {
  return server.waitForRequests(
      [](const std::vector<fake::RecordedRequest>& requests) {
        for (const auto& r : requests)
          if (r.query.find("watch=true") != std::string::npos) return true;
        return false;
      },
      timeout);
}

}  // namespace testing_support
