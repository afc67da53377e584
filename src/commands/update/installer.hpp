#pragma once
// Downloading, verifying and starting an update installer.
//
// The installer is written into a new private folder under the user's cache folder, never under
// a predictable name in the shared temporary folder. Before it is started, its detached signature
// ("<address>.minisig", minisign's format) must verify against one of the public keys fixed at
// build time, and the signature's trusted comment must name this file ("file:<name>") and a
// version newer than the running one ("version:<v>"). The digest is taken from the bytes as they
// are written, so the bytes checked are the bytes started. Installers for Linux are AppImages
// (made executable and started) and Debian packages (handed to the desktop's opener). The name and
// the keys are judged before the download; a download that fails any later check, or whose
// installer cannot be started, is removed with its folder.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/command_spec.hpp"
#include "commands/update/limits.hpp"
#include "commands/update/minisign.hpp"
#include "util/http_client.hpp"

namespace velmora::update {

enum class InstallerKind { AppImage, DebianPackage };

// The file name taken from the address text: after the last "/", before the first "?"; "installer"
// when that is empty, holds a backslash or a colon, or is only dots. A fragment stays in the name.
std::string installer_file_name(std::string_view download_url);

// By the ending of the name in any letter case: ".AppImage" or ".deb"; nothing for others.
std::optional<InstallerKind> installer_kind(std::string_view file_name);

// Where the detached signature of an installer is: ".minisig" added to the address's path ("/"
// first where the address ends at its host).
std::string signature_url(std::string_view download_url);

struct InstallerEnvironment {
  std::vector<PublicKey> trusted_keys;
  std::string running_version;
  std::filesystem::path cache_home;  // the private download folders are made below it
  std::string opener = "xdg-open";   // what a Debian package is handed to
  // Starts a program detached from this process; the default never waits for it.
  std::function<std::expected<void, std::string>(const std::string& program,
                                                 const std::vector<std::string>& args)>
      start;
  http::ClientOptions client_options;  // extra settings (tests: trusted certificates)

  // The keys and version of this build, the user's cache folder and the detached start.
  static InstallerEnvironment of_this_build();
};

// The keys compiled into this build (none unless the build sets them).
std::vector<PublicKey> build_trusted_keys();

// The whole command; nothing on success, else its error text.
std::expected<void, std::string> install_update(std::string_view download_url,
                                                const InstallerEnvironment& environment);

CommandResult download_and_install_update(std::string download_url);

}  // namespace velmora::update
