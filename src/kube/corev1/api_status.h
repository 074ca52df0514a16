// Turning an unsuccessful answer of the API server into an ApiError: the
// returned Status object when there is one, otherwise a text chosen by the
// HTTP status code.
#pragma once

#include <string>
#include <string_view>

#include <optional>

#include "kube/api/api_types.h"
#include "kube/http/request.h"
#include "kube/json/json_decode.h"

namespace rebalancer::kube {

// The error for a response that failed: a transport error, or a status
// that is not a success (isSuccessStatus, http/request.h).
ApiError apiErrorFromResponse(const HttpResponse& response);

// The text for a failure status without a Status object; the body (of a 5xx
// answer) contributes a short quoted excerpt.
std::string statusCodeMessage(long code, std::string_view body);

// The Status reason that goes with a code ("NotFound" for 404...), "" if none.
std::string statusCodeReason(long code);

// A Status object whose status is "Failure": its message, reason, code and
// causes. nullopt for anything else (other JSON, HTML, empty...).
std::optional<ApiError> decodeFailureStatus(std::string_view body);

// A Status object's members that the program uses.
struct StatusFields {
  std::string kind;
  std::string status;
  ApiError error;  // message, reason, code, details.causes (a cause's type is its "reason")
};

// Reads a Status object into StatusFields (also a watch stream's ERROR
// event). A cause's type travels under the key "reason".
inline constexpr JsonObject kStatusCause{jsonField<&ApiError::Cause::type>("reason"),
                                         jsonField<&ApiError::Cause::message>("message")};
inline constexpr JsonObject kStatusDetails{jsonField<&ApiError::causes>("causes", jsonList(kStatusCause))};
inline constexpr JsonObject kStatusRule{jsonField<&StatusFields::kind>("kind"),
                                        jsonField<&StatusFields::status>("status"),
                                        jsonField<&StatusFields::error, &ApiError::message>("message"),
                                        jsonField<&StatusFields::error, &ApiError::reason>("reason"),
                                        jsonField<&StatusFields::error, &ApiError::code>("code"),
                                        jsonField<&StatusFields::error>("details", kStatusDetails)};

}  // namespace rebalancer::kube
