#include "kube/json/json_stream.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include <fmt/format.h>

#include "kube/json/json_string.h"
#include "support/utf8.h"

namespace rebalancer::kube {

namespace {

// A number or literal longer than this is not one the handlers can use.
constexpr size_t kMaxWordBytes = 64;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

namespace {

std::atomic<bool> gFastPaths{true};

}  // namespace

void JsonStream::setFastPaths(bool on) { gFastPaths.store(on, std::memory_order_relaxed); }

bool JsonStream::fastPaths() { return gFastPaths.load(std::memory_order_relaxed); }

JsonStream::JsonStream(JsonHandler& handler, size_t maxBytes, JsonScanner::Kernel kernel)
    : handler_(handler),
      maxBytes_(maxBytes),
      fast_(fastPaths()),
      scanner_(fast_ ? kernel : JsonScanner::Kernel::Portable) {
  levels_.reserve(16);
}

void JsonStream::reset() {
  scanner_.reset();
  piece_ = nullptr;
  size_ = 0;
  consumed_ = 0;
  expect_ = Expect::Value;
  started_ = false;
  visitNext_ = true;
  levels_.clear();
  skipDepth_ = 0;
  capturing_ = false;
  dropCapture();
  failed_ = false;
  error_ = Error();
}

void JsonStream::wipe() {
  for (std::string* buffer : {&capture_, &unescaped_}) {
    buffer->resize(buffer->capacity());  // within the capacity: no new allocation
    std::fill(buffer->begin(), buffer->end(), '\0');
    buffer->clear();
  }
}

void JsonStream::releaseCapture() {
  capture_.clear();
  if (capture_.capacity() > kKeptCapture) std::string().swap(capture_);
  if (unescaped_.capacity() > kKeptCapture) std::string().swap(unescaped_);
}

std::string JsonStream::path() const {
  std::string out;
  for (const Level& level : levels_) {
    if (level.array) {
      out += fmt::format("[{}]", level.index);
    } else {
      // Only names the handler asked for are shown: they are ours, not the body's.
      if (level.key.empty()) break;
      if (!out.empty()) out += '.';
      out += level.key;
    }
  }
  return out;
}

bool JsonStream::structural(std::string_view fault, size_t pos) {
  const std::string where = path();
  error_ = Error(fmt::format("{}{}{} at byte {}", where, where.empty() ? "" : ": ", fault, consumed_ + pos));
  failed_ = true;
  return false;
}

bool JsonStream::handlerFailed() {
  const std::string where = path();
  const char* reason = handler_.failure() != nullptr ? handler_.failure() : "refused";
  error_ = Error(where.empty() ? std::string(reason) : where + ": " + reason);
  failed_ = true;
  return false;
}

bool JsonStream::feed(std::string_view piece) {
  if (failed_) return false;
  if (piece.size() > maxBytes_ - consumed_) {
    return structural(fmt::format("document larger than {} bytes", maxBytes_), maxBytes_ - consumed_);
  }
  piece_ = piece.data();
  size_ = piece.size();
  scanned_ = 0;
  if (!(fast_ ? walk<true>() : walk<false>())) return false;
  if (capturing_ && !keepTokenTail()) return false;
  consumed_ += size_;
  piece_ = nullptr;
  size_ = 0;
  return true;
}

bool JsonStream::finish() {
  if (failed_) return false;
  if (!started_) {
    error_ = Error("empty body");
    failed_ = true;
    return false;
  }
  if (expect_ == Expect::InString) return structural("unterminated string", tokOffset_ - consumed_);
  if (expect_ != Expect::Done) return structural("the JSON document ends early", 0);
  return true;
}

// Inside a skipped container: passes the rest of the current block, or up
// to the container's end, bracket by bracket. (Counting a whole block's
// brackets at once did not pay: the skip kernel passes most whole blocks.)
[[gnu::always_inline]] inline bool JsonStream::skipInBlock(Events& events) {
  const JsonBlockMasks& m = *events.block;
  const uint64_t opens = m.open & events.left;
  const uint64_t closes = m.close & events.left;
  // It may end here, or pass the nesting limit (which is then reported at
  // the bracket that passes it, however the body was cut).
  uint64_t brackets = opens | closes;
  while (brackets != 0) {
    const unsigned bit = static_cast<unsigned>(__builtin_ctzll(brackets));
    brackets &= brackets - 1;
    if ((opens >> bit) & 1) {
      if (levels_.size() + ++skipDepth_ > kMaxDepth) {
        return structural(fmt::format("nesting deeper than {}", kMaxDepth), events.base + bit);
      }
    } else if (--skipDepth_ == 0) {
      events.left &= ~((2ULL << bit) - 1);  // bit 63: 2 << 63 wraps to 0, clearing all
      afterValue();
      return true;
    }
  }
  events.left = 0;
  return true;
}

// The scanned blocks are used up: passes over the blocks that a skipped
// value fills whole, then scans the next ones. False at the end of the piece.
JsonStream::Batch JsonStream::scanMore(const JsonBlockMasks* current) {
  size_t pos = scanned_;
  if (fast_ && expect_ == Expect::Skip && size_ - pos >= 64) {
    // Fast path: inside a long skipped value, whole blocks at a time,
    // brackets only.
    pos += 64 * scanner_.skip(piece_ + pos, (size_ - pos) / 64, skipDepth_, kMaxDepth - levels_.size());
  }
  if (pos == size_) {
    scanned_ = pos;
    return Batch{nullptr, nullptr, pos};
  }
  masks_[0] = *current;  // the block before, where a name may have begun
  size_t blocks = 1;
  if (size_ - pos >= 64) {
    blocks = std::min((size_ - pos) / 64, JsonScanner::kMaxBatch);
    scanner_.scan(piece_ + pos, blocks, masks_ + 1);
    scanned_ = pos + 64 * blocks;
  } else {
    scanner_.scanPartial(piece_ + pos, size_ - pos, masks_[1]);
    scanned_ = size_;
  }
  return Batch{masks_ + 1, masks_ + blocks, pos};
}

// The grammar in one place: what the event at pos (a bracket, colon or
// comma outside strings, a quote, the first byte of a word) does in each
// state. The reading of a token that begins here is key() or value()'s.
template <bool Fast>
[[gnu::always_inline]] inline bool JsonStream::step(Expect state, Events& events, size_t pos) {
  const char c = piece_[pos];
  switch (state) {
    case Expect::Value:
      return value<Fast>(events, c, pos);
    case Expect::ValueOrClose:
      if (c == ']') return closeContainer(c, pos);
      return value<Fast>(events, c, pos);
    case Expect::KeyOrClose:
      if (c == '}') return closeContainer(c, pos);
      [[fallthrough]];
    case Expect::Key:
      if (c != '"') return structural("expected a member name", pos);
      return key<Fast>(events, pos);
    case Expect::Colon:
      if (c != ':') return structural("expected ':' after a member name", pos);
      expect_ = Expect::Value;
      return true;
    case Expect::InWord:
      // The event that ends a word is also the next one after it. A word is
      // never the root, so what follows it is a comma or a close.
      if (!endWord(pos)) return false;
      [[fallthrough]];
    case Expect::CommaOrClose:
      if (c == ',') {
        comma();
        return true;
      }
      if (c == '}' || c == ']') return closeContainer(c, pos);
      return structural(levels_.back().array ? "expected ',' or ']'" : "expected ',' or '}'", pos);
    case Expect::InString:
      return endString(pos);
    case Expect::Skip:
      return true;  // walk() passes a skipped value by its brackets, a block at a time
    case Expect::Done:
      return structural("unexpected data after the JSON document", pos);
  }
  return true;
}

// A member name begins at `open`. Fast path: its end is at hand, so it is
// read at once, its backslashes known from the scanner's masks. Else its
// bytes are gathered up to its closing quote (endString).
template <bool Fast>
[[gnu::always_inline]] inline bool JsonStream::key(Events& events, size_t open) {
  size_t pos;
  if (!Fast || !events.peek(pos)) {
    beginKey(open);
    return true;
  }
  // Inside a name the only event is its closing quote.
  events.take();
  const std::string_view name(piece_ + open + 1, pos - open - 1);
  // Backslashes in it, from the scanner's masks when it lies in one or two
  // blocks (most blocks hold none at all).
  bool escaped;
  if (open >= events.base) {
    const uint64_t backslash = events.block->backslash;
    escaped = backslash != 0 && ((backslash >> (open % 64 + 1)) & ((uint64_t{1} << name.size()) - 1)) != 0;
  } else if (const size_t from = open % 64 + 1; open / 64 + 1 == pos / 64) {
    escaped = (from < 64 && (events.block[-1].backslash >> from) != 0) ||
              (events.block->backslash & ((uint64_t{1} << pos % 64) - 1)) != 0;
  } else {
    escaped = hasBackslash(name);
  }
  if (!passOver(name, escaped)) {
    keyTooLong_ = false;
    tokOffset_ = consumed_ + open;
    memberName(name, escaped);
  }
  return true;
}

// A value begins at pos. Fast paths: a container no one asked for is
// skipped at once, and a string whose end is at hand is read at once,
// skipped or handed to the handler. Anything else begins its container or
// token (beginValue).
template <bool Fast>
[[gnu::always_inline]] inline bool JsonStream::value(Events& events, char c, size_t pos) {
  size_t close;
  // (The root is never a string: beginValue refuses it.)
  if (Fast && c == '"' && started_ && events.peek(close)) {
    // Inside a string the only event is its closing quote.
    events.take();
    if (visitNext_) {
      const JsonHandler::Action action = handler_.onStart(JsonType::String);
      if (action == JsonHandler::Action::Fail) return handlerFailed();
      if (action == JsonHandler::Action::Visit) {
        tokOffset_ = consumed_ + pos;
        return stringValue(std::string_view(piece_ + pos + 1, close - pos - 1));
      }
    }
    expect_ = Expect::CommaOrClose;  // what afterValue() gives inside a container
    return true;
  }
  if (Fast && (c == '{' || c == '[') && !visitNext_ && levels_.size() < kMaxDepth) {
    // A container no one asked for (never the root, which is visited).
    expect_ = Expect::Skip;
    skipDepth_ = 1;
    return true;
  }
  return beginValue(c, pos);
}

// Takes the next event when it is at hand and the state is `known`, which
// the compiler then sees: the step keeps that state's case alone, with no
// dispatch. False when it did not (`failed`: the step failed).
[[gnu::always_inline]] inline bool JsonStream::stepAs(Expect known, Events& events, bool& failed) {
  size_t pos;
  if (expect_ != known || !events.peek(pos)) return false;
  events.take();
  if (!step<true>(known, events, pos)) {
    failed = true;
    return false;
  }
  return true;
}

template <bool Fast>
bool JsonStream::walk() {
  // Nothing scanned yet: the first look scans.
  Events events{*this, masks_, masks_, 0, 0};
  size_t pos;
  while (events.peek(pos)) {
    if (expect_ == Expect::Skip) {
      if (!skipInBlock(events)) return false;
      continue;
    }
    events.take();
    if (!step<Fast>(expect_, events, pos)) return false;
    if constexpr (Fast) {
      // Fast path: the members of an object, one after the other while
      // their events are at hand: colon, value, comma, name, each stepped
      // in the state it comes in when that is the state the last step left.
      bool failed = false;
      while (stepAs(Expect::Colon, events, failed) && stepAs(Expect::Value, events, failed) &&
             stepAs(Expect::CommaOrClose, events, failed) && stepAs(Expect::Key, events, failed)) {
      }
      if (failed) return false;
    }
  }
  return true;
}

bool JsonStream::beginValue(char c, size_t pos) {
  JsonType type;
  switch (c) {
    case '{': type = JsonType::Object; break;
    case '[': type = JsonType::Array; break;
    case '"': type = JsonType::String; break;
    case 't': type = JsonType::True; break;
    case 'f': type = JsonType::False; break;
    case 'n': type = JsonType::Null; break;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        type = JsonType::Number;
        break;
      }
      return structural(started_ ? "expected a value" : "expected a JSON object", pos);
  }
  const bool root = !started_;
  started_ = true;
  JsonHandler::Action action = JsonHandler::Action::Skip;
  if (visitNext_) {
    action = handler_.onStart(type);
    if (action == JsonHandler::Action::Fail) return handlerFailed();
  }
  const bool visit = action == JsonHandler::Action::Visit;
  if (type == JsonType::Object || type == JsonType::Array) {
    const bool array = type == JsonType::Array;
    // Skipped or visited, the bracket counts towards the same limit.
    if (levels_.size() >= kMaxDepth) return structural(fmt::format("nesting deeper than {}", kMaxDepth), pos);
    if (!visit) {
      expect_ = Expect::Skip;
      skipDepth_ = 1;
      return true;
    }
    levels_.emplace_back();
    levels_.back().array = array;
    visitNext_ = array;
    expect_ = array ? Expect::ValueOrClose : Expect::KeyOrClose;
    return true;
  }
  if (root) return structural("expected a JSON object", pos);
  tokKey_ = false;
  tokVisit_ = visit;
  tokType_ = type;
  tokOffset_ = consumed_ + pos;
  if (type == JsonType::String) {
    expect_ = Expect::InString;
    capturing_ = visit;
    tokStart_ = static_cast<ptrdiff_t>(pos + 1);
  } else {
    // Literals are always checked; numbers only when someone reads them.
    expect_ = Expect::InWord;
    capturing_ = visit || type != JsonType::Number;
    wordDone_ = false;
    tokStart_ = static_cast<ptrdiff_t>(pos);
  }
  return true;
}

bool JsonStream::closeContainer(char c, size_t pos) {
  const bool array = c == ']';
  if (levels_.empty() || levels_.back().array != array) return structural("mismatched bracket", pos);
  levels_.pop_back();
  if (!handler_.onEnd()) return handlerFailed();
  afterValue();
  return true;
}

// The bytes of the current token up to pos: straight from the piece when
// it began in it, else what was kept plus this piece's part.
std::string_view JsonStream::tokenText(size_t pos, bool& ok) {
  ok = true;
  if (tokStart_ >= 0) {
    return std::string_view(piece_ + tokStart_, pos - static_cast<size_t>(tokStart_));
  }
  if (expect_ == Expect::InWord) {
    ok = appendWord(piece_, pos);
    return capture_;
  }
  const size_t limit = tokKey_ ? kMaxKeyBytes : kMaxValueBytes;
  if (capture_.size() + pos > limit) {
    if (tokKey_) {
      keyTooLong_ = true;
      return {};
    }
    ok = false;
    return {};
  }
  capture_.append(piece_, pos);
  return capture_;
}

bool JsonStream::appendWord(const char* p, size_t n) {
  if (wordDone_) return true;
  size_t len = 0;
  while (len < n && !isSpace(p[len])) ++len;
  if (len < n) wordDone_ = true;
  if (capture_.size() + len > kMaxWordBytes) return false;
  capture_.append(p, len);
  return true;
}

// The piece ends inside a token that is kept: hold its bytes so far.
bool JsonStream::keepTokenTail() {
  const size_t start = tokStart_ >= 0 ? static_cast<size_t>(tokStart_) : 0;
  tokStart_ = -1;
  if (expect_ == Expect::InWord) {
    if (!appendWord(piece_ + start, size_ - start)) {
      return structural("number or literal too long", tokOffset_ - consumed_);
    }
    return true;
  }
  const size_t n = size_ - start;
  if (tokKey_) {
    if (keyTooLong_) return true;
    if (capture_.size() + n > kMaxKeyBytes) {
      keyTooLong_ = true;
      dropCapture();
      return true;
    }
  } else if (capture_.size() + n > kMaxValueBytes) {
    return structural("string value too long", tokOffset_ - consumed_);
  }
  capture_.append(piece_ + start, n);
  return true;
}

void JsonStream::memberName(std::string_view raw, bool escaped) {
  expect_ = Expect::Colon;
  Level& top = levels_.back();
  bool visit = false;
  if (!keyTooLong_ && raw.size() <= kMaxKeyBytes) {
    std::string_view key = raw;
    bool valid = true;
    if (escaped) {
      valid = unescapeJsonString(raw, unescaped_);
      key = unescaped_;
    }
    // A broken name cannot be one the handler wants; its value is skipped.
    if (valid) visit = handler_.onKey(key);
    const std::string_view shown = handler_.takeShownName();
    if (visit) {
      top.key = shown;
      if (shown.data() == nullptr) {
        // No name of the handler's: a copy, as the view into the piece ends with it.
        if (keyCopies_.size() < levels_.size()) keyCopies_.resize(levels_.size());
        top.key = keyCopies_[levels_.size() - 1].assign(key);
      }
    }
  }
  if (!visit) top.key = {};
  visitNext_ = visit;
  keyTooLong_ = false;
  dropCapture();
}

bool JsonStream::endString(size_t pos) {
  if (!capturing_) {
    afterValue();
    return true;
  }
  capturing_ = false;
  bool ok;
  std::string_view raw = tokenText(pos, ok);
  if (!ok) return structural("string value too long", tokOffset_ - consumed_);

  if (tokKey_) {
    const bool escaped = !keyTooLong_ && hasBackslash(raw);
    if (keyTooLong_ || !fast_ || !passOver(raw, escaped)) {
      memberName(raw, escaped);
    } else {
      dropCapture();
    }
    return true;
  }

  return stringValue(raw);
}

// A visited string value, between its quotes (it began at tokOffset_).
bool JsonStream::stringValue(std::string_view raw) {
  std::string_view text = raw;
  if (!isPlainAscii(raw)) {
    if (!unescapeJsonString(raw, unescaped_)) {
      return structural("invalid escape or control character in a string", tokOffset_ - consumed_);
    }
    if (!isValidUtf8(unescaped_)) return structural("invalid UTF-8 in a string", tokOffset_ - consumed_);
    text = unescaped_;
  }
  const bool delivered = handler_.onScalar(JsonType::String, text);
  dropCapture();
  if (!delivered) return handlerFailed();
  afterValue();
  return true;
}

bool JsonStream::endWord(size_t pos) {
  if (!capturing_) {
    afterValue();
    return true;
  }
  capturing_ = false;
  bool ok;
  std::string_view text = trimRight(tokenText(pos, ok));
  if (!ok || text.size() > kMaxWordBytes) {
    return structural("number or literal too long", tokOffset_ - consumed_);
  }
  switch (tokType_) {
    case JsonType::True: ok = text == "true"; break;
    case JsonType::False: ok = text == "false"; break;
    case JsonType::Null: ok = text == "null"; break;
    default:
      for (char c : text) {
        if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')) ok = false;
      }
      break;
  }
  if (!ok) return structural("invalid number or literal", tokOffset_ - consumed_);
  if (tokVisit_ && !handler_.onScalar(tokType_, text)) {
    dropCapture();
    return handlerFailed();
  }
  dropCapture();
  afterValue();
  return true;
}

}  // namespace rebalancer::kube
