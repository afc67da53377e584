#pragma once
// The secret that a client of the headless shell must present: 32 random bytes from the kernel.
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace velmora {

// Fills up to `size` bytes and answers how many, or -1 with errno set (getrandom's contract).
using RandomSource = std::function<ssize_t(void* buffer, std::size_t size)>;
// The kernel's generator (getrandom without flags, which waits until it is seeded).
ssize_t kernel_random(void* buffer, std::size_t size);

// 32 random bytes as 64 hexadecimal digits. An interrupted call is repeated; any other failure of
// the source (no getrandom in the kernel, a call refused by a sandbox) ends the start with
// "cannot create the access token: ..." instead of retrying for ever.
std::expected<std::string, std::string> new_access_token(
    const RandomSource& source = kernel_random);

}  // namespace velmora
