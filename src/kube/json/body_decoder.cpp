/*
 * Passes a body's pieces to the stream and keeps the first error, which stands until reset().
 */
#include "kube/json/body_decoder.h"

namespace rebalancer::kube {

void BodyDecoder::failWith(const Error& streamError) {
  error_ = Error("failed to decode " + what_ + ": " + streamError.message());
}

bool BodyDecoder::feed(std::string_view piece) {
  if (error_) return false;
  if (stream_.feed(piece)) return true;
  failWith(stream_.error());
  return false;
}

Error BodyDecoder::finish() {
  if (error_) return error_;
  // complete() runs only if the stream ended well, never on a partial body.
  if (!stream_.finish()) {
    failWith(stream_.error());
  } else if (Error err = complete()) {
    failWith(err);
  }
  return error_;
}

void BodyDecoder::reset() {
  stream_.reset();
  decoder_.reset();
  // Left set, it would make feed() refuse the next body outright.
  error_ = Error();
  restart();
}

}  // namespace rebalancer::kube
