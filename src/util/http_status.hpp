#pragma once
// The reason phrases of HTTP status codes, from one table: for the client's error texts and for
// the status lines of the shell's loopback servers.
#include <string>
#include <string_view>

namespace velmora::http {

// The standard reason phrase of a status code; empty for a code without one.
std::string_view reason_phrase(int status);
// The code, a blank and its reason phrase, or "<unknown status code>" for a code without one.
std::string status_line(int status);

}  // namespace velmora::http
