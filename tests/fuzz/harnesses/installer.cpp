// The update installer's reading of the address the server configuration gave: the installer's
// file name, its kind and the address of its signature, then the whole command against a loopback
// peer that answers the n-th connection with the n-th reply of the input (raw bytes). The first
// line is the address (a path on the peer when it starts with "/"; "$SELF" is the peer's origin);
// the replies follow, each after "\n%%\n".
//
// The name is one plain file name of the download folder; the kind follows the name's ending;
// the signature's address is the installer's with ".minisig" added to its path, on the same
// origin and with the same query and fragment. No signature made here verifies, so the command
// always fails, with a message, before it starts anything, and leaves no file behind.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "commands/update/installer.hpp"
#include "support/fuzz_support.hpp"
#include "support/scripted_peer.hpp"
#include "util/ascii_case.hpp"
#include "util/url.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmora;
using namespace velmora::update;

constexpr std::string_view kSignatureSuffix = ".minisig";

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

// What the downloads left below the cache: anything beneath its updates folder.
std::size_t left_below(const fs::path& cache) {
  std::size_t count = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(cache, ec), end; !ec && it != end; it.increment(ec))
    if (it.depth() >= 2) ++count;
  return count;
}

void check_install(const std::string& address, const std::vector<std::string>& replies,
                   fuzz::ScriptedPeer& peer) {
  peer.play(replies);
  static const fs::path cache = fuzz::scratch_folder() / "cache";
  InstallerEnvironment environment;
  // A key that no input can sign for: a signature can parse but never verify.
  environment.trusted_keys = {PublicKey{{1, 2, 3, 4, 5, 6, 7, 8}, {9}}};
  environment.running_version = "1.0.0";
  environment.cache_home = cache;
  bool started = false;
  environment.start = [&](const std::string&,
                          const std::vector<std::string>&) -> std::expected<void, std::string> {
    started = true;
    return {};
  };
  auto installed = install_update(address, environment);
  fuzz::check(!started, "an installer was started without a valid signature");
  fuzz::check(!installed && !installed.error().empty(), "the command did not fail with a message");
  fuzz::check(left_below(cache) == 0, "a refused download left a file or folder behind");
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
  std::vector<std::string> replies;
  for (std::string_view part : input.parts(fuzz::kPartSeparator))
    replies.push_back(fuzz::replace_all(part, "$SELF", peer.origin()));
  check_install(address, replies, peer);
  return 0;
}
