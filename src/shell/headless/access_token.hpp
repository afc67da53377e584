#pragma once
// The secret that a client of the headless shell must present: 32 random bytes from the kernel.
#include <expected>
#include <string>

#include "util/secret.hpp"

namespace velmora {

// 32 random bytes as 64 hexadecimal digits. A failure of the source ends the start with
// "cannot create the access token: getrandom failed: ..." (see fill_random).
std::expected<std::string, std::string> new_access_token(
    const RandomSource& source = kernel_random);

}  // namespace velmora
