/*
 * Each function builds a fresh decoder, feeds it the body once and takes the verdict from
 * finish(), which also reports a fault met during feed().
 */
#include "testing/whole_body_decode.h"
#include "support/result.h"

// The product's names, without their namespaces.
using namespace rebalancer;
using namespace rebalancer::kube;

Error decodeNodeFacts(std::string_view body, const std::function<void(const NodeFacts&)>& onNode) {
  std::vector<NodeFacts> held;
  // A repeated "items" member triggers the clear: a list of a and b followed by one holding c
  // leaves only c.
  NodeFactsDecoder decoder([&](const NodeFacts& node) { held.push_back(node); }, [&] { held.clear(); },
                           body.size());
  decoder.feed(body);
  if (Error err = decoder.finish()) return err;
  for (const NodeFacts& node : held) onNode(node);
  return Error();
}

// Nothing is held back here, so onNode may already have run for some nodes when an error comes
// back.
Error decodeNodeFacts(std::string_view body, const std::function<void(const NodeFacts&)>& onNode,
                      const std::function<void()>& onRestart) {
  NodeFactsDecoder decoder(onNode, onRestart, body.size());
  decoder.feed(body);
  return decoder.finish();
}

rebalancer::Result<NodeListPage> decodeNodeListPage(std::string_view body) {
  NodeListPageDecoder decoder(body.size());
  decoder.feed(body);
  if (Error err = decoder.finish()) return {NodeListPage{}, err};
  // The page can be moved out because the decoder ends with this call.
  return {std::move(decoder.page()), Error()};
}

rebalancer::Result<std::vector<std::string>> decodeNamespaceNames(std::string_view body) {
  NamespaceNamesDecoder decoder(body.size());
  decoder.feed(body);
  if (Error err = decoder.finish()) return {{}, err};
  return {std::move(decoder.names()), Error()};
}

rebalancer::Result<PodFacts> decodePod(std::string_view body) {
  PodDecoder decoder(body.size());
  decoder.feed(body);
  if (Error err = decoder.finish()) return {PodFacts{}, err};
  return {decoder.pod(), Error()};
}
