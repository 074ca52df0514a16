// pod-rebalancer: watches the cluster's Nodes and, whenever the number of
// Ready nodes rises, spreads the managed pods evenly again by deleting the
// newest ones from crowded nodes. This file holds the start-up sequence.
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <malloc.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "kube/client/kube_client.h"
#include "kube/config/kubeconfig.h"
#include "kube/corev1/core_v1.h"
#include "kube/watch/node_watch.h"
#include "main/pid1_signals.h"
#include "rebalance/node_update.h"
#include "support/flags.h"
#include "support/log.h"

using namespace rebalancer;
using namespace rebalancer::kube;
using namespace rebalancer::rebalance;

namespace {

void writeStderr(const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + off, text.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Everything the running program keeps, with one owner. Each part refers
// only to parts declared before it, so they are destroyed in a safe order
// (the node watch's threads stop first).
struct Controller {
  PassContext pass;  // the process-wide values of the passes
  std::unique_ptr<KubeClient> kubeClient;
  std::unique_ptr<CoreV1> coreV1;
  std::unique_ptr<NodeWatch> nodeWatch;
};

}  // namespace

int main(int argc, char** argv) {
  // As PID 1 (the container image) signals would be ignored; before any thread.
  endOnSignalsAsPid1();
  // One malloc arena for every thread: they rarely allocate at once, and an
  // arena per thread keeps freed memory of its own (about 0.6 MB at 5,000 nodes).
  mallopt(M_ARENA_MAX, 1);
  std::vector<std::string> args(argv, argv + argc);
  if (args.empty()) args.emplace_back();

  Options options;
  ParseResult parsed = parseArgs(args, options);
  if (parsed.outcome != ParseOutcome::Ok) {
    writeStderr(parsed.output);
    return parsed.outcome == ParseOutcome::Help ? 0 : 2;
  }

  Controller controller;
  // lastValidNodeCnt starts at 0.
  controller.pass.maxPodCnt = options.maxPodCnt;
  controller.pass.lastValidNodeCnt = 0;

  auto [exists, statErr] = isExist(options.kubeconfig);
  if (statErr) logger::fatalf("Failed: get config file stat err({})", statErr.message());
  if (!exists) {
    if (Error err = createEmptyFile(options.kubeconfig))
      logger::fatalf("Failed: create config file err({})", err.message());
  }

  auto [config, configErr] = loadClientConfig(options.kubeconfig);
  if (configErr) logger::fatalf("Failed: {}", configErr.message());

  auto [kubeClient, clientErr] = KubeClient::create(config, args[0]);
  if (clientErr) logger::fatalf("New Kube Client Error: {}", clientErr.message());
  controller.kubeClient = std::move(kubeClient);

  controller.coreV1 = std::make_unique<CoreV1>(*controller.kubeClient);
  controller.pass.cluster = controller.coreV1.get();

  NodeHandler handler;
  handler.onUpdate = [&pass = controller.pass](const NodeMeta&, const NodeMeta&) { nodeUpdate(pass); };
  controller.nodeWatch = std::make_unique<NodeWatch>(*controller.coreV1, handler);

  std::latch wait(1);
  controller.nodeWatch->start();
  wait.wait();  // never lowered: the program runs until it is killed
  return 0;
}
