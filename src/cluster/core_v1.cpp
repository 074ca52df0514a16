/*
 * Turns typed calls for nodes, namespaces and pods into Kubernetes REST requests and their JSON
 * answers into records. Plain reads build a path and query, pass through fetch() and then a
 * decoder, while a delete and the node watch call the client directly. Transport failures,
 * non-success statuses and undecodable bodies all come back as an ApiError, with an empty value
 * beside it where a call returns a pair.
 */
#include "cluster/core_v1.h"

#include <utility>

#include "cluster/api_decode.h"
#include "cluster/api_request.h"
#include "cluster/api_status.h"
#include "cluster/watch_stream.h"

namespace {

constexpr std::string_view kNodesPath = "/api/v1/nodes";
constexpr std::string_view kNamespacesPath = "/api/v1/namespaces";
// Two members in this order and a line feed: 43 bytes. The server's
// defaults for the pod (grace period, propagation) apply.
constexpr std::string_view kDeleteOptions = "{\"kind\":\"DeleteOptions\",\"apiVersion\":\"v1\"}\n";

// Both names are escaped one by one, so a slash inside either cannot add a path segment.
std::string podPath(const std::string& ns, const std::string& name) {
  return std::string(kNamespacesPath) + "/" + escapePathSegment(ns) + "/pods/" +
         escapePathSegment(name);
}

// Appends key=value to a query string; the value is escaped.
void addParam(std::string& query, std::string_view key, std::string_view value) {
  // The separator goes in only between pairs, so the first key gets no leading '&'. Keys are
  // appended unescaped and must already be valid in a query.
  if (!query.empty()) query += '&';
  query += key;
  query += '=';
  query += escapeQueryValue(value);
}

// Sets the message alone; the other fields keep their defaults, so no HTTP status is recorded even
// though the server answered.
ApiError decodeFailure(const Error& err) {
  ApiError error;
  error.message = err.message();
  return error;
}

// Sends a request whose 2xx body the caller decodes: the body, or the error.
std::pair<std::string, ApiError> fetch(KubeClient& client, HttpRequest request) {
  HttpResponse response = client.send(request);
  if (response.err || !isSuccessStatus(response.status)) {
    return {std::string(), apiErrorFromResponse(response)};
  }
  return {std::move(response.body), ApiError()};
}

HttpRequest get(std::string path, std::string query = {}) {
  HttpRequest request;
  request.method = "GET";
  request.path = std::move(path);
  request.query = std::move(query);
  return request;
}

}  // namespace

ApiError CoreV1::listNodes(const NodeVisitor& onNode) {
  // The whole body is held before decoding starts, so onNode never runs for a request that failed.
  auto [body, error] = fetch(client_, get(std::string(kNodesPath)));
  if (error) return error;
  if (Error err = decodeNodeConditions(body, onNode)) return decodeFailure(err);
  return ApiError();
}

std::pair<std::vector<std::string>, ApiError> CoreV1::listNamespaces() {
  auto [body, error] = fetch(client_, get(std::string(kNamespacesPath)));
  if (error) return {{}, std::move(error)};
  auto [names, err] = decodeNamespaceNames(body);
  if (err) return {{}, decodeFailure(err)};
  return {std::move(names), ApiError()};
}

std::pair<PodFacts, ApiError> CoreV1::getPod(const std::string& ns, const std::string& name) {
  auto [body, error] = fetch(client_, get(podPath(ns, name)));
  if (error) return {PodFacts{}, std::move(error)};
  auto [pod, err] = decodePod(body);
  if (err) return {PodFacts{}, decodeFailure(err)};
  return {std::move(pod), ApiError()};
}

ApiError CoreV1::deletePod(const std::string& ns, const std::string& name) {
  HttpRequest request;
  request.method = "DELETE";
  request.path = podPath(ns, name);
  request.body = std::string(kDeleteOptions);
  // The body of a successful answer is ignored, so fetch() is not needed. A pod that is already
  // gone (404) is returned as an error for the caller to judge.
  HttpResponse response = client_.send(request);
  if (response.err || !isSuccessStatus(response.status)) return apiErrorFromResponse(response);
  return ApiError();
}

std::pair<NodeListPage, ApiError> CoreV1::listNodesPage(const NodeListOptions& options) {
  // Keys in alphabetical order, as API clients usually encode them.
  std::string query;
  if (!options.continueToken.empty()) addParam(query, "continue", options.continueToken);
  if (options.limit > 0) addParam(query, "limit", std::to_string(options.limit));
  // Presence decides here, not content: a set but empty version is still sent. With limit 500 and
  // version "0" the query is "limit=500&resourceVersion=0".
  if (options.resourceVersion) addParam(query, "resourceVersion", *options.resourceVersion);
  auto [body, error] = fetch(client_, get(std::string(kNodesPath), std::move(query)));
  if (error) return {NodeListPage{}, std::move(error)};
  auto [page, err] = decodeNodeListPage(body);
  if (err) return {NodeListPage{}, decodeFailure(err)};
  return {std::move(page), ApiError()};
}

ApiError CoreV1::watchNodes(const NodeWatchOptions& options,
                            const std::function<bool(const WatchEvent&)>& onEvent,
                            const std::function<bool()>& cancelled) {
  // Keys in alphabetical order, as API clients usually encode them.
  std::string query;
  addParam(query, "allowWatchBookmarks", "true");
  if (!options.resourceVersion.empty()) addParam(query, "resourceVersion", options.resourceVersion);
  if (options.timeoutSeconds > 0) {
    addParam(query, "timeout", formatGoDuration(options.timeoutSeconds));
    addParam(query, "timeoutSeconds", std::to_string(options.timeoutSeconds));
  }
  addParam(query, "watch", "true");

  HttpRequest request = get(std::string(kNodesPath), std::move(query));
  request.watch = true;
  request.cancelled = cancelled;

  WatchStream stream(onEvent);
  BodySink sink;
  // Each attempt's body starts from its beginning, so the stream must not carry over a partial
  // event from the one before.
  sink.reset = [&stream] { stream.reset(); };
  // Also look at `cancelled` between pieces, so a busy stream stops at once.
  sink.write = [&](std::string_view piece) {
    // The piece is fed first, so its events are handled before cancellation is checked. An empty
    // std::function throws when called, hence the test of `cancelled` itself.
    return stream.feed(piece) && !(cancelled && cancelled());
  };
  HttpResponse response = client_.send(request, &sink);

  // A stream error makes the sink return false, which also aborts the transfer. It must be checked
  // before `aborted`, or a decoding failure would pass for a requested stop.
  if (stream.error()) return decodeFailure(stream.error());
  if (response.aborted) return ApiError();  // stopped by the handler or `cancelled`
  if (response.err || !isSuccessStatus(response.status)) return apiErrorFromResponse(response);
  // Reached only when the server ended the stream normally; a stopped watch may break off in the
  // middle of an event, and that is no error.
  if (Error err = stream.finish()) return decodeFailure(err);
  return ApiError();
}
