#pragma once
// Glob patterns over whole texts: "?" is one character, "*" a run of characters and "**" a run
// that may cross "/". With `star_crosses_slash` a single "*" crosses "/" as well (URL patterns).
#include <string_view>

namespace velmora {

bool glob_match(std::string_view pattern, std::string_view text, bool star_crosses_slash = false);

}  // namespace velmora
