/*
 * Turns a media source (image, video or audio) into a file on disk and answers the written path,
 * or an error text meant for the caller. A command runs through one wrapper that supplies the
 * download clients and the record of partial files, then calls the matching save operation. That
 * operation checks its texts, fetches the media whole into memory and writes it either to an exact
 * path or into a folder under a free name. Path saves share one routine and folder saves share the
 * naming and writing step, with small rule structs carrying the prefixes, error texts and file
 * mode that differ. Cheap refusals come before the fetch where the inputs allow it, since a fetch
 * may be a long download.
 */
#include "commands/image/media/media_saving.hpp"

#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "base/app_handle.hpp"
#include "base/log.hpp"
#include "base/partial_files.hpp"
#include "commands/image/media/file_names.hpp"
#include "commands/image/media/image_log.hpp"
#include "commands/image/media/media_sources.hpp"
#include "commands/image/media/media_types.hpp"
#include "platform/user_folders.hpp"
#include "util/atomic_file.hpp"
#include "util/path_limit.hpp"
#include "util/private_folders.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace velmora::media {
namespace {

namespace fs = std::filesystem;

// Selects the resolver and the error texts of a save, and in folder saves also the extension
// normaliser. A new kind needs a case in path_rules and resolve, or it is treated as an image.
enum class Kind { Image, Video, Audio };

// The views point at string literals, so the struct can be returned and copied freely. A text
// built at run time would have to outlive it.
struct PathSaveRules {
  std::string_view empty_source;
  std::string_view write_failure;
};

PathSaveRules path_rules(Kind kind) {
  switch (kind) {
    case Kind::Video:
      return {"Video source is empty", "Failed to save video to target path: "};
    case Kind::Audio:
      return {"Audio source is empty", "Failed to save audio to target path: "};
    case Kind::Image:
      break;
  }
  return {"Image source is empty", "Failed to save image to target path: "};
}

// Errors of the resolver reach the caller as they are: the save routines add no prefix of their
// own to them, unlike to write errors.
MediaResult resolve(Kind kind, std::string_view source, network::ClientCache& clients) {
  switch (kind) {
    case Kind::Video:
      return resolve_video_source(source, std::nullopt, std::nullopt, clients);
    case Kind::Audio:
      return resolve_audio_source(source, clients);
    case Kind::Image:
      break;
  }
  return load_image_source_bytes(source, clients);
}

// For answers and messages only. A file name may hold bytes that are not UTF-8, so the text can
// differ from the name on disk; file operations keep using the fs::path.
std::string path_text(const fs::path& path) {
  return utf8::decode_lossy(path.string());
}

// A path written as a folder: ending in a separator, or in "." or "..". The name of an existing
// folder is no such path: it gets its extension like any other target and is written beside it.
bool written_as_folder(const fs::path& path) {
  // The raw text is tested because "/a/b/" has an empty filename(), which the name comparison
  // below would not catch. "/a/." and "/a/.." are caught by their names.
  if (path.string().ends_with('/')) return true;
  const fs::path name = path.filename();
  return name == "." || name == "..";
}

// The order is: check both texts, fetch, complete the name, create the parent, write. A failed
// fetch therefore leaves no new folder behind.
SaveResult save_to_path(Kind kind, std::string_view source, std::string_view target_path,
                        network::ClientCache& clients, const PartialFileLedger& partials) {
  const PathSaveRules rules = path_rules(kind);
  std::string_view trimmed_source = utf8::trim_white_space(source);
  if (trimmed_source.empty()) return std::unexpected(std::string(rules.empty_source));
  std::string_view trimmed_target = utf8::trim_white_space(target_path);
  if (trimmed_target.empty()) return std::unexpected(std::string("Target path is empty"));
  // The target is judged before the source is fetched, which may mean a download of hundreds of
  // megabytes. A target the system cannot take fails in the words of the write, without being
  // copied or decoded on the way there; one holding a NUL byte would write another file.
  if (auto fault = local_path_input_fault(trimmed_target))
    return std::unexpected(std::string(rules.write_failure) + path_fault_text(*fault));
  // From here on the normalised path is used, and the folder test that follows sees this form, not
  // the text as typed.
  const fs::path local = normalize_local_path_input(trimmed_target);
  // Refused before anything is created: a parent made for a folder target would stay behind.
  if (written_as_folder(local))
    return std::unexpected("Target path names a folder, not a file: " + path_text(local));
  auto media = resolve(kind, trimmed_source, clients);
  if (!media) return std::unexpected(media.error());
  // The extension is known only after the fetch, so the name is completed here. "/p/shot" gains
  // one, while "/p/shot.dat" keeps its own even if the media is of another type.
  fs::path target = ensure_target_extension(local, media->extension);
  // The extension the source gives is no plain text either.
  if (written_as_folder(target))
    return std::unexpected("Target path names a folder, not a file: " + path_text(local));
  // A bare name such as "shot.png" has an empty parent, and creating an empty path would be
  // reported as an error. A parent that already exists is no error. The error_code overload keeps
  // file system failures out of exceptions.
  if (target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected("Failed to create output dir: " + ec.message());
  }
  auto written = partials.write_atomically(target, media->bytes);
  if (!written) return std::unexpected(std::string(rules.write_failure) + written.error().message);
  return path_text(target);
}

// Milliseconds since the Unix epoch, for the default names.
std::expected<std::int64_t, std::string> now_millis() {
  // A clock set before the epoch ends the save with a message, so no default name is built from a
  // missing time.
  auto millis = unix_millis_now();
  if (!millis)
    return std::unexpected(
        std::string("Failed to resolve current time: the system time is before the Unix epoch"));
  return *millis;
}

// What tells one folder save from another. The views do not own their text: callers pass literals
// and constants, and anything else must live until the save returns. The mode is the ordinary one
// unless the caller sets it, as the debug save does.
struct FolderSave {
  Kind kind = Kind::Image;  // Image or Video
  std::string_view prefix;
  std::string_view write_failure;
  unsigned mode = kSavedFileMode;
};

// Steps 4 to 9 of every folder save: the name, the free path and the write.
SaveResult write_into_folder(const FolderSave& save, const ResolvedMedia& media,
                             const fs::path& folder,
                             const std::optional<std::string>& suggested_file_name,
                             const PartialFileLedger& partials) {
  // The clock is read even when a suggested name will be used, so an unusable clock fails the save
  // in either case.
  auto now = now_millis();
  if (!now) return std::unexpected(now.error());
  // A missing suggestion is cleaned as an empty text. The default stem coming back is taken as "no
  // usable name" and is replaced by prefix and time, for example "storyboard-" and 1700000000000
  // give "storyboard-1700000000000". A suggestion that cleans to exactly the default stem is
  // replaced as well.
  std::string stem = sanitize_file_stem(suggested_file_name.value_or(std::string()));
  if (stem == kDefaultFileStem) stem = fmt::format("{}{}", save.prefix, *now);
  // Anything but Video goes to the image normaliser, so an audio save must not be sent through
  // here without its own branch.
  std::string extension = save.kind == Kind::Video ? normalize_video_extension(media.extension)
                                                   : normalize_image_extension(media.extension);
  // The time does not make the name unique: two saves in the same millisecond get the same stem,
  // and the numbered names chosen in this call keep them apart.
  auto path = save_bytes_to_directory(media.bytes, folder, stem, extension, partials, save.mode);
  if (!path) return std::unexpected(std::string(save.write_failure) + path.error());
  return path_text(*path);
}

// A folder that is already there counts as success. The caller's prefix is put before the system's
// message here, so callers can pass the error on unchanged.
std::expected<void, std::string> create_folder(const fs::path& folder, std::string_view failure) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(std::string(failure) + ec.message());
  return {};
}

// Both texts are checked first and the folder is created only once the media is in memory, so a
// failed fetch leaves no empty folder.
SaveResult save_to_directory(const FolderSave& save, std::string_view source,
                             std::string_view target_dir,
                             const std::optional<std::string>& suggested_file_name,
                             network::ClientCache& clients, const PartialFileLedger& partials) {
  std::string_view trimmed_source = utf8::trim_white_space(source);
  if (trimmed_source.empty())
    return std::unexpected(
        std::string(save.kind == Kind::Video ? "Video source is empty" : "Image source is empty"));
  std::string_view trimmed_dir = utf8::trim_white_space(target_dir);
  if (trimmed_dir.empty()) return std::unexpected(std::string("Target directory is empty"));
  // As for a path save, a folder text the system cannot take is refused before the fetch.
  if (auto fault = local_path_input_fault(trimmed_dir))
    return std::unexpected("Failed to create target dir: " + path_fault_text(*fault));
  auto media = resolve(save.kind, trimmed_source, clients);
  if (!media) return std::unexpected(media.error());
  // Unlike a path save, this has no test for a path written as a folder: a trailing separator or a
  // final "." is legitimate here.
  fs::path folder = normalize_local_path_input(trimmed_dir);
  if (auto made = create_folder(folder, "Failed to create target dir: "); !made)
    return std::unexpected(made.error());
  return write_into_folder(save, *media, folder, suggested_file_name, partials);
}

// Downloads, else Desktop, else the profile folder itself.
std::expected<fs::path, std::string> downloads_target() {
  // The profile is tested first, so without it the call fails even if a downloads folder is known.
  // The folder answered may not exist yet; the caller creates it.
  folders::KnownUserFolders known = folders::known_user_folders();
  if (!known.profile) return std::unexpected(std::string("Failed to resolve user dirs"));
  if (known.downloads) return *known.downloads;
  if (known.desktop) return *known.desktop;
  return *known.profile;
}

// Runs a save with the downloads' clients and the record of partial files of `app`.
template <class F>
CommandResult logged(std::string_view command, AppHandle& app, F run) {
  // Timing starts before the record of partial files is opened, so the logged time covers that
  // too. The steady clock is used because a change of the system time must not distort the
  // interval.
  const auto start = std::chrono::steady_clock::now();
  // The record is a local object that `run` receives by reference, so `run` must be finished with
  // it when it returns. If it cannot be opened, nothing is fetched or written.
  auto partials = outside_partial_files(app.paths());
  if (!partials) return fail("Failed to resolve app data dir: " + partials.error());
  SaveResult result = run(app.state().get<MediaClients>(), *partials);
  if (!result) return fail(std::move(result.error()));
  // Reached by successful saves alone; a failed one has already returned its error text to the
  // caller and is not logged here.
  log::info(kImageLogTarget, "{} done: elapsed={}ms", command, elapsed_ms(start));
  return Json(std::move(*result));
}

}  // namespace

// Testing for a free name and writing are separate steps, so another program can take the name in
// between. The loop answers that by picking again, and stops at once on any other failure, such as
// a full disk, which a new name would not cure.
std::expected<fs::path, std::string> save_bytes_to_directory(
    std::string_view bytes, const fs::path& folder, std::string_view stem,
    std::string_view extension, const PartialFileLedger& partials, unsigned mode) {
  // The explicit length 2 keeps the NUL in the search set; built from the literal alone, the view
  // would end before it and hold just "/". A slash would lead the write out of `folder`, and a NUL
  // would cut the name short in system calls.
  if (stem.empty() || stem == "." || stem == ".." ||
      stem.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos ||
      extension.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
    return std::unexpected(fmt::format("not a plain file name: {}.{}", stem, extension));
  // Each pick starts again from this wanted name, not from the last numbered one, so a name that
  // has become free meanwhile can be used.
  const fs::path wanted = folder / fmt::format("{}.{}", stem, extension);
  std::string last_error;
  fs::path previous;
  for (int attempt = 0; attempt < kMaxFolderSaveAttempts; ++attempt) {
    // Example: "a.png" is free when picked but appears before the write. The write then fails with
    // `taken` set, and the next round picks a numbered sibling because "a.png" now exists.
    fs::path path = unique_file_path(wanted);
    // The same pick again: every numbered name is taken.
    if (attempt > 0 && path == previous) break;
    // Reset in every round, so that a collision in an earlier round cannot make a later, different
    // failure look worth retrying.
    bool taken = false;
    auto written =
        partials.write_atomically(path, bytes, mode, PartialName::WithTarget, false, &taken);
    if (written) return path;
    // Kept outside the loop because the early break above has no error of its own: the caller then
    // gets the message of the last failed write.
    last_error = std::move(written.error().message);
    if (!taken) break;  // only a name taken since the free-name test is worth another pick
    // Remembered so that the next round can tell whether the picker still had something new to
    // offer.
    previous = path;
  }
  return std::unexpected(std::move(last_error));
}

// Any later dot counts, whatever follows it: "v1.2" and "shot." stay as they are. A leading dot
// alone does not, so ".hidden" gets an extension added after it.
fs::path ensure_target_extension(const fs::path& path, std::string_view extension) {
  const std::string name = path.filename().string();
  if (name.empty()) return path;
  if (auto dot = name.rfind('.'); dot != std::string::npos && dot != 0) return path;
  // Joined as text because the "/" operator of fs::path would insert a separator and make the
  // extension a child of the path.
  return fs::path(path.string() + "." + normalize_image_extension(extension));
}

SaveResult save_image_to_path(std::string_view source, std::string_view target_path,
                              network::ClientCache& clients, const PartialFileLedger& partials) {
  return save_to_path(Kind::Image, source, target_path, clients, partials);
}
SaveResult save_video_to_path(std::string_view source, std::string_view target_path,
                              network::ClientCache& clients, const PartialFileLedger& partials) {
  return save_to_path(Kind::Video, source, target_path, clients, partials);
}
SaveResult save_audio_to_path(std::string_view source, std::string_view target_path,
                              network::ClientCache& clients, const PartialFileLedger& partials) {
  return save_to_path(Kind::Audio, source, target_path, clients, partials);
}

// The mode is left out of the braces, so the file gets kSavedFileMode, the struct's default.
SaveResult save_image_to_directory(std::string_view source, std::string_view target_dir,
                                   const std::optional<std::string>& suggested_file_name,
                                   network::ClientCache& clients,
                                   const PartialFileLedger& partials) {
  return save_to_directory(
      {Kind::Image, kImageSavePrefix, "Failed to save image to target directory: "}, source,
      target_dir, suggested_file_name, clients, partials);
}

// Kind::Video changes more than the prefix: it selects the video resolver, the wording for an
// empty source and the video extension normaliser.
SaveResult save_video_to_directory(std::string_view source, std::string_view target_dir,
                                   const std::optional<std::string>& suggested_file_name,
                                   network::ClientCache& clients,
                                   const PartialFileLedger& partials) {
  return save_to_directory(
      {Kind::Video, kVideoSavePrefix, "Failed to save video to target directory: "}, source,
      target_dir, suggested_file_name, clients, partials);
}

// No target text comes from the caller, so only the source can be refused early. The folder is
// looked up after the fetch, which means a missing profile is reported only once the media has
// been loaded.
SaveResult save_image_to_downloads(std::string_view source,
                                   const std::optional<std::string>& suggested_file_name,
                                   network::ClientCache& clients,
                                   const PartialFileLedger& partials) {
  std::string_view trimmed_source = utf8::trim_white_space(source);
  if (trimmed_source.empty()) return std::unexpected(std::string("Image source is empty"));
  auto media = resolve(Kind::Image, trimmed_source, clients);
  if (!media) return std::unexpected(media.error());
  auto folder = downloads_target();
  if (!folder) return std::unexpected(folder.error());
  // The folder may be a fallback or may have been deleted by the user, so it is created if needed;
  // one that exists passes unchanged.
  if (auto made = create_folder(*folder, "Failed to create downloads dir: "); !made)
    return std::unexpected(made.error());
  return write_into_folder({Kind::Image, kImageSavePrefix, "Failed to save image into downloads: "},
                           *media, *folder, suggested_file_name, partials);
}

// Takes the application handle for both the data folder and the download clients, so it has no
// clients parameter. Here the folder is made before the fetch, and a failed fetch can leave it
// behind empty.
SaveResult save_image_to_app_debug_dir(AppHandle& app, std::string_view source,
                                       const std::optional<std::string>& category,
                                       const std::optional<std::string>& suggested_file_name,
                                       const PartialFileLedger& partials) {
  std::string_view trimmed_source = utf8::trim_white_space(source);
  if (trimmed_source.empty()) return std::unexpected(std::string("Image source is empty"));
  auto base = app.paths().app_data_dir();
  if (!base) return std::unexpected("Failed to resolve app data dir: " + base.error());
  // The category is cleaned like a file stem before it becomes a folder name, since it comes from
  // the caller. Without one, the default "grid" takes the same route.
  fs::path folder =
      *base / "debug" / sanitize_file_stem(category.value_or(std::string(kDefaultDebugCategory)));
  // The debug folder lies in the application's own data folder: private like the rest of it.
  if (std::error_code ec = make_private_directories(folder))
    return std::unexpected("Failed to create app debug dir: " + ec.message());
  auto media = resolve(Kind::Image, trimmed_source, app.state().get<MediaClients>());
  if (!media) return std::unexpected(media.error());
  // The private mode is passed explicitly because the struct's default is meant for files the user
  // places; leaving it out would give the debug file the wider mode.
  return write_into_folder(
      {Kind::Image, kDebugSavePrefix, "Failed to save image to app debug dir: ", kPrivateFileMode},
      *media, folder, suggested_file_name, partials);
}

// The lambda captures the parameters by reference, which holds because `logged` runs it before
// returning. If the work were ever moved to another thread or postponed, the texts would have to
// be captured by value.
CommandResult save_image_source_to_path(std::string source, std::string target_path,
                                        AppHandle& app) {
  return logged("save_image_source_to_path", app, [&](auto& clients, const auto& partials) {
    return save_image_to_path(source, target_path, clients, partials);
  });
}
CommandResult save_video_source_to_path(std::string source, std::string target_path,
                                        AppHandle& app) {
  return logged("save_video_source_to_path", app, [&](auto& clients, const auto& partials) {
    return save_video_to_path(source, target_path, clients, partials);
  });
}
CommandResult save_audio_source_to_path(std::string source, std::string target_path,
                                        AppHandle& app) {
  return logged("save_audio_source_to_path", app, [&](auto& clients, const auto& partials) {
    return save_audio_to_path(source, target_path, clients, partials);
  });
}
// The optional name is passed on untouched: an absent one and one that cleans to nothing usable
// are both settled later, where the file name is built.
CommandResult save_image_source_to_directory(std::string source, std::string target_dir,
                                             std::optional<std::string> suggested_file_name,
                                             AppHandle& app) {
  return logged("save_image_source_to_directory", app, [&](auto& clients, const auto& partials) {
    return save_image_to_directory(source, target_dir, suggested_file_name, clients, partials);
  });
}
CommandResult save_video_source_to_directory(std::string source, std::string target_dir,
                                             std::optional<std::string> suggested_file_name,
                                             AppHandle& app) {
  return logged("save_video_source_to_directory", app, [&](auto& clients, const auto& partials) {
    return save_video_to_directory(source, target_dir, suggested_file_name, clients, partials);
  });
}
CommandResult save_image_source_to_downloads(std::string source,
                                             std::optional<std::string> suggested_file_name,
                                             AppHandle& app) {
  return logged("save_image_source_to_downloads", app, [&](auto& clients, const auto& partials) {
    return save_image_to_downloads(source, suggested_file_name, clients, partials);
  });
}
CommandResult save_image_source_to_app_debug_dir(std::string source,
                                                 std::optional<std::string> category,
                                                 std::optional<std::string> suggested_file_name,
                                                 AppHandle& app) {
  // The clients argument stays unnamed because the save takes the same shared clients from `app`
  // itself; the record of partial files is still the wrapper's.
  return logged("save_image_source_to_app_debug_dir", app, [&](auto&, const auto& partials) {
    return save_image_to_app_debug_dir(app, source, category, suggested_file_name, partials);
  });
}

}  // namespace velmora::media
