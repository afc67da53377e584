// The update installer's reading of the address the server configuration gave: the installer's
// file name, its kind and the address of its signature, then the whole command against a loopback
// peer that answers the n-th connection with the n-th reply of the input (raw bytes). The first
// line is the address (a path on the peer when it starts with "/"; "$SELF" is the peer's origin),
// the second the version of the running program; the replies follow, each after "\n%%\n". In a
// reply, "$SIGNATURE <comment>" (to the line's end) becomes the ".minisig" text of the file
// downloaded so far with that trusted comment, signed by the key the installer trusts.
//
// The name is one plain file name of the download folder; the kind follows the name's ending;
// the signature's address is the installer's with ".minisig" added to its path, on the same
// origin and with the same query and fragment. An installer is started only when it carries a
// signature made here for its bytes, whose trusted comment names its file and a version newer
// than the running one (by the precedence of semantic versions); it is then the file that was
// signed, and the only thing the download left. A refusal after the signature verified names
// what the comment lacks. Any other call fails with a message and leaves no file behind.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/app_config.hpp"
#include "commands/update/installer.hpp"
#include "support/fuzz_support.hpp"
#include "support/minisign_signer.hpp"
#include "support/scripted_peer.hpp"
#include "util/ascii_case.hpp"
#include "util/url.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmora;
using namespace velmora::update;

constexpr std::string_view kSignatureSuffix = ".minisig";
constexpr std::string_view kSignaturePlaceholder = "$SIGNATURE ";

void check_names(std::string_view address) {
  const std::string name = installer_file_name(address);
  fuzz::check(!name.empty() && name.find_first_of("/\\:") == std::string::npos &&
                  name.find_first_not_of('.') != std::string::npos,
              "an installer name that is not a plain file name", name);
  const fs::path folder = "/downloads";
  fuzz::check((folder / name).parent_path() == folder && (folder / name).filename() == name,
              "an installer name that leaves its folder", name);
  auto kind = installer_kind(name);
  std::string lower = ascii_lower(name);
  fuzz::check(kind.has_value() == (lower.ends_with(".appimage") || lower.ends_with(".deb")),
              "an installer kind that is not the name's ending", name);

  // The suffix goes where the path ends, after a "/" where the address has no path.
  const std::string signature = signature_url(address);
  const std::size_t cut = std::min(address.find_first_of("?#"), address.size());
  const std::string before(address.substr(0, cut)), after(address.substr(cut));
  fuzz::check(signature == before + std::string(kSignatureSuffix) + after ||
                  signature == before + "/" + std::string(kSignatureSuffix) + after,
              "a signature address that is not the address with .minisig", signature);
  // The HTTP client refuses an address with a blank or a control character before it sends
  // anything, while the URL parser drops them: such an address never has its signature fetched.
  for (char c : address)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return;
  auto url = parse_url(address);
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty()) return;
  auto signed_url = parse_url(signature);
  fuzz::check(signed_url.has_value(), "a signature address that does not parse", signature);
  fuzz::check(signed_url->origin() == url->origin(), "a signature on another origin", signature);
  fuzz::check(signed_url->query == url->query && signed_url->fragment == url->fragment,
              "a signature address with another query or fragment", signature);
  fuzz::check(signed_url->path.ends_with(kSignatureSuffix),
              "a signature address whose path does not end in .minisig", signature);
}

// The files the downloads left below the cache, and everything else beneath its updates folder.
std::vector<fs::path> files_below(const fs::path& cache, std::size_t& entries) {
  std::vector<fs::path> files;
  entries = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(cache, ec), end; !ec && it != end; it.increment(ec)) {
    if (it.depth() < 2) continue;
    ++entries;
    if (it->is_regular_file()) files.push_back(it->path());
  }
  return files;
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::array<std::uint8_t, 64> digest_of(std::string_view bytes) {
  Blake2b512 hash;
  hash.update(bytes);
  return hash.finish();
}

// -- What the trusted comment says, read on its own terms ------------------------------------

// The blank-separated words of a comment.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < text.size()) {
    if (text[at] == ' ' || text[at] == '\t') {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t') ++end;
    words.push_back(text.substr(at, end - at));
    at = end;
  }
  return words;
}

// The value of the first "<key>:<value>" word, empty as it may be.
std::optional<std::string_view> value_of(std::string_view comment, std::string_view key) {
  const std::string prefix = std::string(key) + ":";
  for (std::string_view word : words_of(comment))
    if (word.starts_with(prefix)) return word.substr(prefix.size());
  return std::nullopt;
}

std::vector<std::string_view> identifiers_of(std::string_view pre_release) {
  std::vector<std::string_view> identifiers;
  for (;;) {
    const std::size_t dot = pre_release.find('.');
    identifiers.push_back(pre_release.substr(0, dot));
    if (dot == std::string_view::npos) return identifiers;
    pre_release.remove_prefix(dot + 1);
  }
}

bool is_number(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A pre-release as semantic versions have it: identifiers of letters, digits and dashes, a
// number without a leading zero.
bool is_semantic_pre_release(std::string_view text) {
  for (std::string_view id : identifiers_of(text)) {
    if (id.empty() || (is_number(id) && id.size() > 1 && id.front() == '0')) return false;
    for (char c : id)
      if (!is_ascii_alnum(c) && c != '-') return false;
  }
  return true;
}

// -1, 0 or 1 as a is lower than, equal to or higher than b by the precedence of semantic
// versions: the numbers, then a pre-release below its release, then the pre-release identifiers
// one by one (numbers by value and below words, words by their bytes, more identifiers higher).
int precedence(const SemanticVersion& a, const SemanticVersion& b) {
  auto numbers = [](const SemanticVersion& v) { return std::array{v.major, v.minor, v.patch}; };
  if (numbers(a) != numbers(b)) return numbers(a) < numbers(b) ? -1 : 1;
  if (a.pre_release.empty() || b.pre_release.empty())
    return a.pre_release.empty() == b.pre_release.empty() ? 0 : a.pre_release.empty() ? 1 : -1;
  const auto left = identifiers_of(a.pre_release), right = identifiers_of(b.pre_release);
  for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
    std::string_view x = left[i], y = right[i];
    const bool x_number = is_number(x), y_number = is_number(y);
    if (x_number != y_number) return x_number ? -1 : 1;
    if (x_number && x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    if (x != y) return x < y ? -1 : 1;
  }
  return left.size() == right.size() ? 0 : left.size() < right.size() ? -1 : 1;
}

// A version text that parses is exactly its parts written out again.
void check_version_text(std::string_view text, const std::optional<SemanticVersion>& version) {
  if (!version) return;
  std::string written = std::to_string(version->major) + "." + std::to_string(version->minor) +
                        "." + std::to_string(version->patch);
  if (!version->pre_release.empty()) written += "-" + version->pre_release;
  if (!version->build.empty()) written += "+" + version->build;
  fuzz::check(written == text, "a version reads as another", std::string(text));
}

// What the installer should make of one comment signed for the file it downloaded; NotNewer or
// Start where the versions are not both semantic versions.
enum class Judgement { OtherFile, NoVersion, NotNewer, Start, Either };

Judgement judge(std::string_view comment, std::string_view file_name, std::string_view running) {
  auto name = value_of(comment, "file");
  if (!name || *name != file_name) return Judgement::OtherFile;
  auto version_text = value_of(comment, "version");
  if (!version_text) return Judgement::NoVersion;
  auto offered = parse_semantic_version(*version_text);
  auto current = parse_semantic_version(running);
  check_version_text(*version_text, offered);
  check_version_text(running, current);
  if (!offered || !current) return Judgement::NotNewer;
  if (!is_semantic_pre_release(offered->pre_release) ||
      !is_semantic_pre_release(current->pre_release))
    return Judgement::Either;
  return precedence(*offered, *current) > 0 ? Judgement::Start : Judgement::NotNewer;
}

constexpr std::string_view kRefusals[] = {
    "installer failed verification: signed for another file",
    "installer failed verification: the trusted comment names no version",
    "installer failed verification: not newer than the running version",
};

// -- The whole command -------------------------------------------------------------------------

// The release key: the installer trusts it, and the placeholders are signed with it.
const fuzz::SigningKey& release_key() {
  static const fuzz::SigningKey key = fuzz::signing_key_from_seed(7);
  return key;
}

struct Signed {
  std::array<std::uint8_t, 64> digest;
  std::string comment;
};

// The reply with each signature placeholder replaced by a signature of the file downloaded so
// far (none yet: of no bytes).
std::string with_signatures(std::string reply, const fs::path& cache, std::vector<Signed>& made) {
  for (std::size_t at = reply.find(kSignaturePlaceholder); at != std::string::npos;
       at = reply.find(kSignaturePlaceholder, at)) {
    const std::size_t start = at + kSignaturePlaceholder.size();
    const std::size_t end = std::min(reply.find('\n', start), reply.size());
    // A CR before the line feed ends the line: it cannot be signed as part of the comment.
    std::string comment = reply.substr(start, end - start);
    while (comment.ends_with('\r')) comment.pop_back();
    std::size_t entries = 0;
    auto files = files_below(cache, entries);
    const std::string bytes = files.empty() ? std::string() : file_bytes(files.front());
    Signed one{digest_of(bytes), comment};
    std::string text = fuzz::minisig_text(release_key(), one.digest, comment).text;
    text.pop_back();  // the placeholder's own line end follows
    reply.replace(at, end - at, text);
    at += text.size();
    made.push_back(std::move(one));
  }
  return reply;
}

void check_install(const std::string& address, std::string_view running,
                   const std::vector<std::string>& replies, fuzz::ScriptedPeer& peer) {
  static const fs::path cache = fuzz::scratch_folder() / "cache";
  std::vector<Signed> made;
  peer.play(replies,
            [&](std::string reply) { return with_signatures(std::move(reply), cache, made); });
  InstallerEnvironment environment;
  // The key as a build lists it: its public key line, read as the build's keys are.
  static const PublicKey trusted = *parse_public_key(fuzz::public_key_line(release_key()));
  environment.trusted_keys = {trusted};
  environment.running_version = std::string(running);
  environment.cache_home = cache;
  std::optional<std::string> started_path;
  environment.start =
      [&](const std::string& program,
          const std::vector<std::string>& args) -> std::expected<void, std::string> {
    started_path = args.empty() ? program : args.back();
    return {};
  };
  auto installed = install_update(address, environment);
  peer.play({});

  const std::string name = installer_file_name(address);
  std::vector<Judgement> judgements;
  for (const auto& one : made) judgements.push_back(judge(one.comment, name, running));
  auto judged = [&](Judgement wanted) {
    return std::any_of(judgements.begin(), judgements.end(), [&](Judgement judgement) {
      return judgement == wanted || (judgement == Judgement::Either &&
                                     (wanted == Judgement::Start || wanted == Judgement::NotNewer));
    });
  };
  std::size_t entries = 0;
  auto files = files_below(cache, entries);
  if (!installed) {
    fuzz::check(!installed.error().empty(), "the command failed without a message");
    fuzz::check(!started_path, "an installer was started but the command failed");
    fuzz::check(entries == 0, "a refused download left a file or folder behind", installed.error());
    for (std::size_t i = 0; i < std::size(kRefusals); ++i)
      if (installed.error() == kRefusals[i])
        fuzz::check(judged(static_cast<Judgement>(i)),
                    "a signed installer refused for what its comment does not lack",
                    installed.error());
    return;
  }
  fuzz::check(started_path.has_value(), "the command passed without starting an installer");
  fuzz::check(judged(Judgement::Start), "an installer was started that no comment allows");
  fuzz::check(files.size() == 1 && entries == 2 && files.front() == *started_path &&
                  files.front().filename() == name,
              "the started installer is not the one file downloaded", *started_path);
  const auto digest = digest_of(file_bytes(files.front()));
  fuzz::check(std::any_of(made.begin(), made.end(),
                          [&](const Signed& one) {
                            const Judgement judgement = judge(one.comment, name, running);
                            return one.digest == digest && (judgement == Judgement::Start ||
                                                            judgement == Judgement::Either);
                          }),
              "the started installer is not the file that was signed");
  // A started installer owns its file: the next input starts from an empty cache.
  std::error_code ec;
  fs::remove_all(cache, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::own_network_namespace();
  velmora::fuzz::clear_proxy_environment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Cursor input(fuzz::as_text(data, size));
  std::string_view first = input.until('\n');
  if (!fuzz::own_network_namespace()) {
    check_names(first);
    return 0;
  }
  fuzz::ScriptedPeer peer;
  std::string address = first.starts_with('/') ? peer.origin() + std::string(first)
                                               : fuzz::replace_all(first, "$SELF", peer.origin());
  check_names(address);
  std::string_view running = input.until('\n');
  std::vector<std::string> replies;
  for (std::string_view part : input.parts(fuzz::kPartSeparator))
    replies.push_back(fuzz::replace_all(part, "$SELF", peer.origin()));
  check_install(address, running, replies, peer);
  return 0;
}
