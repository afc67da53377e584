#pragma once
// The answer of one of the shell's own protocols as a reply of the loopback transport, with its
// file body read as it is sent.
#include "shell/core/scheme.hpp"
#include "shell/loopback_http/reply.hpp"

namespace velmora {

// The status, the fields and the body of `answer`. The content type is the answer's, or
// "application/octet-stream" for a body without one.
http1::Reply scheme_reply(SchemeResponse answer);

}  // namespace velmora
