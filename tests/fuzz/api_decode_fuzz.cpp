// Every decoder of the API server's answers on the same arbitrary body: no
// crash, errors that never quote the body, agreement between the two node
// list decoders, and bounded failure texts.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "kube/auth/exec_credential.h"
#include "kube/corev1/api_decode.h"
#include "kube/corev1/watch_stream.h"
#include "testing/whole_body_decode.h"
#include "kube/corev1/api_status.h"
#include "support/rfc3339.h"

// The product's names, without their namespaces.
using namespace rebalancer;
using namespace rebalancer::kube;

namespace {

// Seeds and the dictionary plant this in names and values: decoder errors
// name fields and faults only, so it must never show up in one.
constexpr std::string_view kMarker = "FUZZSECRET";

bool marked(std::string_view s) { return s.find(kMarker) != std::string_view::npos; }

void checkError(const Error& err) {
  if (err) FUZZ_CHECK(!err.message().empty() && !marked(err.message()));
}

void checkLists(std::string_view body) {
  size_t visited = 0;
  const Error condErr = decodeNodeFacts(body, [&](const NodeFacts&) { ++visited; });
  checkError(condErr);

  auto [page, pageErr] = decodeNodeListPage(body);
  checkError(pageErr);
  // The same list read for two callers holds the same number of nodes.
  if (!condErr && !pageErr) FUZZ_CHECK(page.items.size() == visited);

  auto [names, nsErr] = decodeNamespaceNames(body);
  checkError(nsErr);
  if (!nsErr && !condErr) FUZZ_CHECK(names.size() == visited);
}

void checkObjects(std::string_view body) {
  auto [pod, podErr] = decodePod(body);
  checkError(podErr);

  auto [event, eventErr] = decodeWatchEvent(body);
  // The one error that quotes the input: an unknown event type names it.
  if (eventErr && eventErr.message().rfind("unknown watch event type ", 0) != 0) checkError(eventErr);
}

void checkStatus(std::string_view body) {
  const std::optional<ApiError> status = decodeFailureStatus(body);
  for (long code : {400L, 404L, 410L, 418L, 500L, 503L, 599L}) {
    HttpResponse response;
    response.status = code;
    response.body = std::string(body);
    const ApiError err = apiErrorFromResponse(response);
    FUZZ_CHECK(err.code == code);
    FUZZ_CHECK(!err.message.empty());
    if (status && !status->message.empty()) FUZZ_CHECK(err.message == status->message);
    // Without a Status object, only a short excerpt of the body is shown.
    const std::string text = statusCodeMessage(code, body);
    FUZZ_CHECK(!text.empty() && text.size() <= 1024);
  }
}

// A plug-in's expiry on the system clock must fall within the whole second
// that the RFC 3339 parser reads, for every text it accepts.
void checkTimes(std::string_view text) {
  if (text.size() > 40) return;
  auto [time, err] = parseRfc3339(text);
  const auto point = parseExpiryTime(text);
  FUZZ_CHECK(!err == point.has_value());
  if (err) return;
  if (*point == std::chrono::system_clock::time_point::max() ||
      *point == std::chrono::system_clock::time_point::min()) {
    return;  // clamped to the clock's range
  }
  const auto floorSeconds = std::chrono::floor<std::chrono::seconds>(point->time_since_epoch()).count();
  FUZZ_CHECK(floorSeconds == time.seconds);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  checkLists(body);
  checkObjects(body);
  checkStatus(body);
  checkTimes(body);
  return 0;
}
