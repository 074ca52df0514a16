// Turning an unsuccessful answer of the API server into an ApiError: the
// returned Status object when there is one, otherwise a text chosen by the
// HTTP status code.
#pragma once

#include <string>
#include <string_view>

#include "kube/api/api_types.h"
#include "kube/http/request.h"

// 200..206 count as success.
bool isSuccessStatus(long status);

// The error for a response that failed: a transport error, or a status
// outside 200..206.
ApiError apiErrorFromResponse(const HttpResponse& response);

// The text for a failure status without a Status object; the body (of a 5xx
// answer) contributes a short quoted excerpt.
std::string statusCodeMessage(long code, std::string_view body);

// The Status reason that goes with a code ("NotFound" for 404...), "" if none.
std::string statusCodeReason(long code);
