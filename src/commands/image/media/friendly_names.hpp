#pragma once
// Readable names for files of the media store: "genimg_<UTC day>_<n>" and "genvideo_<UTC day>_<n>"
// from daily counters kept in "generated-media-counters.json", or a name that the user typed. A
// content-named file keeps its name and gets the new one beside it (a hard link where the file
// system allows one, else a copy), so that other references to its content name keep working, and
// so does a file of another name that a saved project or history names; any other file is moved.
// The file and its preview stay inside the media folder of their kind, and a rename that fails
// leaves both as they were.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/command_spec.hpp"

namespace velmora {
class AppHandle;
class ProjectDb;
}

namespace velmora::media {

inline constexpr std::string_view kMediaCountersFileName = "generated-media-counters.json";
// The sequence of a friendly name has at least this many digits (zero-padded).
inline constexpr int kFriendlySequenceDigits = 4;

enum class MediaKind { Image, Video };

struct RenameLocalMediaFilesPayload {
  std::string primary_path;
  std::optional<std::string> preview_path;
  std::optional<std::string> desired_file_name;
  std::string media_kind;

  static std::expected<RenameLocalMediaFilesPayload, std::string> read(const Json& value);
};

struct DailyGeneratedMediaCounter {
  std::string date;  // YYYYMMDD (UTC) of the last number drawn; "" when fresh
  std::uint32_t sequence = 0;

  static std::expected<DailyGeneratedMediaCounter, std::string> read(const Json& value);
  Json to_json() const;
};

struct GeneratedMediaCounters {
  DailyGeneratedMediaCounter image;
  DailyGeneratedMediaCounter video;

  // Strict: both kinds and both members of each are required, a repeated member fails.
  static std::expected<GeneratedMediaCounters, std::string> read(const Json& value);
  // Two-space indented, members in the order image, video and date, sequence; no final newline.
  std::string to_text() const;
};

// The wall clock the counters read their UTC day from.
using SystemClock = std::function<std::chrono::system_clock::time_point()>;

// "image" or "video" after trimming and ASCII lower-casing, else "Unsupported media kind: <text>".
std::expected<MediaKind, std::string> parse_media_kind(std::string_view text);

// "genimg_20250101_0001" for an image drawn as number 1 on 2025-01-01.
std::string friendly_media_name(MediaKind kind, std::string_view date, std::uint32_t sequence);

// The UTC day of `now` as YYYYMMDD, or "Failed to resolve current time: <cause>".
std::expected<std::string, std::string> utc_day_stamp(std::chrono::system_clock::time_point now);

// The stem a desired file name gives: its last component without its extension, made safe by
// sanitize_file_stem; the friendly name when nothing usable is left. A stem that would be a name
// of the content store (32 hexadecimal digits before its last extension, or in all) takes the
// suffix "-1" before that extension, so that no store file is ever named by a rename.
std::string resolve_desired_file_stem(std::string_view desired, const std::string& friendly);

// Draws the kind's next number for today and writes the counters back; answers the friendly name.
std::expected<std::string, std::string> update_generated_media_counters(AppHandle& app,
                                                                        MediaKind kind,
                                                                        const SystemClock& clock);

// The command, on the system clock, and the same on a given clock.
CommandResult rename_local_media_files(RenameLocalMediaFilesPayload payload, AppHandle& app,
                                       ProjectDb& db);
CommandResult rename_local_media_files_with_clock(const RenameLocalMediaFilesPayload& payload,
                                                  AppHandle& app, ProjectDb& db,
                                                  const SystemClock& clock);

}  // namespace velmora::media
