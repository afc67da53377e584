#include "commands/jianying/material_saving.hpp"

#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "base/app_handle.hpp"
#include "base/managed_state.hpp"
#include "base/partial_files.hpp"
#include "commands/image/media/file_names.hpp"
#include "commands/image/media/media_saving.hpp"
#include "commands/image/media/media_sources.hpp"
#include "commands/jianying/draft_prepare.hpp"
#include "util/utf8.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// The audio save's own text for a failed write.
constexpr std::string_view kAudioWriteFailure = "Failed to save audio to target path: ";

// The stem's own extension, when it has one ("voice.wav"); a leading dot starts no extension.
std::optional<std::pair<std::string, std::string>> split_extension(const std::string& name) {
  std::size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return std::pair{name.substr(0, dot), name.substr(dot + 1)};
}

// Audio keeps its stem as the file name, with the audio's extension added when the stem has
// none. The stem is first reduced to one safe name, and a name that is taken gets the next
// number, so that no stem can reach outside the materials folder and no clip replaces another.
std::expected<std::string, std::string> save_audio_material(std::string_view source,
                                                            const std::string& file_name_stem,
                                                            const fs::path& materials,
                                                            network::ClientCache& clients,
                                                            const PartialFileLedger& partials) {
  std::string_view trimmed = utf8::trim_white_space(source);
  if (trimmed.empty()) return std::unexpected(std::string("Audio source is empty"));
  auto audio = media::resolve_audio_source(trimmed, clients);
  if (!audio) return std::unexpected(audio.error());
  std::string name = media::sanitize_file_stem(file_name_stem);
  std::string stem = name, extension = audio->extension;
  if (auto parts = split_extension(name)) std::tie(stem, extension) = *parts;
  auto saved = media::save_bytes_to_directory(audio->bytes, materials, stem, extension, partials);
  if (!saved) return std::unexpected(std::string(kAudioWriteFailure) + saved.error());
  return utf8::decode_lossy(saved->native());
}

bool lies_in(const fs::path& file, const fs::path& folder) {
  std::error_code ec;
  fs::path parent = fs::weakly_canonical(fs::path(file).parent_path(), ec);
  if (ec) return false;
  fs::path expected = fs::weakly_canonical(folder, ec);
  return !ec && parent == expected;
}

}  // namespace

std::expected<std::string, std::string> save_draft_material(const JianyingMaterialRequest& material,
                                                            const fs::path& materials,
                                                            AppHandle& app) {
  network::ClientCache& clients = app.state().get<media::MediaClients>();
  // A copy that a killed run leaves half-written in the draft is removed at the next start.
  auto partials = outside_partial_files(app.paths());
  if (!partials) return std::unexpected("Failed to resolve app data dir: " + partials.error());
  std::expected<std::string, std::string> saved;
  if (material.kind == "image")
    saved = media::save_image_to_directory(material.source, materials.string(),
                                           material.file_name_stem, clients, *partials);
  else if (material.kind == "audio")
    saved = save_audio_material(material.source, material.file_name_stem, materials, clients,
                                *partials);
  else
    saved = media::save_video_to_directory(material.source, materials.string(),
                                           material.file_name_stem, clients, *partials);
  if (saved && !lies_in(*saved, materials))
    return std::unexpected(
        fmt::format("the saved file {} lies outside the draft's materials folder", *saved));
  return saved;
}

}  // namespace velmora
