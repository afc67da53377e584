#pragma once
// Turning the page's request record into a request of the HTTP client: body mode, method,
// time-out, headers and the JSON, form or multipart body.
#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "commands/http_bridge/http_records.hpp"
#include "commands/http_bridge/limits.hpp"
#include "util/http_client.hpp"
#include "util/json.hpp"

namespace velmora::http_bridge {

enum class BodyMode { Json, FormUrlencoded, Multipart };

// Trimmed and lower-cased (ASCII); absent means json. Unknown: "Unsupported HTTP bodyMode: <v>".
std::expected<BodyMode, std::string> resolve_body_mode(const std::optional<std::string>& body_mode);

// "a=1&a=x%20y&b=1": the members of an object in byte order of their names, one pair per value
// (per non-null element of an array), names and values percent-encoded.
std::expected<std::string, std::string> build_form_urlencoded_body(const Json& body);

// The text of one value in a form body: a string as it is, other values as compact JSON.
std::string json_scalar_to_text(const Json& value);

// The text fields, then the file parts numbered from 1 by their place in `files`.
std::expected<http::MultipartBody, std::string> build_multipart_form(
    const MultipartBodyDto& multipart);

// Checks and builds the request; nothing is sent. The errors are the texts the command returns.
// A `timeoutMs` of 0 gives a request whose time-out is zero, which expires before sending.
std::expected<http::Request, std::string> build_custom_http_request(HttpRequestDto request);

}  // namespace velmora::http_bridge
