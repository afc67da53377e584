#pragma once
// Signatures made as `minisign -S` makes them, with keys fixed from a seed, for the harnesses of
// the update's signature checks: the public key line a release pipeline publishes and the
// ".minisig" file it uploads beside an installer.
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "commands/update/minisign.hpp"

namespace velmora::fuzz {

inline constexpr std::array<std::uint8_t, 8> kSignerKeyId = {0x21, 0xca, 0x4d, 0x3a,
                                                             0xe7, 0x61, 0x7d, 0x1e};

struct SigningKey {
  struct Free {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  };
  std::unique_ptr<EVP_PKEY, Free> secret;
  std::array<std::uint8_t, 32> public_key{};
};

// The same Ed25519 key for the same seed byte, in every run.
SigningKey signing_key_from_seed(std::uint8_t fill);

// The 64-byte Ed25519 signature of the message.
std::string ed25519_sign(const SigningKey& key, std::string_view message);

std::string bytes_of(const auto& array) {
  return std::string(reinterpret_cast<const char*>(array.data()), array.size());
}

// The key's public key line ("RWQ..."), under the key id.
std::string public_key_line(const SigningKey& key,
                            const std::array<std::uint8_t, 8>& key_id = kSignerKeyId);

// How the ".minisig" text is written.
struct SignatureForm {
  std::string_view algorithm = "ED";  // "ED" prehashed, "Ed" legacy
  std::string_view line_end = "\n";
  std::string_view before_base64;  // white space around the Base64 lines
  std::string_view after_base64;
};

struct MadeSignature {
  std::string text;  // the ".minisig" file
  std::string signature;
  std::string global_signature;
};

// The ".minisig" file of a file with this BLAKE2b-512 digest and this trusted comment.
MadeSignature minisig_text(const SigningKey& key, const std::array<std::uint8_t, 64>& digest,
                           std::string_view trusted_comment, const SignatureForm& form = {});

}  // namespace velmora::fuzz
