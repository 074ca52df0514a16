// JsonStream: a push parser (the tokenizer) for one JSON document that
// arrives in pieces. It hands a JsonHandler only what the handler asks for:
// members are offered by key, and a value the handler does not want is passed
// over without being kept, so memory stays small however large the document
// or any one value is. What it checks: the order of brackets, commas, colons
// and values; member names and kept strings (escapes, controls, UTF-8); the
// literals true, false and null. A number is checked only when the handler
// reads it, and then only that it is made of number characters (digits, signs,
// '.', 'e', 'E'): its form is for the handler to check. Over skipped
// containers only the bracket balance and string framing are checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kube/json/json_scan.h"
#include "support/error.h"

namespace rebalancer::kube {

enum class JsonType : uint8_t { Object, Array, String, Number, True, False, Null };

// The bit (0-63) that stands for a member name in a handler's name filter:
// its length mixed with its first byte, in which the names of one object
// mostly differ. Bit 0 of it is the length's (odd or even).
constexpr unsigned jsonNameBit(std::string_view name) {
  const size_t first = name.empty() ? 0 : static_cast<unsigned char>(name[0]);
  return static_cast<unsigned>((name.size() ^ first * 10) & 63);
}

// Receives the parts of the document it asks for. The views passed in are
// valid during the call only.
class JsonHandler {
 public:
  enum class Action : uint8_t { Visit, Skip, Fail };

  virtual ~JsonHandler() = default;

  // A member of a visited object; true visits its value, false skips it.
  // Only names whose jsonNameBit is in nameFilter() are offered (and any
  // with an escape; every name while the stream's fast paths are off, see
  // JsonStream::setFastPaths). Error paths show a visited member by the name the handler
  // gives with showName() while it visits it (one that outlives the stream,
  // such as its table's own; "*" for names it does not know in advance, the
  // keys of a map, as paths never quote the document's content), else by
  // its name in the document.
  virtual bool onKey(std::string_view key) = 0;
  // A visited value begins (the root, a visited member, or an element of a
  // visited array); its type is known from its first byte. Visit: an object
  // or array reports its members or elements, a scalar its text (onScalar).
  virtual Action onStart(JsonType type) = 0;
  // A visited scalar: strings unescaped (valid UTF-8), literals and numbers
  // as written (a number's characters checked, not its form).
  virtual bool onScalar(JsonType type, std::string_view text) = 0;
  // A visited object or array ends.
  virtual bool onEnd() = 0;

  // The names onKey may visit in the object being read, each by its
  // jsonNameBit. All, unless the handler says otherwise as it enters and
  // leaves objects (setNameFilter).
  uint64_t nameFilter() const { return nameFilter_; }

  // Why a callback returned false or Fail; the parser adds where.
  const char* failure() const { return failure_; }
  void clearFailure() { failure_ = nullptr; }
  // The name given with showName() for the member just visited; asking clears it.
  std::string_view takeShownName() { return std::exchange(shownName_, {}); }

 protected:
  void showName(std::string_view name) { shownName_ = name; }
  void setNameFilter(uint64_t filter) { nameFilter_ = filter; }
  bool fail(const char* reason) {
    failure_ = reason;
    return false;
  }
  Action failStart(const char* reason) {
    failure_ = reason;
    return Action::Fail;
  }

 private:
  const char* failure_ = nullptr;
  std::string_view shownName_;
  uint64_t nameFilter_ = ~uint64_t{0};
};

// Not thread-safe. The handler must outlive the stream.
class JsonStream {
 public:
  // Deeper nesting than this is refused.
  static constexpr size_t kMaxDepth = 128;
  // A visited string or number longer than this is refused.
  static constexpr size_t kMaxValueBytes = 1u << 20;
  // Member names longer than this are never ones a handler asks for; their
  // values are skipped without asking.
  static constexpr size_t kMaxKeyBytes = 1024;

  // maxBytes: the whole document may not be longer.
  JsonStream(JsonHandler& handler, size_t maxBytes,
             JsonScanner::Kernel kernel = JsonScanner::Kernel::Best);

  // Parses the next piece. False once the document is refused (see error());
  // later pieces are then ignored.
  bool feed(std::string_view piece);

  // The document ended here: false unless it was complete.
  bool finish();

  // Forgets everything, for a new document (the handler is not told).
  void reset();

  // Overwrites the bytes held between pieces and for unescaping, for a
  // document that carries secrets. Call when done with it or before reset().
  void wipe();

  // What is wrong and where (field path, byte offset); never quotes the
  // document's content.
  const Error& error() const { return error_; }

  // Bytes held between pieces for a value that straddles them.
  size_t retainedBytes() const { return capture_.capacity(); }

  // Whether streams made from now on take their fast paths: the SIMD
  // scanners and their skip kernel over whole blocks of a skipped value,
  // strings read in one step when their end is at hand, skipped containers
  // begun without a call, the members of an object stepped in the states
  // they come in, and member names the handler's filter turns down passed
  // over without a call. On unless a test turns them off: then every event
  // takes its step of the grammar, every name is offered to the handler,
  // and what a document reads as must not change (tests compare the two).
  static void setFastPaths(bool on);
  static bool fastPaths();

 private:
  enum class Expect : uint8_t {
    Value, ValueOrClose, Key, KeyOrClose, Colon, CommaOrClose, InString, InWord, Skip, Done
  };
  struct Level {
    bool array = false;
    uint32_t index = 0;     // arrays: the current element
    std::string_view key;   // objects: the current member's name when visited, else ""
  };

  // The events of the piece, as they are scanned a batch of blocks at a
  // time: those left in the current block, then the later blocks' (up to
  // `last`), then the next batch's.
  struct Events {
    JsonStream& stream;
    const JsonBlockMasks* block;
    const JsonBlockMasks* last;
    uint64_t left;
    size_t base;  // where the current block begins in the piece

    // Where the next event is, moving on to later blocks; false at the end of the piece.
    bool peek(size_t& pos) {
      while (left == 0) {
        if (block != last) {
          ++block;
          base += 64;
          left = block->events;
        } else {
          // scanMore is given no reference to this object, so that the
          // compiler keeps it in registers.
          const Batch next = stream.scanMore(block);
          if (next.first == nullptr) return false;
          block = next.first;
          last = next.last;
          base = next.base;
          left = block->events;
        }
      }
      pos = base + static_cast<size_t>(__builtin_ctzll(left));
      return true;
    }
    void take() { left &= left - 1; }
  };

  // Walks the events of the piece; Fast: with the fast paths.
  template <bool Fast>
  bool walk();
  struct Batch {
    const JsonBlockMasks* first;  // nullptr at the end of the piece
    const JsonBlockMasks* last;
    size_t base;  // where `first` begins in the piece
  };
  Batch scanMore(const JsonBlockMasks* current);
  bool skipInBlock(Events& events);
  // The grammar's transitions, for the event at pos.
  template <bool Fast>
  bool step(Expect state, Events& events, size_t pos);
  bool stepAs(Expect known, Events& events, bool& failed);
  template <bool Fast>
  bool key(Events& events, size_t open);
  template <bool Fast>
  bool value(Events& events, char c, size_t pos);
  bool beginValue(char c, size_t pos);
  bool closeContainer(char c, size_t pos);
  void beginKey(size_t pos) {
    expect_ = Expect::InString;
    tokKey_ = true;
    tokVisit_ = false;
    capturing_ = true;
    keyTooLong_ = false;
    tokStart_ = static_cast<ptrdiff_t>(pos + 1);
    tokOffset_ = consumed_ + pos;
  }
  bool endString(size_t pos);
  bool stringValue(std::string_view raw);
  // A member name has been read (`escaped`: it holds a backslash): asks
  // the handler whether to visit its value.
  void memberName(std::string_view raw, bool escaped);
  // A name the handler's filter turns down, without an escape (which could
  // make it another name): its value is skipped without asking.
  bool passOver(std::string_view raw, bool escaped) {
    if (((handler_.nameFilter() >> jsonNameBit(raw)) & 1) != 0 || escaped) return false;
    expect_ = Expect::Colon;
    visitNext_ = false;
    levels_.back().key = {};
    return true;
  }
  bool endWord(size_t pos);
  bool keepTokenTail();
  bool appendWord(const char* p, size_t n);
  std::string_view tokenText(size_t pos, bool& ok);
  void afterValue() { expect_ = levels_.empty() ? Expect::Done : Expect::CommaOrClose; }
  // A comma between values: the next element of an array (visited, like
  // every element of a visited array), or the next member name of an object.
  void comma() {
    Level& top = levels_.back();
    if (top.array) {
      ++top.index;
      visitNext_ = true;
      expect_ = Expect::Value;
    } else {
      expect_ = Expect::Key;
    }
  }
  // After a token: clears what was kept of it, and releases big buffers.
  // Most tokens keep nothing, so the common case is a check in line.
  void dropCapture() {
    if (!capture_.empty() || capture_.capacity() > kKeptCapture || unescaped_.capacity() > kKeptCapture) {
      releaseCapture();
    }
  }
  void releaseCapture();
  // Above this, the buffer of a straddling value is released after use.
  static constexpr size_t kKeptCapture = 64u << 10;

  bool structural(std::string_view fault, size_t pos);
  bool handlerFailed();
  std::string path() const;

  JsonHandler& handler_;
  size_t maxBytes_;
  const bool fast_;  // takes the fast paths (setFastPaths)
  JsonScanner scanner_;
  // A batch of scanned blocks (from 1), after the block before it (0).
  JsonBlockMasks masks_[JsonScanner::kMaxBatch + 1]{};
  size_t scanned_ = 0;  // bytes of the piece scanned or passed over

  // The piece being parsed; positions are relative to it.
  const char* piece_ = nullptr;
  size_t size_ = 0;
  size_t consumed_ = 0;  // bytes of earlier pieces

  Expect expect_ = Expect::Value;
  bool started_ = false;    // a value has begun
  bool visitNext_ = true;   // the value about to begin is visited
  std::vector<Level> levels_;  // visited containers, outermost first
  std::vector<std::string> keyCopies_;  // per level: a visited name the handler gave none for
  size_t skipDepth_ = 0;    // open brackets of the container being skipped

  // The string or word being read.
  bool tokKey_ = false;     // a member name
  bool tokVisit_ = false;   // goes to the handler
  bool capturing_ = false;  // its bytes are kept
  bool keyTooLong_ = false;
  bool wordDone_ = false;   // the word's bytes are complete (white space seen)
  JsonType tokType_ = JsonType::Null;
  ptrdiff_t tokStart_ = 0;  // in this piece; -1: began earlier, bytes in capture_
  size_t tokOffset_ = 0;    // where it began in the document
  std::string capture_;
  std::string unescaped_;

  bool failed_ = false;
  Error error_;
};

}  // namespace rebalancer::kube
