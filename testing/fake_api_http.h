// Small HTTP helpers shared by the fake API server's handlers: writing JSON
// and Status answers, reading query parameters, splitting encoded paths.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fake_api_objects.h"

namespace fake::detail {

void sendJson(httplib::Response& res, int code, const std::string& body);
// Takes the body over: a list of thousands of large nodes is not copied again.
void sendJson(httplib::Response& res, int code, std::string&& body);
void sendStatus(httplib::Response& res, int code, std::string_view reason, std::string_view message,
                std::string_view details = "");

// The query parameter's value, or nullopt when absent.
std::optional<std::string> param(const httplib::Request& req, const char* name);
// Boolean as the real server parses it: 1, t, T, TRUE, true, True and the false forms.
std::optional<bool> parseBool(const std::string& s);
std::optional<int64_t> parseInt(const std::string& s);

// "/api/v1/namespaces/a%2Fb" -> {"api","v1","namespaces","a/b"}: split first, then decode,
// so that an encoded slash stays inside its segment.
std::vector<std::string> pathSegments(std::string_view rawPath);
std::string percentDecode(std::string_view s);

std::string base64Decode(std::string_view s);  // standard alphabet, padding optional

}  // namespace fake::detail
