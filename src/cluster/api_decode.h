// Decoders for the API server's JSON answers. Each is a pure function over one
// complete body and keeps only the fields its caller needs. Rules shared by
// all of them: a missing or null field reads as its zero value (""/empty), a
// field of the wrong type is an error, and the body must be one JSON object
// with nothing after it. Error texts name the field and the kind of fault,
// never the body's content.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cluster/api_types.h"
#include "support/error.h"

// NodeList: calls onNode for each item, in order, with the `status` of the
// item's last status condition (nullopt when it has no conditions). The view
// is valid during the call only. On error, nodes before the fault may already
// have been visited.
Error decodeNodeConditions(std::string_view body,
                           const std::function<void(std::optional<std::string_view>)>& onNode);

// NodeList as the node watch needs it: names and resource versions.
std::pair<NodeListPage, Error> decodeNodeListPage(std::string_view body);

// NamespaceList: items[*].metadata.name.
std::pair<std::vector<std::string>, Error> decodeNamespaceNames(std::string_view body);

// Pod: spec.nodeName and metadata.creationTimestamp (required).
std::pair<PodFacts, Error> decodePod(std::string_view body);

// A Status object whose status is "Failure": its message, reason, code and
// causes. nullopt for anything else (other JSON, HTML, empty...).
std::optional<ApiError> decodeFailureStatus(std::string_view body);

// One line of a watch stream: {"type": ..., "object": ...}.
std::pair<WatchEvent, Error> decodeWatchEvent(std::string_view line);

// An RFC 3339 time ("2024-05-01T12:34:56Z", "...56.5+02:00") as whole seconds
// since the Unix epoch; sub-second digits are dropped (floor, also before 1970).
std::pair<int64_t, Error> parseRfc3339Seconds(std::string_view text);
