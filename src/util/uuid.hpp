#pragma once
#include <string>

namespace velmora {

// A random (version 4) UUID in lower-case hyphenated form, from getrandom(2).
std::string new_uuid_v4();

}  // namespace velmora
