#pragma once
#include <string>

namespace velmora {

// A random (version 4) UUID in lower-case hyphenated form, from the kernel (util/secret.hpp).
std::string new_uuid_v4();
// The same in its simple form: 32 lower-case hex digits without hyphens.
std::string new_uuid_v4_simple();

}  // namespace velmora
