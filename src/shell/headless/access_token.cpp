/*
 * Asks `source` for kTokenBytes random bytes as a secret string, and puts context before the error
 * if that fails.
 */
#include "shell/headless/access_token.hpp"

namespace velmora {
namespace {

constexpr std::size_t kTokenBytes = 32;

}  // namespace

std::expected<std::string, std::string> new_access_token(const RandomSource& source) {
  auto token = new_random_secret(kTokenBytes, source);
  if (!token) return std::unexpected("cannot create the access token: " + token.error());
  return token;
}

}  // namespace velmora
