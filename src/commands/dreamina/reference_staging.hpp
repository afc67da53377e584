#pragma once
// Staging of reference media for the Dreamina tool: a data URL from the interface becomes a new
// file in a per-user staging folder, whose path the generation commands then pass to the tool.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/command_spec.hpp"
#include "commands/dreamina/limits.hpp"

namespace velmora::dreamina {

// The staging folder: <XDG data home>/velmora/dreamina-staging, where the XDG data home is an
// absolute $XDG_DATA_HOME or $HOME/.local/share; else under APPDATA, LOCALAPPDATA or USERPROFILE.
std::optional<std::filesystem::path> dreamina_staging_dir();

// Lenient Base64 of the standard alphabet: white space anywhere is ignored, decoding stops at the
// first "=", padding is not required; any other byte fails with "unexpected byte 0x<hex>".
std::expected<std::string, std::string> decode_base64_standard(std::string_view text);

// The first `n` ASCII letters and digits of the text, in order.
std::string keep_ascii_alnum(std::string_view text, std::size_t n);

// Writes the data URL's bytes as a new file "ref-<ms>[-<n>].<extension>" in the staging folder
// and gives its path; never replaces an existing file, and the file appears only once whole. The
// staging folder and the "velmora" folder above it are refused when a link stands in their place.
std::expected<std::string, std::string> stage_reference(std::string_view data_url,
                                                        std::string_view extension);

// Removes the hidden partial files that a staging killed mid-write left in the staging folder
// (never through a link in the place of its folders); one that a living instance writes is held
// and stays. Gives how many went.
std::size_t sweep_staging_partial_files();

CommandResult dreamina_stage_reference_image(std::string data_url);
CommandResult dreamina_stage_reference_media(std::string data_url,
                                             std::optional<std::string> extension);

}  // namespace velmora::dreamina
