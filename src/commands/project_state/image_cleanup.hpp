#pragma once
// Removal of the managed image files that no stored project refers to any more, after a save or
// a delete: the stored references are read on the project store's connection (under its lock),
// the images folder is searched with them (no database needed), and the files found are removed
// after the commit, without the lock.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/app_handle.hpp"
#include "commands/project_state/limits.hpp"
#include "util/sqlite.hpp"

namespace velmora::project_state {

// The time that the ages of the files in `folder` are judged against, or why it cannot be told;
// then no file there is old enough.
using Clock = std::function<std::expected<std::chrono::system_clock::time_point, std::string>(
    const std::filesystem::path& folder)>;

// The folder's file system's own "now": the modification time that it gives a hidden file of the
// clean-up's own in `folder` (".cleanup-clock", empty, never a managed name), stamped just now.
// The process clock may be far from the times a file system on another machine (a network share)
// gives its files; this one is the clock that stamps the images. An entry under that name that
// cannot be stamped (a link, a FIFO, a second name of another file, an empty folder, a file this
// process may not write) is replaced by a new file, through the folder: the entry goes, never
// what it points to or its other name. The error says why no clock can be had (a read-only
// folder, a folder that may not be changed, a folder with content under the clock's name).
std::expected<std::chrono::system_clock::time_point, std::string> file_system_now(
    const std::filesystem::path& folder);

// Every distinct path of project_image_refs, as stored.
using StoredImageRefs = std::unordered_set<std::string>;
std::expected<StoredImageRefs, std::string> read_stored_image_refs(sqlite::Connection& connection);

// Deletes from <app data>/images/ every regular file whose stem is 32 hexadecimal digits, that no
// reference in project_image_refs matches (by comparison key or by file name, ignoring ASCII
// case; an "asset://localhost/" address, which has no key of its own, matches as the file that
// the bundle's export reads for it) and that is old enough. Stops at the first failure; files
// already deleted stay deleted. Nothing is touched, and images/ is not even created, when no
// reference yields a key or a name.
std::expected<void, std::string> cleanup_unreferenced_images(const AppPaths& paths,
                                                             sqlite::Connection& connection,
                                                             const Clock& now = file_system_now);
// Its two steps, which a change of references runs around its commit. The first finds the files
// that the pass removes when they are old enough, and removes nothing (it creates images/ when
// missing); the second removes those of `files` (all in one folder) that are still regular files,
// unmodified for kMinUnreferencedImageAge by the folder's clock, read once when there is a file to
// judge. Without a clock nothing is removed, and the first such pass of the process logs a warning
// that says why.
std::expected<std::vector<std::filesystem::path>, std::string> find_unreferenced_images(
    const AppPaths& paths, const StoredImageRefs& stored);
std::expected<void, std::string> remove_old_images(const std::vector<std::filesystem::path>& files,
                                                   const Clock& now = file_system_now);

// The last component of a path, valid UTF-8, with ASCII letters lower-cased.
std::optional<std::string> file_name_key(const std::filesystem::path& path);

// A file name whose stem (the name without its last extension) is 32 hexadecimal digits.
bool is_managed_image_name(const std::filesystem::path& file_name);

// Whether a stored reference names `file`, matched as the clean-up keeps a file: by comparison
// key or by the key of its canonical path, as written or as the reference resolves on disk, or by
// its file name ignoring ASCII case (an asset address as the file it names).
bool is_image_file_referenced(const StoredImageRefs& stored, const std::filesystem::path& file);

// Whether a stored reference names `folder` or a path below it, by comparison key or by the key
// of its canonical path, as written or as the reference resolves on disk (an asset address as the
// file it names). File names alone do not count here: the same content name recurs in folders
// that have nothing to do with each other.
bool names_path_within(const StoredImageRefs& stored, const std::filesystem::path& folder);

}  // namespace velmora::project_state
