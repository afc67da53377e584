#pragma once
#include <string>
#include <string_view>

namespace velmora {

// A random (version 4) UUID in lower-case hyphenated form, from the kernel (util/secret.hpp).
std::string new_uuid_v4();
// The same in its simple form: 32 lower-case hex digits without hyphens.
std::string new_uuid_v4_simple();
// Whether `text` has the form new_uuid_v4 gives: 36 characters, lower-case hex digits in groups of
// 8, 4, 4, 4 and 12 joined by hyphens (the version and variant digits are not checked).
bool is_uuid_text(std::string_view text);

}  // namespace velmora
