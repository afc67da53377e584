#include "commands/image/media/friendly_names.hpp"

#include <sys/stat.h>

#include <limits>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/app_handle.hpp"
#include "base/log.hpp"
#include "commands/image/media/file_names.hpp"
#include "commands/image/media/image_log.hpp"
#include "commands/image/media/limits.hpp"
#include "commands/image/media/media_store.hpp"
#include "commands/project_state/image_cleanup.hpp"
#include "commands/project_state/project_commands.hpp"
#include "util/ascii_case.hpp"
#include "util/atomic_file.hpp"
#include "util/named_file.hpp"
#include "util/path_limit.hpp"
#include "util/private_folders.hpp"
#include "util/record_table.hpp"
#include "util/utf8.hpp"

namespace velmora::media {
namespace {

namespace fs = std::filesystem;

// One call at a time reads, advances and writes the counters file, so two calls never draw the
// same number.
std::mutex counters_mutex;

std::string text_of(const fs::path& path) {
  return utf8::decode_lossy(path.string());
}

std::string_view prefix_of(MediaKind kind) {
  return kind == MediaKind::Image ? "genimg" : "genvideo";
}

bool exists_following_links(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// True when `path` lies strictly below `folder`, compared component by component.
bool lies_within(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator of the folder
    if (p == path.end() || *p != *f) return false;
  }
  for (; p != path.end(); ++p)
    if (!p->empty()) return true;
  return false;
}

std::expected<fs::path, std::string> ensure_within_media_dir(std::string_view path,
                                                             const fs::path& media_dir,
                                                             std::string_view label) {
  std::error_code ec;
  fs::path canonical = fs::canonical(fs::path(std::string(path)), ec);
  if (ec)
    return std::unexpected(
        fmt::format("Failed to resolve {} path {}: {}", label, path, ec.message()));
  fs::path canonical_dir = fs::canonical(media_dir, ec);
  if (ec)
    return std::unexpected(fmt::format("Failed to resolve local media directory {}: {}",
                                       text_of(media_dir), ec.message()));
  // The media folder itself is not a file inside it.
  if (!lies_within(canonical, canonical_dir))
    return std::unexpected(
        fmt::format("{} path is outside the local media directory: {}", label, text_of(canonical)));
  return canonical;
}

std::expected<fs::path, std::string> resolve_media_counters_path(AppHandle& app) {
  auto base = app.paths().app_data_dir();
  if (!base) return std::unexpected("Failed to resolve app data dir: " + base.error());
  std::error_code ec = make_private_directories(*base);
  if (ec) return std::unexpected("Failed to create app data dir: " + ec.message());
  return *base / kMediaCountersFileName;
}

GeneratedMediaCounters load_counters(AppHandle& app) {
  auto path = resolve_media_counters_path(app);
  if (!path) return {};
  auto text = read_named_file(*path, kMaxCountersFileBytes);
  if (!text) return {};
  auto parsed = parse_json_text(*text);
  if (!parsed) return {};
  auto counters = GeneratedMediaCounters::read(*parsed);
  return counters ? *counters : GeneratedMediaCounters{};
}

// The last path component without its final extension; the whole text when it has no such part.
std::string desired_stem(std::string_view desired) {
  std::string_view name = desired;
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::string(desired);
  if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot != 0)
    name = name.substr(0, dot);
  return std::string(name);
}

std::string resolve_desired_file_stem(std::string_view desired, const std::string& friendly) {
  std::string stem = sanitize_file_stem(desired_stem(desired));
  return stem == kDefaultFileStem ? friendly : stem;
}

std::expected<fs::path, std::string> move_local_media_file(const fs::path& source,
                                                           std::string_view new_stem,
                                                           const AppPaths& paths, ProjectDb& db) {
  if (!source.has_parent_path())
    return std::unexpected("Path has no parent directory: " + text_of(source));
  const fs::path folder = source.parent_path();
  std::string extension = source.has_extension() && source.filename() != ".."
                              ? source.extension().string().substr(1)
                              : std::string();
  fs::path target = !extension.empty() && utf8::is_valid(extension)
                        ? folder / fmt::format("{}.{}", new_stem, extension)
                        : folder / std::string(new_stem);
  if (target == source) return source;
  target = unique_file_path(target);
  // A content-named file stays for every other reference to it: it is copied, never moved. So
  // does a file of another name that a saved project or history names (the renaming project's
  // own history, or its duplicate). Which project asks is not known, so any saved reference
  // counts, and references that cannot be read count as one. Saves wait until the move is done,
  // so that none names the file in the meantime.
  std::optional<HeldImageRefs> held;
  bool stays = project_state::is_managed_image_name(source.filename());
  if (!stays) {
    auto refs = hold_stored_image_refs(paths, db);
    stays = !refs || project_state::is_image_file_referenced(refs->refs(), source);
    if (!stays) held.emplace(std::move(*refs));
  }
  if (stays) {
    auto copied = copy_file_to_new_path(source, target, kPrivateFileMode);
    if (!copied)
      return std::unexpected(fmt::format("Failed to copy local media file from {} to {}: {}",
                                         text_of(source), text_of(target), copied.error()));
  } else {
    auto moved = rename_without_replacing(source, target);
    if (!moved)
      return std::unexpected(fmt::format("Failed to rename local media file from {} to {}: {}",
                                         text_of(source), text_of(target), moved.error()));
  }
  return target;
}

using Rename = RenameLocalMediaFilesPayload;
constexpr record::Table kRename{
    "RenameLocalMediaFilesPayload",
    record::required("primaryPath", &Rename::primary_path),
    record::optional("previewPath", &Rename::preview_path),
    record::optional("desiredFileName", &Rename::desired_file_name),
    record::required("mediaKind", &Rename::media_kind),
};

constexpr record::Rules kStrict{.refuse_repeated_members = true};

using Counter = DailyGeneratedMediaCounter;
constexpr record::Table kCounter{
    "DailyGeneratedMediaCounter",
    kStrict,
    record::required("date", &Counter::date),
    record::required("sequence", &Counter::sequence),
};

using Counters = GeneratedMediaCounters;
constexpr record::Table kCounters{
    "GeneratedMediaCounters",
    kStrict,
    record::required("image", &Counters::image),
    record::required("video", &Counters::video),
};

}  // namespace

std::expected<RenameLocalMediaFilesPayload, std::string> RenameLocalMediaFilesPayload::read(
    const Json& value) {
  return kRename.read(value);
}

std::expected<DailyGeneratedMediaCounter, std::string> DailyGeneratedMediaCounter::read(
    const Json& value) {
  return kCounter.read(value);
}

Json DailyGeneratedMediaCounter::to_json() const {
  return kCounter.write(*this);
}

std::expected<GeneratedMediaCounters, std::string> GeneratedMediaCounters::read(const Json& value) {
  return kCounters.read(value);
}

std::string GeneratedMediaCounters::to_text() const {
  return kCounters.write(*this).dump(2);
}

std::expected<MediaKind, std::string> parse_media_kind(std::string_view text) {
  std::string kind = ascii_lower(utf8::trim_white_space(text));
  if (kind == "image") return MediaKind::Image;
  if (kind == "video") return MediaKind::Video;
  return std::unexpected("Unsupported media kind: " + kind);
}

std::string friendly_media_name(MediaKind kind, std::string_view date, std::uint32_t sequence) {
  return fmt::format("{}_{}_{:0{}}", prefix_of(kind), date, sequence, kFriendlySequenceDigits);
}

std::expected<std::string, std::string> utc_day_stamp(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  auto seconds = duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (now.time_since_epoch().count() < 0)
    return std::unexpected(
        std::string("Failed to resolve current time: the system time is before the Unix epoch"));
  year_month_day day{sys_days{days{seconds / 86400}}};
  return fmt::format("{:04}{:02}{:02}", static_cast<int>(day.year()),
                     static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
}

std::expected<std::string, std::string> update_generated_media_counters(AppHandle& app,
                                                                        MediaKind kind,
                                                                        const SystemClock& clock) {
  std::lock_guard lock(counters_mutex);
  GeneratedMediaCounters counters = load_counters(app);
  auto today = utc_day_stamp(clock());
  if (!today) return std::unexpected(today.error());
  DailyGeneratedMediaCounter& counter = kind == MediaKind::Image ? counters.image : counters.video;
  if (counter.date != *today) {
    counter.date = *today;
    counter.sequence = 1;
  } else if (counter.sequence < std::numeric_limits<std::uint32_t>::max()) {
    ++counter.sequence;
  }
  auto path = resolve_media_counters_path(app);
  if (!path) return std::unexpected(path.error());
  std::string text;
  try {
    text = counters.to_text();
  } catch (const std::exception& e) {
    return std::unexpected(
        fmt::format("Failed to serialize generated media counters: {}", e.what()));
  }
  // Through a partial sibling: an interrupted write leaves the old counters, never half a file.
  auto written = write_file_atomically(*path, text, kPrivateFileMode);
  if (!written)
    return std::unexpected("Failed to write generated media counters: " + written.error());
  return friendly_media_name(kind, counter.date, counter.sequence);
}

CommandResult rename_local_media_files_with_clock(const RenameLocalMediaFilesPayload& payload,
                                                  AppHandle& app, ProjectDb& db,
                                                  const SystemClock& clock) {
  const auto start = std::chrono::steady_clock::now();
  std::string_view primary_text = utf8::trim_white_space(payload.primary_path);
  if (primary_text.empty()) return fail("Primary media path is empty");
  std::string_view preview_text =
      payload.preview_path ? utf8::trim_white_space(*payload.preview_path) : std::string_view();
  // Both refused before anything is moved: a path holding a NUL byte would name another file.
  if (auto refused = path_text_refusal(primary_text))
    return fail("Failed to resolve Primary media path: " + *refused);
  if (auto refused = path_text_refusal(preview_text))
    return fail("Failed to resolve Preview media path: " + *refused);
  auto kind = parse_media_kind(payload.media_kind);
  if (!kind) return fail(kind.error());
  auto media_dir = *kind == MediaKind::Image ? resolve_images_dir(app) : resolve_videos_dir(app);
  if (!media_dir) return fail(media_dir.error());
  auto primary = ensure_within_media_dir(primary_text, *media_dir, "Primary media");
  if (!primary) return fail(primary.error());
  auto friendly = update_generated_media_counters(app, *kind, clock);
  if (!friendly) return fail(friendly.error());
  const std::string stem = payload.desired_file_name
                               ? resolve_desired_file_stem(*payload.desired_file_name, *friendly)
                               : *friendly;
  auto new_primary = move_local_media_file(*primary, stem, app.paths(), db);
  if (!new_primary) return fail(new_primary.error());

  Json preview_answer = nullptr;
  if (!preview_text.empty() && exists_following_links(fs::path(std::string(preview_text)))) {
    auto preview = ensure_within_media_dir(preview_text, *media_dir, "Preview media");
    if (!preview) return fail(preview.error());
    if (*preview == *primary || *preview == *new_primary) {
      preview_answer = text_of(*new_primary);
    } else {
      auto new_preview = move_local_media_file(*preview, stem + "-preview", app.paths(), db);
      if (!new_preview) return fail(new_preview.error());
      preview_answer = text_of(*new_preview);
    }
  }

  std::string file_name = new_primary->filename().string();
  if (file_name.empty() || !utf8::is_valid(file_name))
    return fail("Failed to resolve renamed file name: " + text_of(*new_primary));
  log::info(kImageLogTarget, "rename_local_media_files done: kind={}, elapsed={}ms",
            *kind == MediaKind::Image ? "image" : "video", elapsed_ms(start));
  Json answer = Json::object();
  answer["primaryPath"] = text_of(*new_primary);
  answer["previewPath"] = std::move(preview_answer);
  answer["fileName"] = std::move(file_name);
  return answer;
}

CommandResult rename_local_media_files(RenameLocalMediaFilesPayload payload, AppHandle& app,
                                       ProjectDb& db) {
  return rename_local_media_files_with_clock(payload, app, db,
                                             [] { return std::chrono::system_clock::now(); });
}

}  // namespace velmora::media
