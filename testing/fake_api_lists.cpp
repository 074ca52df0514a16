#include "testing/fake_api_lists.h"

#include <algorithm>

#include "testing/fake_api_continue.h"
#include "testing/fake_api_http.h"
#include "testing/fake_api_objects.h"

// The product's names, without their namespaces.
using namespace rebalancer;
using namespace rebalancer::kube;

namespace fake::detail {
namespace {

const char kContinueExpired[] =
    "The provided continue parameter is too old to display a consistent list result. You can start a new "
    "list without the continue parameter, or use the continue token in this response to retrieve the "
    "remainder of the results. Continuing with the provided token results in an inconsistent list - objects "
    "that were created, modified, or deleted between the time the first chunk was returned and now may show "
    "up in the list.";

// Answers one page of items (from the first key >= start), at listRv.
void sendPage(httplib::Response& res, std::string_view kind, int64_t listRv, const std::vector<ListItem>& items,
              const std::string& start, int64_t pageSize) {
  auto first = std::lower_bound(items.begin(), items.end(), start,
                                [](const ListItem& i, const std::string& k) { return i.key < k; });
  size_t available = static_cast<size_t>(items.end() - first);
  size_t n = pageSize > 0 ? std::min<size_t>(available, static_cast<size_t>(pageSize)) : available;
  std::vector<std::string_view> page;
  page.reserve(n);
  for (size_t i = 0; i < n; ++i) page.push_back(*first[i].json);
  std::string token;
  int64_t remaining = -1;
  if (n < available) {
    token = encodeContinue(listRv, first[n - 1].key);
    remaining = static_cast<int64_t>(available - n);
  }
  sendJson(res, 200, listJson(kind, listRv, token, remaining, page));
}

// The next page of a list that a continue token names, at the token's version.
void serveContinued(httplib::Response& res, const ListSource& src, const std::string& cont, int64_t pageSize) {
  ContinuePoint cp = decodeContinue(cont);
  if (!cp.error.empty()) return sendStatus(res, 400, "BadRequest", cp.error);
  std::vector<ListItem> items;
  if (!src.snapshot(cp.rv, items)) {
    // Like the real server, offer a token that continues at the current version.
    std::string lastKey = cp.start.empty() ? cp.start : cp.start.substr(0, cp.start.size() - 1);
    std::string meta = "{\"continue\":" + quoteJsonString(encodeContinue(src.currentRv, lastKey)) + "}";
    return sendJson(res, 410, statusJson(410, "Expired", kContinueExpired, "", meta));
  }
  sendPage(res, src.kind, cp.rv, items, cp.start, pageSize);
}

// A list with a resourceVersion other than "" and "0".
void serveAtVersion(httplib::Response& res, const ListSource& src, const std::string& rv, int64_t limit,
                    int64_t pageSize) {
  auto asked = parseInt(rv);
  if (!asked || *asked < 0) return sendStatus(res, 400, "BadRequest", "invalid resource version: " + rv);
  if (*asked > src.currentRv) {
    return sendStatus(res, 504, "Timeout",
                      "Too large resource version: " + std::to_string(*asked) + ", current: " +
                          std::to_string(src.currentRv),
                      detailsJson("", "", {{"ResourceVersionTooLarge", "Too large resource version"}}, 1));
  }
  std::vector<ListItem> items;
  if (limit > 0) {  // paged from storage at exactly that version
    if (!src.snapshot(*asked, items)) {
      return sendStatus(res, 410, "Expired", "The resourceVersion for the provided list is too old.");
    }
    return sendPage(res, src.kind, *asked, items, "", pageSize);
  }
  // Not older than the asked version: the cache's current state, whole.
  src.snapshot(src.currentRv, items);
  sendPage(res, src.kind, src.currentRv, items, "", 0);
}

}  // namespace

void serveList(const httplib::Request& req, httplib::Response& res, const ListSource& src) {
  int64_t limit = 0;
  if (auto l = param(req, "limit"); l && !l->empty()) {
    auto v = parseInt(*l);
    if (!v) return sendStatus(res, 400, "BadRequest", "invalid value for limit: " + *l);
    limit = std::max<int64_t>(*v, 0);
  }
  int64_t pageSize = limit;
  if (limit > 0 && src.maxPageSize > 0) pageSize = std::min(limit, src.maxPageSize);

  const std::string rv = param(req, "resourceVersion").value_or("");
  const std::string cont = param(req, "continue").value_or("");
  if (!cont.empty()) {
    if (!rv.empty()) {
      return sendStatus(res, 400, "BadRequest", "specifying resource version is not allowed when using continue");
    }
    return serveContinued(res, src, cont, pageSize);
  }
  if (!rv.empty() && rv != "0") return serveAtVersion(res, src, rv, limit, pageSize);
  // "0": served from the cache, whole whatever the limit; "": a consistent
  // read from storage, paged.
  std::vector<ListItem> items;
  src.snapshot(src.currentRv, items);
  sendPage(res, src.kind, src.currentRv, items, "", rv == "0" ? 0 : pageSize);
}

}  // namespace fake::detail
