#pragma once
// Exporting a stored project as a bundle: its local media become content-addressed assets, the
// project's references to them become "bundle://" references, and the archive replaces the
// destination only once it is complete. Asset bytes are never all held at once: each file is
// hashed from disk while the bundle is planned and copied into the archive (and checked again)
// while it is written.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands/portability/bundle_records.hpp"

namespace velmora {

class AppHandle;
class PortabilityJobs;
class ProjectDb;

using PortabilityClock = std::function<std::expected<std::int64_t, std::string>()>;

// The file extension of an asset from its MIME type (the known table) or its reference text.
std::string bundle_asset_extension(std::string_view mime, std::string_view reference);
// "image", "video", "audio" or "binary" from the MIME type and the reference text.
std::string bundle_media_type(std::string_view mime, std::string_view reference);

std::expected<ProjectBundleSummary, std::string> collect_project_bundle(
    AppHandle& app, ProjectDb& db, PortabilityJobs& jobs, const std::string& project_id,
    const std::string& destination_path, const std::string& job_id,
    const PortabilityClock& now = {}, std::size_t workers = 0);  // 0: one thread per core

}  // namespace velmora
