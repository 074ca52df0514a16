// BodyDecoder: one JSON body fed as it arrives, read by a JsonDecoder's
// table into a record, with its errors told as "failed to decode <what>: ...".
// The answer kinds (kube/corev1/api_decode.h) derive from it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "kube/json/json_decode.h"
#include "kube/json/json_stream.h"
#include "support/error.h"

namespace rebalancer::kube {

// feed() returns false once the body is refused (error() says why) and
// ignores later pieces; finish() says whether the complete body was good;
// reset() starts a new body (a retried request), dropping what the last one
// produced. Not thread-safe: one body at a time, from one thread.
class BodyDecoder {
 public:
  virtual ~BodyDecoder() = default;
  BodyDecoder(const BodyDecoder&) = delete;
  BodyDecoder& operator=(const BodyDecoder&) = delete;

  bool feed(std::string_view piece);
  Error finish();
  void reset();
  const Error& error() const { return error_; }

  // Bytes held between pieces (a value that straddles them).
  size_t retainedBytes() const { return stream_.retainedBytes(); }

 protected:
  // `root` reads the body into `record`, which outlives this decoder's use
  // of it (usually the derived decoder itself).
  template <typename R>
  BodyDecoder(std::string_view what, size_t maxBytes, const JsonRule<R>& root, R& record)
      : what_(what), decoder_(root, record), stream_(decoder_, maxBytes) {}
  // Drops the results of the last body.
  virtual void restart() = 0;
  // Checks after a complete body; the error's text follows "failed to decode <what>: ".
  virtual Error complete() { return Error(); }

 private:
  void failWith(const Error& streamError);

  std::string what_;
  JsonDecoder decoder_;
  JsonStream stream_;
  Error error_;
};

}  // namespace rebalancer::kube
