// The answer decoders of kube/corev1/api_decode.h run over a body already in
// memory, for tests, benchmarks and fuzz targets (the program streams every
// body). Each decodes the whole body in one feed, with the body's size as
// the byte limit.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kube/corev1/api_decode.h"
#include "support/result.h"

// NodeFactsDecoder over the body. With onRestart, nodes are reported as
// they are read (see there). Without it, they are held: reported only for a
// good body and only from its last "items" member, so a caller that counts
// them never counts a repeated list twice or a broken body at all.
rebalancer::Error decodeNodeFacts(std::string_view body,
                                  const std::function<void(const rebalancer::kube::NodeFacts&)>& onNode);
rebalancer::Error decodeNodeFacts(std::string_view body,
                                  const std::function<void(const rebalancer::kube::NodeFacts&)>& onNode,
                                  const std::function<void()>& onRestart);

// NodeListPageDecoder, NamespaceNamesDecoder and PodDecoder over the body:
// what they read, or the error and an empty value.
rebalancer::Result<rebalancer::kube::NodeListPage> decodeNodeListPage(std::string_view body);
rebalancer::Result<std::vector<std::string>> decodeNamespaceNames(std::string_view body);
rebalancer::Result<rebalancer::kube::PodFacts> decodePod(std::string_view body);
