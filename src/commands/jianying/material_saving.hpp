#pragma once
// Saving one draft material into the draft's materials folder through the media saving of the
// image family: images and videos under a safe, unique name; audio under its stem, made safe and
// unique in the same way, with the audio's extension added when the stem has none.
#include <expected>
#include <filesystem>
#include <string>

namespace velmora {

class AppHandle;
struct JianyingMaterialRequest;

// The saved file's path, or the save's error text. The file always lies inside `materials`.
std::expected<std::string, std::string> save_draft_material(const JianyingMaterialRequest& material,
                                                            const std::filesystem::path& materials,
                                                            AppHandle& app);

}  // namespace velmora
