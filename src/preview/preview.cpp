/*
 * Runs one dry pass of the controller against the live cluster and prints the result. The stages
 * run in order: options, kubeconfig, API client, Ready count, census, plan, report. A stage that
 * fails ends the run with a prefixed message on standard error and status 1. The report goes to
 * standard output, and its plan comes from the same planPass call that the controller acts on.
 */
#include "preview/preview.h"

#include <unistd.h>

#include <utility>

#include "kube/client/kube_client.h"
#include "kube/config/kubeconfig.h"
#include "kube/corev1/core_v1.h"
#include "preview/preview_options.h"
#include "preview/preview_report.h"
#include "rebalance/census.h"
#include "rebalance/plan.h"
#include "rebalance/ready_count.h"

namespace rebalancer::preview {

namespace {

constexpr const char* kPrefix = "pod-rebalancer preview: ";

void writeAll(int fd, const std::string& text) {
  // write may take only part of the text, so the loop goes on from the first byte not yet written.
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

int failWith(const std::string& what) {
  writeAll(STDERR_FILENO, kPrefix + what + "\n");
  return 1;
}

}  // namespace

int runPreview(const std::vector<std::string>& args, const Environment& env) {
  PreviewOptions options;
  ParseResult parsed = parsePreviewArgs(args, env, options);
  if (parsed.outcome == ParseOutcome::Help) {
    writeAll(STDOUT_FILENO, parsed.output);
    return 0;
  }
  if (parsed.outcome == ParseOutcome::Bad) {
    // parsed.output already ends in a newline here, so failWith, which adds one, is not used.
    writeAll(STDERR_FILENO, kPrefix + parsed.output);
    return 1;
  }

  if (options.kubeconfig.empty()) {
    return failWith("no kubeconfig: neither KUBECONFIG nor HOME is set; pass --kubeconfig PATH");
  }
  // Unlike the controller, which creates a missing file and then looks for
  // its pod's service account, the preview changes nothing and runs where
  // the operator is: a missing file is a mistake to report.
  auto [exists, statErr] = kube::isExist(options.kubeconfig);
  if (statErr) {
    return failWith("cannot read the kubeconfig: " + statErr.message() + "; pass another with --kubeconfig");
  }
  if (!exists) {
    return failWith("no kubeconfig at " + options.kubeconfig +
                    "; pass one with --kubeconfig PATH or set KUBECONFIG");
  }
  auto [config, configErr] =
      kube::loadClientConfigForContext(options.kubeconfig, options.context, kube::kServiceAccountDir, env);
  if (configErr) {
    return failWith(configErr.message() + "; fix " + options.kubeconfig + " or pick " +
                    (options.context.empty() ? "a" : "another") +
                    " context with --context (kubectl config get-contexts lists them)");
  }

  kube::ClientContext clientContext;
  clientContext.env = &env;
  auto [client, clientErr] = kube::KubeClient::create(config, args.empty() ? "" : args[0], clientContext);
  if (clientErr) {
    return failWith("cannot set up the API client: " + clientErr.message() +
                    "; check the kubeconfig's credentials and certificates");
  }
  kube::CoreV1 cluster(*client);

  // Uses countNodes, not getCurValidNodeCnt: the latter turns a failed list into 0, which would
  // read here as a cluster without Ready nodes.
  auto [nodes, nodesErr] = rebalance::countNodes(cluster);
  if (nodesErr) {
    return failWith("listing the nodes failed: " + nodesErr.message +
                    "; check that the cluster is reachable and that you may list nodes "
                    "(kubectl auth can-i list nodes)");
  }
  // Must come before planPass, which divides by the Ready count.
  if (nodes.ready == 0) {
    writeAll(STDOUT_FILENO, renderNoReadyNode(nodes));
    return 0;
  }

  auto [census, listErr] = rebalance::takeCensus(cluster);
  if (listErr) {
    return failWith("listing the namespaces failed: " + listErr.message +
                    "; check that you may list namespaces (kubectl auth can-i list namespaces)");
  }
  // A pod left out lowers the pod count and may lower the share: 7 pods over 3 Ready nodes give a
  // share of 3, but with one of them unreadable it is 6 / 3 = 2.
  for (const auto& [ns, err] : census.unreadable) {
    writeAll(STDERR_FILENO, std::string(kPrefix) + "note: the pod " + rebalance::kManagedPodName + " of namespace " +
                                ns + " could not be read (" + err.message +
                                "); it is left out here, as the controller leaves out a pod it cannot read\n");
  }
  const rebalance::Plan plan = rebalance::planPass(nodes.ready, options.maxPodCnt, std::move(census.pods));
  writeAll(STDOUT_FILENO, renderPlan(nodes, plan));
  return 0;
}

}  // namespace rebalancer::preview
