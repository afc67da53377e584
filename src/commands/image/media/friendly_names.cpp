#include "commands/image/media/friendly_names.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

// Where a file of a media folder goes under a new stem: beside it, with its own extension, at the
// first free name; the file itself when that name is its own.
std::expected<fs::path, std::string> renamed_path(const fs::path& source,
                                                  std::string_view new_stem) {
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
  return unique_file_path(target);
}

// Gives `target` the content of `source`, which keeps its name: a second name of the same file
// where the file system allows one (a large video is neither copied nor stored twice), a copy
// otherwise. An entry at `target` is never replaced.
std::expected<void, std::string> link_or_copy(const fs::path& source, const fs::path& target) {
  if (::link(source.c_str(), target.c_str()) == 0) {
    sync_folder(target.parent_path());
    return {};
  }
  if (errno == EEXIST) return std::unexpected(std::string(std::strerror(EEXIST)));
  return copy_file_to_new_path(source, target, kPrivateFileMode);
}

// One file's new name. The old name stays (the new one is a link or a copy) or goes (a move).
struct NameChange {
  fs::path from;
  fs::path to;
  bool keeps_old = false;
  bool done = false;

  bool needed() const { return from != to; }

  std::expected<void, std::string> carry_out() {
    if (!needed()) return {};
    if (keeps_old) {
      if (auto linked = link_or_copy(from, to); !linked)
        return std::unexpected(fmt::format("Failed to copy local media file from {} to {}: {}",
                                           text_of(from), text_of(to), linked.error()));
    } else if (auto moved = rename_without_replacing(from, to); !moved) {
      return std::unexpected(fmt::format("Failed to rename local media file from {} to {}: {}",
                                         text_of(from), text_of(to), moved.error()));
    }
    done = true;
    return {};
  }

  // Takes a change carried out back; what could not be taken back, in words.
  std::optional<std::string> undo() {
    if (!done) return std::nullopt;
    done = false;
    if (keeps_old) {
      if (::unlink(to.c_str()) != 0)
        return fmt::format("the new name {} could not be removed: {}", text_of(to),
                           std::strerror(errno));
    } else if (auto back = rename_without_replacing(to, from); !back) {
      return fmt::format("the file could not be moved back from {} to {}: {}", text_of(to),
                         text_of(from), back.error());
    }
    return std::nullopt;
  }
};

// Whether a file's old name must stay. A content-named file stays for every other reference to
// it. So does a file of another name that a saved project or history names (the renaming
// project's own history, or its duplicate) in any member that names media. Which project asks is
// not known, so any saved reference counts, and references that cannot be read count as one. The
// references are read once per rename and held until its files have their names, so that no save
// names a moved file in the meantime.
class OldNames {
 public:
  OldNames(const AppPaths& paths, ProjectDb& db) : paths_(paths), db_(db) {}

  bool stays(const fs::path& source) {
    if (project_state::is_managed_image_name(source.filename())) return true;
    if (!held_ && !unreadable_) {
      auto refs = hold_saved_media_refs(paths_, db_);
      if (refs)
        held_.emplace(std::move(*refs));
      else
        unreadable_ = true;
    }
    return unreadable_ || project_state::is_image_file_referenced(held_->refs(), source);
  }

 private:
  const AppPaths& paths_;
  ProjectDb& db_;
  std::optional<HeldMediaRefs> held_;
  bool unreadable_ = false;
};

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

std::string resolve_desired_file_stem(std::string_view desired, const std::string& friendly) {
  std::string stem = sanitize_file_stem(desired_stem(desired));
  if (stem == kDefaultFileStem) return friendly;
  // The content store's next write of other bytes would take a file of its own name. Such a stem
  // takes the suffix a taken name gets, before its last extension, so that it names no store file
  // with the extension of the renamed file or without one.
  if (project_state::is_managed_image_name(fs::path(stem))) {
    const std::size_t dot = stem.rfind('.');
    stem.insert(dot == std::string::npos || dot == 0 ? stem.size() : dot, "-1");
  }
  return stem;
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
  // Every check of both files comes before the first change of a name, and a change that fails
  // takes back the primary's: a refused rename leaves the files as they were.
  std::optional<fs::path> preview;
  if (!preview_text.empty() && exists_following_links(fs::path(std::string(preview_text)))) {
    auto checked = ensure_within_media_dir(preview_text, *media_dir, "Preview media");
    if (!checked) return fail(checked.error());
    preview = std::move(*checked);
  }
  auto primary_target = renamed_path(*primary, stem);
  if (!primary_target) return fail(primary_target.error());
  std::string file_name = primary_target->filename().string();
  if (file_name.empty() || !utf8::is_valid(file_name))
    return fail("Failed to resolve renamed file name: " + text_of(*primary_target));
  NameChange primary_change{*primary, *primary_target};
  std::optional<NameChange> preview_change;
  if (preview && *preview != *primary && *preview != *primary_target) {
    auto target = renamed_path(*preview, stem + "-preview");
    if (!target) return fail(target.error());
    preview_change = NameChange{*preview, *target};
  }

  OldNames old_names(app.paths(), db);
  if (primary_change.needed()) primary_change.keeps_old = old_names.stays(primary_change.from);
  if (preview_change && preview_change->needed())
    preview_change->keeps_old = old_names.stays(preview_change->from);
  if (auto changed = primary_change.carry_out(); !changed) return fail(changed.error());
  if (preview_change) {
    if (auto changed = preview_change->carry_out(); !changed) {
      std::string error = changed.error();
      if (auto left = primary_change.undo())
        error += "; the primary media file stays renamed: " + *left;
      return fail(std::move(error));
    }
  }

  // A preview that is the primary file is answered by the primary's new path, as long as the old
  // path still names that file.
  Json preview_answer = nullptr;
  if (preview_change)
    preview_answer = text_of(preview_change->to);
  else if (preview &&
           (!primary_change.needed() || primary_change.keeps_old || *preview == *primary_target))
    preview_answer = text_of(*primary_target);
  const fs::path& new_primary = primary_change.to;

  log::info(kImageLogTarget, "rename_local_media_files done: kind={}, elapsed={}ms",
            *kind == MediaKind::Image ? "image" : "video", elapsed_ms(start));
  Json answer = Json::object();
  answer["primaryPath"] = text_of(new_primary);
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
