// The update installer's signature check, from signatures made here: the harness signs the
// input's file bytes and trusted comment with a fixed Ed25519 key as `minisign -S` does, writes the
// public key line and the ".minisig" file, changes bytes of that text as the input says, and reads
// and verifies the result with the installer's readers against the file's digest.
//
// The input: one byte of choices, three bytes per edit (a big-endian offset into the text and a
// byte it is XORed with), the trusted comment up to a line feed, then the file.
//   bits 0-1  the signature's algorithm: "ED" (0, 1), the legacy "Ed" (2), another (3)
//   bit 2     CR LF line ends          bit 3  white space around the Base64 lines
//   bit 4     a second trusted key, asked first; bit 5: it carries the signer's key id
//   bits 6-7  how many edits follow (0 to 3)
//
// An unchanged signature by the trusted key verifies; a Valid verdict needs every signed part
// as it was signed and a trusted key with the signer's id and public key, and the verdict
// UntrustedKey means that no trusted key has the signature's id.
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "commands/update/limits.hpp"
#include "commands/update/minisign.hpp"
#include "support/fuzz_support.hpp"
#include "util/base64.hpp"

namespace {

using namespace velmora;

constexpr std::array<std::uint8_t, 8> kKeyId = {0x21, 0xca, 0x4d, 0x3a, 0xe7, 0x61, 0x7d, 0x1e};
constexpr std::array<std::uint8_t, 8> kOtherKeyId = {0x5b, 0x02, 0x9e, 0x44,
                                                     0x10, 0xc3, 0x8f, 0x6d};

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

struct SigningKey {
  std::unique_ptr<EVP_PKEY, KeyFree> secret;
  std::array<std::uint8_t, 32> public_key{};
};

SigningKey key_from_seed(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(fill + i * 13);
  SigningKey key;
  key.secret.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32));
  std::size_t length = key.public_key.size();
  fuzz::check(
      key.secret &&
          EVP_PKEY_get_raw_public_key(key.secret.get(), key.public_key.data(), &length) == 1 &&
          length == 32,
      "the fixed key cannot be made");
  return key;
}

std::string sign(const SigningKey& key, std::string_view message) {
  std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
  std::string signature(64, '\0');
  std::size_t length = signature.size();
  fuzz::check(
      context &&
          EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.secret.get()) == 1 &&
          EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                         reinterpret_cast<const unsigned char*>(message.data()),
                         message.size()) == 1 &&
          length == 64,
      "signing failed");
  return signature;
}

std::string bytes_of(const auto& array) {
  return std::string(reinterpret_cast<const char*>(array.data()), array.size());
}

struct Made {
  std::string text;  // the public key line, a line feed, the ".minisig" file
  std::string signature;
  std::string global_signature;
};

Made signed_text(const SigningKey& key, std::uint8_t choices, std::string_view comment,
                 const std::array<std::uint8_t, 64>& digest) {
  static constexpr std::string_view kAlgorithms[] = {"ED", "ED", "Ed", "Eh"};
  const std::string_view end = choices & 0x04 ? "\r\n" : "\n";
  const std::string_view before = choices & 0x08 ? " " : "";
  const std::string_view after = choices & 0x08 ? "\t" : "";
  Made made;
  made.signature = sign(key, bytes_of(digest));
  made.global_signature = sign(key, made.signature + std::string(comment));
  const std::string public_line =
      base64::encode("Ed" + bytes_of(kKeyId) + bytes_of(key.public_key));
  const std::string blob =
      std::string(kAlgorithms[choices & 3]) + bytes_of(kKeyId) + made.signature;
  made.text = public_line + "\n";
  made.text += "untrusted comment: signature from the fuzzing key";
  made.text += end;
  made.text += std::string(before) + base64::encode(blob) + std::string(after) + std::string(end);
  made.text += "trusted comment: " + std::string(comment) + std::string(end);
  made.text += std::string(before) + base64::encode(made.global_signature) + std::string(after) +
               std::string(end);
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const SigningKey signer = key_from_seed(7);
  static const SigningKey other = key_from_seed(101);
  fuzz::Cursor input(fuzz::as_text(data, size));
  const std::uint8_t choices = input.byte();
  struct Edit {
    std::size_t offset;
    std::uint8_t mask;
  };
  std::vector<Edit> edits(choices >> 6);
  for (auto& edit : edits) {
    edit.offset = std::size_t{input.byte()} << 8;
    edit.offset |= input.byte();
    edit.mask = input.byte();
  }
  // A comment line ends at its line feed, and a CR before that is part of the line end: neither
  // can be signed as a comment that reads back the same.
  std::string_view comment = input.until('\n');
  while (comment.ends_with('\r')) comment.remove_suffix(1);
  comment = comment.substr(0, update::kMaxSignatureLineBytes - 32);
  update::Blake2b512 hash;
  hash.update(input.rest());
  const std::array<std::uint8_t, 64> digest = hash.finish();

  const Made made = signed_text(signer, choices, comment, digest);
  std::string text = made.text;
  for (const auto& edit : edits)
    text[edit.offset % text.size()] =
        static_cast<char>(text[edit.offset % text.size()] ^ edit.mask);
  const bool unchanged = text == made.text;

  fuzz::Cursor lines(text);
  auto key = update::parse_public_key(lines.until('\n'));
  auto signature = update::parse_signature(lines.rest());
  const int algorithm = choices & 3;
  if (unchanged) {
    fuzz::check(key.has_value(), "the signer's public key line does not read");
    if (algorithm == 2)
      fuzz::check(!signature && signature.error() == update::kLegacySignature,
                  "a legacy signature is not refused as one");
    else
      fuzz::check(signature.has_value() == (algorithm != 3),
                  "a prehashed signature does not read, or another kind does");
  }
  if (!key || !signature) return 0;

  std::vector<update::PublicKey> trusted;
  if (choices & 0x10) trusted.push_back({choices & 0x20 ? kKeyId : kOtherKeyId, other.public_key});
  trusted.push_back(*key);
  const update::Verdict verdict = update::verify(*signature, digest, trusted);

  const bool id_trusted = std::any_of(trusted.begin(), trusted.end(),
                                      [&](const auto& k) { return k.key_id == signature->key_id; });
  fuzz::check((verdict == update::Verdict::UntrustedKey) == !id_trusted,
              "the verdict on the key id is wrong");
  if (verdict == update::Verdict::Valid) {
    const bool signer_trusted = std::any_of(trusted.begin(), trusted.end(), [&](const auto& k) {
      return k.key_id == signature->key_id && k.key == signer.public_key;
    });
    fuzz::check(signer_trusted && bytes_of(signature->signature) == made.signature &&
                    bytes_of(signature->global_signature) == made.global_signature &&
                    signature->trusted_comment == comment,
                "a signature verifies that the trusted key did not make");
  }
  if (unchanged && (choices & 0x30) != 0x30)
    fuzz::check(verdict == update::Verdict::Valid, "the trusted key's signature does not verify");
  return 0;
}
