/*
 * Turns API server JSON into plain structs with simdjson's on-demand parser, which reads forward
 * through the text as the code asks for values. A public decoder builds a Document, which hands
 * root members to a callback; nested forEachField and forEachElement calls descend further, so a
 * value has to be read inside its callback. Failures travel up as error_code while each level adds
 * its key or index to a shared Trail, and decodeError joins the two into one message. String views
 * point into the Document's parser, so anything that outlives the decoder is copied into a
 * std::string first.
 */
#include "cluster/api_decode.h"

#include <simdjson.h>

#include <fmt/format.h>

#include "support/quote.h"

namespace {

namespace od = simdjson::ondemand;
using simdjson::error_code;
using simdjson::SUCCESS;

// Returns from the innermost enclosing function, which inside a callback is the lambda, not the
// decoder around it. It therefore fits only where the return type accepts an error_code.
#define DECODE_TRY(expr)                                \
  do {                                                  \
    if (error_code e_ = (expr); e_ != SUCCESS) return e_; \
  } while (0)

// Where a decoding fault happened, collected innermost first while the
// failure unwinds, e.g. items[2] / metadata / name.
class Trail {
 public:
  void field(std::string_view key) { parts_.push_back(std::string(key)); }
  void index(size_t i) { parts_.push_back(fmt::format("[{}]", i)); }
  std::string path() const {
    // Parts were pushed from the inside out, so they are read backwards. "name", "metadata",
    // "[2]", "items" becomes items[2].metadata.name: an index attaches directly to the name before
    // it, a key gets a dot.
    std::string out;
    for (auto it = parts_.rbegin(); it != parts_.rend(); ++it) {
      if (!out.empty() && (*it)[0] != '[') out += '.';
      out += *it;
    }
    return out;
  }

 private:
  std::vector<std::string> parts_;
};

const char* describe(error_code code) {
  switch (code) {
    case simdjson::INCORRECT_TYPE: return "unexpected JSON type";
    case simdjson::NUMBER_OUT_OF_RANGE: return "number out of range";
    case simdjson::TRAILING_CONTENT: return "unexpected data after the JSON object";
    case simdjson::INCOMPLETE_ARRAY_OR_OBJECT: return "the JSON document ends early";
    case simdjson::TAPE_ERROR: return "malformed JSON";
    case simdjson::UNCLOSED_STRING: return "unterminated string";
    case simdjson::EMPTY: return "empty body";
    case simdjson::SCALAR_DOCUMENT_AS_VALUE: return "expected a JSON object";
    default: return simdjson::error_message(code);
  }
}

Error decodeError(std::string_view what, const Trail& trail, error_code code) {
  const std::string path = trail.path();
  const char* text = describe(code);
  // An empty trail means the fault lies at the root itself, such as an empty body or trailing
  // data, so there is no path to show.
  if (path.empty()) return Error(fmt::format("failed to decode {}: {}", what, text));
  return Error(fmt::format("failed to decode {}: {}: {}", what, path, text));
}

// Calls onField(key, value) for every member of an object, in document
// order; a null stands for an empty object. Values the callback does not
// read are skipped (but still checked for balance).
template <class F>
error_code forEachField(od::value v, Trail& trail, F&& onField) {
  // type() only peeks at the value's first character without consuming it, so the value can still
  // be opened below.
  od::json_type type;
  DECODE_TRY(v.type().get(type));
  if (type == od::json_type::null) return SUCCESS;
  if (type != od::json_type::object) return simdjson::INCORRECT_TYPE;
  od::object object;
  DECODE_TRY(v.get_object().get(object));
  // A repeated key reaches the callback each time. Readers that assign their result therefore keep
  // the last one, while those that collect a list must clear it first.
  for (auto member : object) {
    od::field field;
    // A fault met while skipping a value the callback left unread shows up here, on the next step
    // of the loop, so the trail then ends at the enclosing object rather than at the skipped key.
    DECODE_TRY(std::move(member).get(field));
    std::string_view key;
    // The unescaped key can be taken only once per field, so it is held in a local for both the
    // callback and the trail.
    DECODE_TRY(field.unescaped_key().get(key));
    if (error_code e = onField(key, field.value()); e != SUCCESS) {
      // Callbacks return SUCCESS for keys they do not know, so only names the decoders look for
      // enter the trail, never arbitrary text from the body.
      trail.field(key);
      return e;
    }
  }
  return SUCCESS;
}

// Calls onElement(value) for every element of an array; null is empty.
template <class F>
error_code forEachElement(od::value v, Trail& trail, F&& onElement) {
  od::json_type type;
  DECODE_TRY(v.type().get(type));
  if (type == od::json_type::null) return SUCCESS;
  if (type != od::json_type::array) return simdjson::INCORRECT_TYPE;
  od::array array;
  DECODE_TRY(v.get_array().get(array));
  size_t i = 0;
  for (auto element : array) {
    od::value value;
    // Not DECODE_TRY: a failure to get the element itself must also record its index before
    // returning.
    error_code e = std::move(element).get(value);
    if (e == SUCCESS) e = onElement(value);
    if (e != SUCCESS) {
      trail.index(i);
      return e;
    }
    ++i;
  }
  return SUCCESS;
}

// A string member; null reads as "". The view lives as long as the parser's
// current document.
error_code readString(od::value v, std::string_view& out) {
  od::json_type type;
  DECODE_TRY(v.type().get(type));
  if (type == od::json_type::null) {
    out = {};
    return SUCCESS;
  }
  if (type != od::json_type::string) return simdjson::INCORRECT_TYPE;
  // The text is unescaped into the parser's own buffer, which is what ties the view to the current
  // document.
  return v.get_string().get(out);
}

// Copies the text, so the result stays valid after the Document is gone or rewound.
error_code readString(od::value v, std::string& out) {
  std::string_view view;
  DECODE_TRY(readString(v, view));
  out.assign(view);
  return SUCCESS;
}

error_code readInt(od::value v, int& out) {
  od::json_type type;
  DECODE_TRY(v.type().get(type));
  if (type == od::json_type::null) {
    out = 0;
    return SUCCESS;
  }
  if (type != od::json_type::number) return simdjson::INCORRECT_TYPE;
  int64_t n = 0;
  DECODE_TRY(v.get_int64().get(n));
  // Checked before the narrowing cast: 2147483648 fits in int64_t but not in int, and is reported
  // as out of range instead of wrapping.
  if (n < INT32_MIN || n > INT32_MAX) return simdjson::NUMBER_OUT_OF_RANGE;
  out = static_cast<int>(n);
  return SUCCESS;
}

// One parse of one body: owns the padded copy and the parser, and checks
// that the body is a single JSON object with nothing after it.
class Document {
 public:
  // simdjson may read a little past the end of its input, so the body is copied into a buffer with
  // the padding it requires.
  explicit Document(std::string_view body) : padded_(body) {}

  // Calls onField for each member of the root object.
  template <class F>
  error_code forEachRootField(Trail& trail, F&& onField) {
    DECODE_TRY(parser_.iterate(padded_).get(doc_));
    return walkRoot(trail, onField);
  }

  // Walks the root object once more from the start.
  template <class F>
  error_code rewindAndWalk(Trail& trail, F&& onField) {
    // Strings are unescaped into the same buffer again on the second walk, so views taken during
    // the first must not be used after this. Call it only after forEachRootField has succeeded.
    doc_.rewind();
    return walkRoot(trail, onField);
  }

 private:
  template <class F>
  error_code walkRoot(Trail& trail, F& onField) {
    od::value root;
    // A scalar root, even a bare null, fails here with SCALAR_DOCUMENT_AS_VALUE, so the rule that
    // null stands for an empty object applies only below the root.
    DECODE_TRY(doc_.get_value().get(root));
    DECODE_TRY(forEachField(root, trail, onField));
    // Past the root object the iterator must stand at the end of the input.
    const char* location = nullptr;
    if (doc_.current_location().get(location) != simdjson::OUT_OF_BOUNDS) {
      return simdjson::TRAILING_CONTENT;
    }
    return SUCCESS;
  }

  simdjson::padded_string padded_;
  od::parser parser_;
  // Refers to both the text and the parser, so it is declared last and destroyed first.
  od::document doc_;
};

// metadata of an object: name and resourceVersion.
error_code readObjectMeta(od::value v, Trail& trail, NodeMeta& out) {
  // Absent members leave out untouched, so callers pass a fresh NodeMeta to get empty strings for
  // them.
  return forEachField(v, trail, [&](std::string_view key, od::value value) -> error_code {
    if (key == "name") return readString(value, out.name);
    if (key == "resourceVersion") return readString(value, out.resourceVersion);
    return SUCCESS;
  });
}

// metadata.name and .resourceVersion of an object (Node, Namespace, or the
// partial Node of a bookmark).
error_code readNameAndVersion(od::value v, Trail& trail, NodeMeta& out) {
  return forEachField(v, trail, [&](std::string_view key, od::value value) -> error_code {
    if (key == "metadata") return readObjectMeta(value, trail, out);
    return SUCCESS;
  });
}

// A Status object's members that the program uses.
struct StatusFields {
  // kind and status only tell whether the object is a failure; decodeFailureStatus tests them,
  // while the ERROR branch of decodeWatchEvent takes error without looking at them.
  std::string kind;
  std::string status;
  ApiError error;
};

error_code readCause(od::value v, Trail& trail, ApiError::Cause& out) {
  return forEachField(v, trail, [&](std::string_view key, od::value value) -> error_code {
    // A cause's type travels under the key "reason".
    if (key == "reason") return readString(value, out.type);
    if (key == "message") return readString(value, out.message);
    return SUCCESS;
  });
}

// The member reader of a Status object, for forEachField.
auto statusMember(StatusFields& out, Trail& trail) {
  // The lambda holds references to out and trail, so both must outlive the walk it is passed to.
  return [&out, &trail](std::string_view key, od::value value) -> error_code {
    if (key == "kind") return readString(value, out.kind);
    if (key == "status") return readString(value, out.status);
    if (key == "message") return readString(value, out.error.message);
    if (key == "reason") return readString(value, out.error.reason);
    if (key == "code") return readInt(value, out.error.code);
    if (key == "details") {
      return forEachField(value, trail, [&](std::string_view dkey, od::value dvalue) {
        if (dkey != "causes") return SUCCESS;
        // A repeated "causes" member replaces the earlier list instead of adding to it.
        out.error.causes.clear();
        return forEachElement(dvalue, trail, [&](od::value cause) {
          out.error.causes.emplace_back();
          return readCause(cause, trail, out.error.causes.back());
        });
      });
    }
    return SUCCESS;
  };
}

// Digits of fixed width from text[pos]; false when any is not a digit.
bool readDigits(std::string_view text, size_t pos, size_t width, int& out) {
  // The bounds check comes first, so callers may pass a position at or past the end. On failure
  // out is left unchanged.
  if (pos + width > text.size()) return false;
  int n = 0;
  for (size_t i = pos; i < pos + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    n = n * 10 + (text[i] - '0');
  }
  out = n;
  return true;
}

// Days from 1970-01-01 to the given proleptic Gregorian date (negative
// before it); month 1..12.
int64_t daysFromCivil(int64_t year, int month, int day) {
  // January and February count as months of the previous year, so a year starts in March and the
  // leap day falls at its end.
  year -= month <= 2 ? 1 : 0;
  // Rounds down for negative years too, which keeps yearOfEra within 0..399.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;
  // Month numbers here run from March = 0 to February = 11, and 1 March gives day 0.
  const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // An era of 400 years has 146097 days, and 719468 shifts day 0 from 0000-03-01 to 1970-01-01.
  // For 1970-01-01 the year becomes 1969, era 4, yearOfEra 369, dayOfYear 306 and dayOfEra 135080;
  // 584388 + 135080 - 719468 = 0.
  return era * 146097 + dayOfEra - 719468;
}

int daysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2024 and 2000 are leap years, 1900 is not.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

std::pair<int64_t, Error> parseRfc3339Seconds(std::string_view text) {
  const Error bad("not an RFC 3339 time");
  // 2006-01-02T15:04:05[.fraction](Z|+hh:mm|-hh:mm)
  int year, month, day, hour, minute, second;
  // Twenty characters are the 19 of date and time plus at least one for the zone, so the fixed
  // indexes below, and text[19] after them, are in range.
  if (text.size() < 20 || !readDigits(text, 0, 4, year) || text[4] != '-' ||
      !readDigits(text, 5, 2, month) || text[7] != '-' || !readDigits(text, 8, 2, day) ||
      (text[10] != 'T' && text[10] != 't') || !readDigits(text, 11, 2, hour) ||
      text[13] != ':' || !readDigits(text, 14, 2, minute) || text[16] != ':' ||
      !readDigits(text, 17, 2, second)) {
    return {0, bad};
  }
  // The month is tested before daysInMonth runs, because that function indexes its table with
  // month - 1.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return {0, bad};
  }
  size_t pos = 19;
  if (text[pos] == '.') {
    const size_t first = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    // A dot needs at least one digit after it.
    if (pos == first) return {0, bad};
  }
  int64_t offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int offHours, offMinutes;
    // The sign is followed by hh:mm. The length test before text[pos + 3] matters because
    // readDigits has only vouched for the two hour digits.
    if (!readDigits(text, pos + 1, 2, offHours) || pos + 3 >= text.size() ||
        text[pos + 3] != ':' || !readDigits(text, pos + 4, 2, offMinutes) || offHours > 23 ||
        offMinutes > 59) {
      return {0, bad};
    }
    offset = (offHours * 60 + offMinutes) * 60;
    if (text[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return {0, bad};
  }
  if (pos != text.size()) return {0, bad};
  // Whole seconds of the civil time: the fraction only ever adds less than a
  // second, so dropping it is the floor, before 1970 as after.
  const int64_t days = daysFromCivil(year, month, day);
  // Local time is UTC plus the offset, so the offset is subtracted: 1970-01-01T01:00:00+02:00
  // gives 3600 - 7200 = -3600.
  return {days * 86400 + hour * 3600 + minute * 60 + second - offset, Error()};
}

Error decodeNodeConditions(std::string_view body,
                           const std::function<void(std::optional<std::string_view>)>& onNode) {
  Document doc(body);
  Trail trail;
  auto readNode = [&](od::value node) -> error_code {
    std::optional<std::string_view> last;
    error_code e = forEachField(node, trail, [&](std::string_view key, od::value value) {
      if (key != "status") return SUCCESS;
      return forEachField(value, trail, [&](std::string_view skey, od::value svalue) {
        if (skey != "conditions") return SUCCESS;
        // A later "conditions" member replaces an earlier one.
        last.reset();
        return forEachElement(svalue, trail, [&](od::value condition) {
          std::string_view status;
          error_code ce =
              forEachField(condition, trail, [&](std::string_view ckey, od::value cvalue) {
                if (ckey != "status") return SUCCESS;
                return readString(cvalue, status);
              });
          // Each condition overwrites the one before, leaving the last. A condition with a missing
          // or null status yields an empty view, which differs from nullopt, the result for no
          // conditions at all.
          last = status;
          return ce;
        });
      });
    });
    // Called only once the whole item has been read, so a node with a fault inside it is not
    // reported.
    if (e == SUCCESS) onNode(last);
    return e;
  };
  error_code e = doc.forEachRootField(trail, [&](std::string_view key, od::value value) {
    if (key != "items") return SUCCESS;
    return forEachElement(value, trail, readNode);
  });
  if (e != SUCCESS) return decodeError("node list", trail, e);
  return Error();
}

std::pair<NodeListPage, Error> decodeNodeListPage(std::string_view body) {
  Document doc(body);
  Trail trail;
  NodeListPage page;
  error_code e = doc.forEachRootField(trail, [&](std::string_view key, od::value value) {
    if (key == "items") {
      page.items.clear();
      return forEachElement(value, trail, [&](od::value node) {
        // The entry is added first and filled in place. If that fails, the whole page is discarded
        // below, so a half-read entry never reaches the caller.
        page.items.emplace_back();
        return readNameAndVersion(node, trail, page.items.back());
      });
    }
    if (key == "metadata") {
      return forEachField(value, trail, [&](std::string_view mkey, od::value mvalue) {
        if (mkey == "resourceVersion") return readString(mvalue, page.resourceVersion);
        if (mkey == "continue") return readString(mvalue, page.continueToken);
        return SUCCESS;
      });
    }
    return SUCCESS;
  });
  if (e != SUCCESS) return {NodeListPage{}, decodeError("node list", trail, e)};
  return {std::move(page), Error()};
}

std::pair<std::vector<std::string>, Error> decodeNamespaceNames(std::string_view body) {
  Document doc(body);
  Trail trail;
  std::vector<std::string> names;
  error_code e = doc.forEachRootField(trail, [&](std::string_view key, od::value value) {
    if (key != "items") return SUCCESS;
    names.clear();
    return forEachElement(value, trail, [&](od::value item) {
      NodeMeta meta;
      error_code ie = readNameAndVersion(item, trail, meta);
      names.push_back(std::move(meta.name));
      return ie;
    });
  });
  if (e != SUCCESS) return {{}, decodeError("namespace list", trail, e)};
  return {std::move(names), Error()};
}

std::pair<PodFacts, Error> decodePod(std::string_view body) {
  Document doc(body);
  Trail trail;
  PodFacts pod;
  // A view into doc's parser, so it has to be parsed before this function returns.
  std::string_view created;
  error_code e = doc.forEachRootField(trail, [&](std::string_view key, od::value value) {
    if (key == "metadata") {
      return forEachField(value, trail, [&](std::string_view mkey, od::value mvalue) {
        if (mkey != "creationTimestamp") return SUCCESS;
        return readString(mvalue, created);
      });
    }
    if (key == "spec") {
      return forEachField(value, trail, [&](std::string_view skey, od::value svalue) {
        if (skey != "nodeName") return SUCCESS;
        return readString(svalue, pod.nodeName);
      });
    }
    return SUCCESS;
  });
  if (e != SUCCESS) return {PodFacts{}, decodeError("pod", trail, e)};
  // A missing, null or empty timestamp all end up here, since each reads as an empty view.
  if (created.empty()) {
    return {PodFacts{}, Error("failed to decode pod: metadata.creationTimestamp: missing")};
  }
  auto [seconds, timeErr] = parseRfc3339Seconds(created);
  if (timeErr) {
    return {PodFacts{},
            Error("failed to decode pod: metadata.creationTimestamp: " + timeErr.message())};
  }
  pod.creationTime = seconds;
  return {std::move(pod), Error()};
}

std::optional<ApiError> decodeFailureStatus(std::string_view body) {
  Document doc(body);
  Trail trail;
  StatusFields status;
  error_code e = doc.forEachRootField(trail, statusMember(status, trail));
  // A parse failure is not reported as an error: it just means the body is no Status object, and
  // the caller gets nullopt as for other JSON.
  if (e != SUCCESS || status.kind != "Status" || status.status != "Failure") return std::nullopt;
  return std::move(status.error);
}

std::pair<WatchEvent, Error> decodeWatchEvent(std::string_view line) {
  Document doc(line);
  Trail trail;
  // An owned string, because it is compared after the walk and must not depend on the parser's
  // buffer.
  std::string type;
  bool hasObject = false;
  // First pass: the type (it may come after the object) and a full check of
  // the line's structure.
  error_code e = doc.forEachRootField(trail, [&](std::string_view key, od::value value) {
    if (key == "type") return readString(value, type);
    if (key == "object") {
      // Only the type is peeked at. The object's content is decoded in the second walk, once the
      // event type has settled which reader applies.
      od::json_type jsonType;
      DECODE_TRY(value.type().get(jsonType));
      hasObject = jsonType != od::json_type::null;
    }
    return SUCCESS;
  });
  if (e != SUCCESS) return {WatchEvent{}, decodeError("watch event", trail, e)};

  WatchEvent event;
  if (type == "ADDED") {
    event.type = WatchEventType::Added;
  } else if (type == "MODIFIED") {
    event.type = WatchEventType::Modified;
  } else if (type == "DELETED") {
    event.type = WatchEventType::Deleted;
  } else if (type == "BOOKMARK") {
    event.type = WatchEventType::Bookmark;
  } else if (type == "ERROR") {
    event.type = WatchEventType::Error;
  } else {
    // Caps an unknown type at 64 characters plus dots, so a huge value cannot flood the message.
    std::string shown = type.size() > 64 ? type.substr(0, 64) + "..." : type;
    return {WatchEvent{}, Error("unknown watch event type " + quote(shown))};
  }
  if (!hasObject) return {WatchEvent{}, Error("failed to decode watch event: object: missing")};

  StatusFields status;
  // The trail can be reused because the first walk succeeded and so added nothing to it. An object
  // that is, say, a number passes the null check above and fails here as a wrong type.
  e = doc.rewindAndWalk(trail, [&](std::string_view key, od::value value) {
    if (key != "object") return SUCCESS;
    if (event.type == WatchEventType::Error) {
      return forEachField(value, trail, statusMember(status, trail));
    }
    return readNameAndVersion(value, trail, event.node);
  });
  if (e != SUCCESS) return {WatchEvent{}, decodeError("watch event", trail, e)};
  // A bookmark conveys only a resourceVersion, so any name in its partial object is dropped.
  if (event.type == WatchEventType::Bookmark) event.node.name.clear();
  if (event.type == WatchEventType::Error) event.error = std::move(status.error);
  return {std::move(event), Error()};
}
