#include "testing/whole_body_decode.h"

Error decodeNodeConditions(std::string_view body,
                           const std::function<void(std::optional<std::string_view>)>& onNode) {
  std::vector<std::optional<std::string>> held;
  NodeConditionsDecoder decoder(
      [&](std::optional<std::string_view> status) {
        held.push_back(status ? std::optional<std::string>(*status) : std::nullopt);
      },
      [&] { held.clear(); }, body.size());
  decoder.feed(body);
  if (Error err = decoder.finish()) return err;
  for (const auto& status : held) onNode(status ? std::optional<std::string_view>(*status) : std::nullopt);
  return Error();
}

Error decodeNodeConditions(std::string_view body,
                           const std::function<void(std::optional<std::string_view>)>& onNode,
                           const std::function<void()>& onRestart) {
  NodeConditionsDecoder decoder(onNode, onRestart, body.size());
  decoder.feed(body);
  return decoder.finish();
}

std::pair<NodeListPage, Error> decodeNodeListPage(std::string_view body) {
  NodeListPageDecoder decoder(body.size());
  decoder.feed(body);
  if (Error err = decoder.finish()) return {NodeListPage{}, err};
  return {std::move(decoder.page()), Error()};
}

std::pair<std::vector<std::string>, Error> decodeNamespaceNames(std::string_view body) {
  NamespaceNamesDecoder decoder(body.size());
  decoder.feed(body);
  if (Error err = decoder.finish()) return {{}, err};
  return {std::move(decoder.names()), Error()};
}

std::pair<PodFacts, Error> decodePod(std::string_view body) {
  PodDecoder decoder(body.size());
  decoder.feed(body);
  if (Error err = decoder.finish()) return {PodFacts{}, err};
  return {decoder.pod(), Error()};
}
