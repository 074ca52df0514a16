// List requests the way the real server answers them: resourceVersion "0"
// whole from the cache; no resourceVersion (or an exact one with a limit)
// from storage, paged with limit/continue; continue tokens that expire with
// compaction; 410 and 504 Status answers for versions too old or too new.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fake::detail {

struct ListItem {
  std::string key;   // sort and continue key (the object's name)
  std::shared_ptr<const std::string> json;  // the item as rendered inside a list, shared with a cache
};

// Fills the items, sorted by key, as they were at rv; false when rv is older
// than the server remembers.
using ListSnapshot = std::function<bool(int64_t rv, std::vector<ListItem>& items)>;

struct ListSource {
  std::string_view kind;  // "NodeList"...
  int64_t currentRv = 0;
  int64_t maxPageSize = 0;  // caps the client's limit (0: no cap)
  ListSnapshot snapshot;
};

void serveList(const httplib::Request& req, httplib::Response& res, const ListSource& source);

}  // namespace fake::detail
