/*
 * Turns a failed HTTP exchange into an ApiError. apiErrorFromResponse first deals with an exchange
 * that brought no usable answer, then tries the body as a Status object through
 * decodeFailureStatus, and last fills what is still empty from the two code tables. Message and
 * reason are filled separately, so a Status with only a message still gets the reason that goes
 * with its HTTP code.
 */
#include "kube/corev1/api_status.h"

#include <fmt/format.h>

#include "support/quote.h"

namespace rebalancer::kube {

namespace {

// The part of a failed answer's body shown in its message: enough to
// recognise the page, never a large dump. Cut on a UTF-8 character boundary.
std::string bodyExcerpt(std::string_view body) {
  constexpr size_t kMax = 200;
  if (body.empty()) return "unknown";
  if (body.size() <= kMax) return std::string(body);
  // Bytes of the form 10xxxxxx continue a UTF-8 character. If a three-byte character starts at
  // byte 199, body[200] is such a byte, so end steps back to 199 and the whole character is left
  // out. body[end] is in range because the body is longer than kMax here.
  size_t end = kMax;
  while (end > 0 && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) --end;
  return std::string(body.substr(0, end)) + "...";
}

}  // namespace

std::optional<ApiError> decodeFailureStatus(std::string_view body) {
  StatusFields fields;
  // A returned error counts as true, so a body that fails to decode is dropped together with any
  // fields already read from it.
  if (decodeJsonDocument(body, kStatusRule, fields)) return std::nullopt;
  if (fields.kind != "Status" || fields.status != "Failure") return std::nullopt;
  return std::move(fields.error);
}

std::string statusCodeReason(long code) {
  switch (code) {
    case 400: return "BadRequest";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "NotFound";
    case 405: return "MethodNotAllowed";
    case 406: return "NotAcceptable";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "RequestEntityTooLarge";
    case 415: return "UnsupportedMediaType";
    case 422: return "Invalid";
    case 429: return "TooManyRequests";
    case 500: return "InternalError";
    case 503: return "ServiceUnavailable";
    case 504: return "Timeout";
    default: return "";
  }
}

std::string statusCodeMessage(long code, std::string_view body) {
  switch (code) {
    case 400: return "the server rejected our request for an unknown reason";
    case 401: return "the server has asked for the client to provide credentials";
    case 403: return "the server does not allow access to the requested resource";
    case 404: return "the server could not find the requested resource";
    case 405: return "the server does not allow this method on the requested resource";
    case 406: return "the server was unable to respond with a content type that the client supports";
    case 409: return "the server reported a conflict";
    case 410: return "the server could no longer find the requested resource";
    case 413: return "the server rejected the request because it is too large";
    case 415: return "the server does not support the content type of the request";
    case 422: return "the server rejected our request due to an error in our request";
    case 429: return "the server has received too many requests and has asked us to try again later";
    case 503: return "the server is currently unable to handle the request";
    case 504:
      return "the server was unable to return a response in the time allotted, but may still be "
             "processing the request";
    default: break;
  }
  // 500 has no case above and comes here with codes such as 502; 503 and 504 have already
  // returned, without an excerpt. A code such as 418 goes on to the last text.
  if (code >= 500) {
    return fmt::format("an error on the server ({}) has prevented the request from succeeding",
                       quote(bodyExcerpt(body)));
  }
  return fmt::format("the server responded with the status code {} but did not return more "
                     "information",
                     code);
}

ApiError apiErrorFromResponse(const HttpResponse& response) {
  ApiError error;
  // The code is set only after this branch, so a transport error leaves error.code at its default
  // even if a status had arrived.
  if (response.err || response.status == 0) {
    error.message = response.err ? response.err.message() : "no response from the server";
    error.connectionRefused = response.connectionRefused;
    return error;
  }
  error.code = static_cast<int>(response.status);
  // The code inside the Status is not taken over: error.code stays the HTTP status even where the
  // body names another.
  if (auto status = decodeFailureStatus(response.body)) {
    error.message = std::move(status->message);
    error.reason = std::move(status->reason);
    error.causes = std::move(status->causes);
  }
  if (error.message.empty()) error.message = statusCodeMessage(response.status, response.body);
  if (error.reason.empty()) error.reason = statusCodeReason(response.status);
  return error;
}

}  // namespace rebalancer::kube
