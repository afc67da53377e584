#include "commands/update/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "commands/update/limits.hpp"
#include "util/base64.hpp"
#include "util/utf8.hpp"

namespace velmora::update {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

bool ed25519_verify(const std::array<std::uint8_t, 32>& key, const std::uint8_t* signature,
                    const std::uint8_t* message, std::size_t length) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, MdContextDeleter> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return false;
  return EVP_DigestVerify(context.get(), signature, 64, message, length) == 1;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_line) {
  auto bytes = base64::decode(utf8::trim_white_space(base64_line));
  if (!bytes || bytes->size() != 42 || bytes->substr(0, 2) != "Ed")
    return std::unexpected(std::string("not a minisign public key"));
  PublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

std::expected<Signature, std::string> parse_signature(std::string_view text) {
  auto lines = split_lines(text);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix))
    return std::unexpected(std::string("not a minisign signature"));
  for (std::size_t i = 0; i < 4; ++i)
    if (lines[i].size() > kMaxSignatureLineBytes)
      return std::unexpected(std::string("not a minisign signature"));
  auto signature = base64::decode(utf8::trim_white_space(lines[1]));
  if (!signature || signature->size() != 74)
    return std::unexpected(std::string("not a minisign signature"));
  if (signature->substr(0, 2) == "Ed") return std::unexpected(std::string(kLegacySignature));
  if (signature->substr(0, 2) != "ED")
    return std::unexpected(std::string("only prehashed signatures are accepted"));
  auto global = base64::decode(utf8::trim_white_space(lines[3]));
  if (!global || global->size() != 64)
    return std::unexpected(std::string("not a minisign signature"));
  Signature out;
  std::copy_n(signature->begin() + 2, 8, out.key_id.begin());
  std::copy_n(signature->begin() + 10, 64, out.signature.begin());
  out.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  std::copy_n(global->begin(), 64, out.global_signature.begin());
  return out;
}

Verdict verify(const Signature& signature, const std::array<std::uint8_t, 64>& file_digest,
               const std::vector<PublicKey>& trusted) {
  auto key = std::find_if(trusted.begin(), trusted.end(),
                          [&](const PublicKey& k) { return k.key_id == signature.key_id; });
  if (key == trusted.end()) return Verdict::UntrustedKey;
  if (!ed25519_verify(key->key, signature.signature.data(), file_digest.data(), file_digest.size()))
    return Verdict::Invalid;
  std::string global_message(reinterpret_cast<const char*>(signature.signature.data()),
                             signature.signature.size());
  global_message += signature.trusted_comment;
  if (!ed25519_verify(key->key, signature.global_signature.data(),
                      reinterpret_cast<const std::uint8_t*>(global_message.data()),
                      global_message.size()))
    return Verdict::Invalid;
  return Verdict::Valid;
}

Blake2b512::Blake2b512() : context_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_blake2b512(), nullptr);
}

Blake2b512::~Blake2b512() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
}

void Blake2b512::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size());
}

std::array<std::uint8_t, 64> Blake2b512::finish() {
  std::array<std::uint8_t, 64> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest.data(), &length);
  return digest;
}

}  // namespace velmora::update
