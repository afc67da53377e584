#pragma once
// Message digests written as lower-case hexadecimal text.
#include <string>
#include <string_view>

namespace velmora::digest {

// The MD5 digest of the bytes: 32 lower-case hexadecimal digits.
std::string md5_hex(std::string_view bytes);
// The SHA-256 digest of the bytes: 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace velmora::digest
