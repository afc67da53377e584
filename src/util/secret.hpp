#pragma once
// Secrets: random bytes from the kernel, written as hexadecimal digits, and their comparison.
// The UUIDs, the headless shell's access token and the media endpoint's path secret all come
// from here.
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace velmora {

// Fills up to `size` bytes and answers how many, or -1 with errno set (getrandom's contract).
using RandomSource = std::function<ssize_t(void* buffer, std::size_t size)>;
// The kernel's generator (getrandom without flags, which waits until it is seeded).
ssize_t kernel_random(void* buffer, std::size_t size);

// Fills `out` from `source`. An interrupted call is repeated; any other failure of the source (no
// getrandom in the kernel, a call refused by a sandbox, a source that keeps answering 0 bytes) is
// the error "getrandom failed: <reason> (os error <n>)" instead of a retry for ever.
std::expected<void, std::string> fill_random(std::span<unsigned char> out,
                                             const RandomSource& source = kernel_random);

// `bytes` random bytes as twice as many lower-case hexadecimal digits.
std::expected<std::string, std::string> new_random_secret(
    std::size_t bytes, const RandomSource& source = kernel_random);

// Whether two secrets are equal, in a time that depends on their lengths only.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace velmora
