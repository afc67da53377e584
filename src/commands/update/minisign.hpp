#pragma once
// Detached Ed25519 signatures in minisign's format, as the release pipeline makes them with
// `minisign -S`: the file's BLAKE2b-512 digest signed by a key, and a trusted comment signed
// together with that signature.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::update {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The Base64 line of a minisign public key ("RWQ..."); surrounding white space is ignored.
std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_line);

struct Signature {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};  // over the BLAKE2b-512 digest of the file
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};  // over `signature` and the trusted comment
};

// The error of parse_signature for a signature of the legacy kind ("Ed", made with `minisign -l`:
// the whole file signed instead of its digest).
inline constexpr std::string_view kLegacySignature = "legacy signatures are not accepted";

// The four lines of a ".minisig" file; only prehashed signatures ("ED") are taken.
std::expected<Signature, std::string> parse_signature(std::string_view text);

enum class Verdict { Valid, UntrustedKey, Invalid };

// Checks the signature of a file whose BLAKE2b-512 digest is given against the trusted keys.
Verdict verify(const Signature& signature, const std::array<std::uint8_t, 64>& file_digest,
               const std::vector<PublicKey>& trusted);

// An incremental BLAKE2b-512 digest.
class Blake2b512 {
 public:
  Blake2b512();
  ~Blake2b512();
  Blake2b512(const Blake2b512&) = delete;
  Blake2b512& operator=(const Blake2b512&) = delete;
  void update(std::string_view bytes);
  std::array<std::uint8_t, 64> finish();

 private:
  void* context_;
};

}  // namespace velmora::update
