#include "commands/update/installer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <compare>
#include <cstring>
#include <tuple>

#include <fmt/format.h>

#include "base/app_config.hpp"
#include "platform/detached_process.hpp"
#include "platform/fresh_private_dir.hpp"
#include "platform/user_folders.hpp"
#include "util/ascii_case.hpp"
#include "util/atomic_file.hpp"
#include "util/url.hpp"

#ifndef VELMORA_VERSION
#define VELMORA_VERSION "0.0.0"
#endif

namespace velmora::update {
namespace {

constexpr std::string_view kFallbackName = "installer";

std::string verification_failed(std::string_view reason) {
  return fmt::format("installer failed verification: {}", reason);
}

std::string os_error(int error) {
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

// The value of "<key>:<value>" among the blank-separated words of a trusted comment.
std::optional<std::string_view> comment_value(std::string_view comment, std::string_view key) {
  while (!comment.empty()) {
    auto start = comment.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    comment.remove_prefix(start);
    auto end = comment.find_first_of(" \t");
    std::string_view word = comment.substr(0, end);
    if (word.size() > key.size() && word.starts_with(key) && word[key.size()] == ':')
      return word.substr(key.size() + 1);
    if (end == std::string_view::npos) break;
    comment.remove_prefix(end);
  }
  return std::nullopt;
}

bool is_number(std::string_view identifier) {
  return !identifier.empty() &&
         identifier.find_first_not_of("0123456789") == std::string_view::npos;
}

// The order of two pre-release identifiers: numbers by their value and below words, words by
// their bytes (as are two spellings of one number, which only leading zeros can make; semantic
// versions have none).
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  const bool a_number = is_number(a), b_number = is_number(b);
  if (a_number != b_number)
    return a_number ? std::strong_ordering::less : std::strong_ordering::greater;
  if (a_number) {
    auto value = [](std::string_view n) {
      return n.substr(std::min(n.find_first_not_of('0'), n.size()));
    };
    std::string_view x = value(a), y = value(b);
    if (x.size() != y.size()) return x.size() <=> y.size();
    if (x != y) return x <=> y;
  }
  return a <=> b;
}

// The precedence of semantic versions: the numbers, then a pre-release before its release, then
// the pre-releases' dot-separated identifiers in turn, the longer list after the shorter when
// all the shorter's are equal ("rc.9" < "rc.10", "rc" < "rc.1", "alpha.1" < "alpha.beta").
bool is_newer(const SemanticVersion& offered, const SemanticVersion& running) {
  auto numbers = [](const SemanticVersion& v) { return std::tie(v.major, v.minor, v.patch); };
  if (numbers(offered) != numbers(running)) return numbers(offered) > numbers(running);
  if (offered.pre_release.empty() || running.pre_release.empty())
    return offered.pre_release.empty() && !running.pre_release.empty();
  std::string_view a = offered.pre_release, b = running.pre_release;
  for (;;) {
    const std::size_t a_dot = a.find('.'), b_dot = b.find('.');
    if (auto order = compare_identifiers(a.substr(0, a_dot), b.substr(0, b_dot)); order != 0)
      return order > 0;
    if (a_dot == std::string_view::npos || b_dot == std::string_view::npos)
      return a_dot != std::string_view::npos && b_dot == std::string_view::npos;
    a.remove_prefix(a_dot + 1);
    b.remove_prefix(b_dot + 1);
  }
}

// Fetches the detached signature; nothing when there is none to be had.
std::optional<std::string> fetch_signature(const http::Client& client, std::string_view url) {
  http::Request request = http::Request::get(signature_url(url));
  std::string text;
  int status = 0;
  http::StreamHandlers handlers;
  handlers.max_body_bytes = kMaxSignatureBytes;
  handlers.on_head = [&](const http::ResponseHead& head) { status = head.status; };
  handlers.on_piece = [&](std::string_view piece) {
    if (status < 200 || status > 299) return false;
    text.append(piece);
    return true;
  };
  auto outcome = client.stream(request, handlers);
  if (!outcome || outcome->body_error || status < 200 || status > 299) return std::nullopt;
  return text;
}

std::expected<void, std::string> check_signature(const std::string& signature_text,
                                                 const std::array<std::uint8_t, 64>& digest,
                                                 const std::string& file_name,
                                                 const InstallerEnvironment& environment) {
  auto signature = parse_signature(signature_text);
  if (!signature)
    return std::unexpected(verification_failed(
        signature.error() == kLegacySignature ? kLegacySignature : "signature is invalid"));
  switch (verify(*signature, digest, environment.trusted_keys)) {
    case Verdict::UntrustedKey:
      return std::unexpected(verification_failed("signed by an untrusted key"));
    case Verdict::Invalid:
      return std::unexpected(verification_failed("signature is invalid"));
    case Verdict::Valid:
      break;
  }
  auto signed_name = comment_value(signature->trusted_comment, "file");
  if (!signed_name || *signed_name != file_name)
    return std::unexpected(verification_failed("signed for another file"));
  auto signed_version = comment_value(signature->trusted_comment, "version");
  if (!signed_version)
    return std::unexpected(verification_failed("the trusted comment names no version"));
  auto offered = parse_semantic_version(*signed_version);
  auto running = parse_semantic_version(environment.running_version);
  if (!offered || !running || !is_newer(*offered, *running))
    return std::unexpected(verification_failed("not newer than the running version"));
  return {};
}

}  // namespace

std::string installer_file_name(std::string_view download_url) {
  std::string_view name = download_url;
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  name = name.substr(0, name.find('?'));
  bool only_dots = name.find_first_not_of('.') == std::string_view::npos;
  if (name.empty() || only_dots || name.find_first_of("\\:") != std::string_view::npos)
    return std::string(kFallbackName);
  return std::string(name);
}

std::optional<InstallerKind> installer_kind(std::string_view file_name) {
  std::string lower = ascii_lower(file_name);
  if (lower.ends_with(".appimage")) return InstallerKind::AppImage;
  if (lower.ends_with(".deb")) return InstallerKind::DebianPackage;
  return std::nullopt;
}

std::string signature_url(std::string_view download_url) {
  auto end = std::min(download_url.find_first_of("?#"), download_url.size());
  std::string_view before = download_url.substr(0, end);
  // An address that ends at its host ("https://host", "https:host?x") has an empty path: added to
  // the text, ".minisig" would become part of the host name (or the port) and the signature be
  // fetched from another server.
  auto url = parse_url(download_url);
  bool ends_at_host = url && url->is_special() && url->has_host && url->path == "/" &&
                      !before.ends_with('/') && !before.ends_with('\\');
  return fmt::format("{}{}.minisig{}", before, ends_at_host ? "/" : "", download_url.substr(end));
}

InstallerEnvironment InstallerEnvironment::of_this_build() {
  InstallerEnvironment environment;
  environment.trusted_keys = build_trusted_keys();
  environment.running_version = VELMORA_VERSION;
  environment.cache_home = folders::user_cache_home().value_or(std::filesystem::path());
  environment.start = &start_detached;
  return environment;
}

std::expected<void, std::string> install_update(std::string_view download_url,
                                                const InstallerEnvironment& environment) {
  // What can be judged without the bytes is judged before any is fetched.
  const std::string file_name = installer_file_name(download_url);
  const auto kind = installer_kind(file_name);
  if (!kind) return std::unexpected(fmt::format("unsupported installer format: {}", file_name));
  if (environment.trusted_keys.empty())
    return std::unexpected(verification_failed("no trusted key"));

  http::ClientOptions options = environment.client_options;
  options.limits.connect_timeout = kDownloadConnectTimeout;
  options.limits.low_speed_time = kDownloadStallTimeout;
  options.limits.low_speed_bytes = 1;
  options.max_redirects = 10;
  http::Client client(std::move(options));

  int status = 0;
  std::optional<private_files::PrivateDir> folder;
  int fd = -1;
  bool started_installer = false;
  std::optional<std::string> write_error;
  Blake2b512 digest;
  // Only a started installer keeps its file: a download refused on any check is of no use, and
  // may be large.
  struct Discard {
    std::function<void()> run;
    ~Discard() { run(); }
  } discard{[&] {
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (folder && !started_installer) folder->remove_file(file_name);
  }};
  http::StreamHandlers handlers;
  handlers.max_body_bytes = kMaxInstallerBytes;
  handlers.on_head = [&](const http::ResponseHead& head) {
    status = head.status;
    if (status < 200 || status > 299) return;
    if (environment.cache_home.empty()) {
      write_error = "no cache folder";
      return;
    }
    auto made = private_files::make_private_dir(environment.cache_home,
                                                {folders::kAppIdentifier, "updates"});
    if (!made) {
      write_error = made.error();
      return;
    }
    folder.emplace(std::move(*made));
    auto created = folder->create_file(file_name);
    if (!created) {
      write_error = created.error();
      return;
    }
    fd = *created;
  };
  handlers.on_piece = [&](std::string_view piece) {
    if (status < 200 || status > 299 || write_error) return false;
    if (!write_all(fd, piece)) {
      write_error = os_error(errno);
      return false;
    }
    digest.update(piece);
    return true;
  };

  auto outcome = client.stream(http::Request::get(std::string(download_url)), handlers);
  if (!outcome) return std::unexpected("download failed: " + outcome.error().message);
  if (status < 200 || status > 299)
    return std::unexpected(fmt::format("download returned status {}", http::status_line(status)));
  if (write_error) return std::unexpected("failed to write installer file: " + *write_error);
  if (outcome->body_error)
    return std::unexpected("failed to read response bytes: " + outcome->body_error->message);
  if (fd >= 0 && ::fsync(fd) != 0)
    return std::unexpected("failed to write installer file: " + os_error(errno));

  auto signature = fetch_signature(client, download_url);
  if (!signature) return std::unexpected(verification_failed("no signature"));
  auto verified = check_signature(*signature, digest.finish(), file_name, environment);
  if (!verified) return std::unexpected(verified.error());

  // Only now may the file be run; the folder is this process's own (0700), so nothing else can
  // have replaced the bytes that were checked.
  std::string path = (folder->path() / file_name).string();
  if (*kind == InstallerKind::AppImage && ::fchmod(fd, 0700) != 0)
    return std::unexpected("failed to launch installer: " + os_error(errno));
  ::close(fd);  // a file still open for writing cannot be executed
  fd = -1;
  auto started = *kind == InstallerKind::AppImage ? environment.start(path, {})
                                                  : environment.start(environment.opener, {path});
  if (!started) return std::unexpected("failed to launch installer: " + started.error());
  started_installer = true;  // the running installer owns its file now
  return {};
}

CommandResult download_and_install_update(std::string download_url) {
  auto installed = install_update(download_url, InstallerEnvironment::of_this_build());
  if (!installed) return fail(installed.error());
  return Json(nullptr);
}

}  // namespace velmora::update
