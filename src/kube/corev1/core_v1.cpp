#include "kube/corev1/core_v1.h"

#include <chrono>
#include <utility>

#include "kube/corev1/api_decode.h"
#include "kube/corev1/api_status.h"
#include "kube/corev1/url_escape.h"
#include "kube/corev1/watch_stream.h"
#include "support/duration_text.h"
#include "support/result.h"

namespace rebalancer::kube {

namespace {

constexpr std::string_view kNodesPath = "/api/v1/nodes";
constexpr std::string_view kNamespacesPath = "/api/v1/namespaces";
// Two members in this order and a line feed: 43 bytes. The server's
// defaults for the pod (grace period, propagation) apply.
constexpr std::string_view kDeleteOptions = "{\"kind\":\"DeleteOptions\",\"apiVersion\":\"v1\"}\n";

std::string podPath(const std::string& ns, const std::string& name) {
  return std::string(kNamespacesPath) + "/" + escapePathSegment(ns) + "/pods/" +
         escapePathSegment(name);
}

// Appends key=value to a query string; the value is escaped.
void addParam(std::string& query, std::string_view key, std::string_view value) {
  if (!query.empty()) query += '&';
  query += key;
  query += '=';
  query += escapeQueryValue(value);
}

ApiError decodeFailure(const Error& err) {
  ApiError error;
  error.message = err.message();
  return error;
}

// Sends a request whose successful body goes to the decoder as it arrives. Each
// attempt of a retried request starts the body afresh: the decoder is reset
// and onRestart told.
ApiError fetchInto(KubeClient& client, const HttpRequest& request, BodyDecoder& decoder,
                   const std::function<void()>& onRestart = {}) {
  BodySink sink;
  sink.reset = [&] {
    decoder.reset();
    if (onRestart) onRestart();
  };
  sink.write = [&decoder](std::string_view piece) { return decoder.feed(piece); };
  HttpResponse response = client.send(request, &sink);
  if (decoder.error()) return decodeFailure(decoder.error());
  if (response.err || !isSuccessStatus(response.status)) return apiErrorFromResponse(response);
  if (Error err = decoder.finish()) return decodeFailure(err);
  return ApiError();
}

HttpRequest get(std::string path, std::string query = {}) {
  HttpRequest request;
  request.method = "GET";
  request.path = std::move(path);
  request.query = std::move(query);
  return request;
}

}  // namespace

ApiError CoreV1::listNodes(const NodeVisitor& onNode, const RestartHandler& onRestart) {
  // Nodes stream to the caller as they are decoded; onRestart covers both a
  // retried answer and a body that repeats its items member.
  NodeFactsDecoder decoder(onNode, onRestart);
  return fetchInto(client_, get(std::string(kNodesPath)), decoder, onRestart);
}

Result<std::vector<std::string>, ApiError> CoreV1::listNamespaces() {
  NamespaceNamesDecoder decoder;
  if (ApiError error = fetchInto(client_, get(std::string(kNamespacesPath)), decoder)) {
    return {{}, std::move(error)};
  }
  return {std::move(decoder.names()), ApiError()};
}

Result<PodFacts, ApiError> CoreV1::getPod(const std::string& ns, const std::string& name) {
  PodDecoder decoder;
  if (ApiError error = fetchInto(client_, get(podPath(ns, name)), decoder)) return {PodFacts{}, std::move(error)};
  return {decoder.pod(), ApiError()};
}

ApiError CoreV1::deletePod(const std::string& ns, const std::string& name) {
  HttpRequest request;
  request.method = "DELETE";
  request.path = podPath(ns, name);
  request.body = std::string(kDeleteOptions);
  HttpResponse response = client_.send(request);
  if (response.err || !isSuccessStatus(response.status)) return apiErrorFromResponse(response);
  return ApiError();
}

Result<NodeListPage, ApiError> CoreV1::listNodesPage(const NodeListOptions& options) {
  // Keys in alphabetical order, as API clients usually encode them.
  std::string query;
  if (!options.continueToken.empty()) addParam(query, "continue", options.continueToken);
  if (options.limit > 0) addParam(query, "limit", std::to_string(options.limit));
  if (options.resourceVersion) addParam(query, "resourceVersion", *options.resourceVersion);
  NodeListPageDecoder decoder;
  if (ApiError error = fetchInto(client_, get(std::string(kNodesPath), std::move(query)), decoder)) {
    return {NodeListPage{}, std::move(error)};
  }
  return {std::move(decoder.page()), ApiError()};
}

ApiError CoreV1::watchNodes(const NodeWatchOptions& options,
                            const std::function<bool(const WatchEvent&)>& onEvent,
                            const std::function<bool()>& cancelled) {
  // Keys in alphabetical order, as API clients usually encode them.
  std::string query;
  addParam(query, "allowWatchBookmarks", "true");
  if (!options.resourceVersion.empty()) addParam(query, "resourceVersion", options.resourceVersion);
  if (options.timeoutSeconds > 0) {
    addParam(query, "timeout", durationText(std::chrono::seconds(options.timeoutSeconds)));
    addParam(query, "timeoutSeconds", std::to_string(options.timeoutSeconds));
  }
  addParam(query, "watch", "true");

  HttpRequest request = get(std::string(kNodesPath), std::move(query));
  request.watch = true;
  request.cancelled = cancelled;

  WatchStream stream(onEvent);
  BodySink sink;
  sink.reset = [&stream] { stream.reset(); };
  // Also look at `cancelled` between pieces, so a busy stream stops at once.
  sink.write = [&](std::string_view piece) {
    return stream.feed(piece) && !(cancelled && cancelled());
  };
  HttpResponse response = client_.send(request, &sink);

  if (stream.error()) return decodeFailure(stream.error());
  if (response.aborted) return ApiError();  // stopped by the handler or `cancelled`
  if (response.err || !isSuccessStatus(response.status)) return apiErrorFromResponse(response);
  if (Error err = stream.finish()) return decodeFailure(err);
  return ApiError();
}

}  // namespace rebalancer::kube
