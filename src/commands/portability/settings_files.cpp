#include "commands/portability/settings_files.hpp"

#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/app_handle.hpp"
#include "commands/portability/import_staging.hpp"
#include "util/atomic_file.hpp"
#include "util/named_file.hpp"
#include "util/path_limit.hpp"
#include "util/utf8.hpp"

namespace velmora {
namespace {
constexpr std::string_view kTooLarge = "size-limit:settings file is too large";
}  // namespace

CommandResult read_portability_text_file(const std::string& path) {
  // Opened without waiting (a FIFO), judged on the descriptor (a device, a folder) and read no
  // further than the limit, so that no file can hold the serial command thread.
  if (auto refused = path_text_refusal(path)) return fail("read-failed:" + *refused);
  auto file = NamedFile::open(path);
  if (!file) return fail("read-failed:" + file.error().message);
  if (file->size() > kMaxSettingsFileBytes) return fail(std::string(kTooLarge));
  auto text = file->read_all(kMaxSettingsFileBytes);
  if (!text) {
    // The file may have grown since its size was looked at.
    if (text.error().kind == NamedFileError::Kind::TooLarge) return fail(std::string(kTooLarge));
    return fail("read-failed:" + text.error().message);
  }
  if (!utf8::is_valid(*text)) return fail("read-failed:stream did not contain valid UTF-8");
  return Json(std::move(*text));
}

CommandResult write_portability_text_file(const std::string& path, const std::string& content,
                                          AppHandle& app) {
  if (content.size() > kMaxSettingsFileBytes) return fail(std::string(kTooLarge));
  if (auto refused = path_text_refusal(path)) return fail("write-failed:" + *refused);
  std::filesystem::path target(path);
  if (path.empty() || !target.has_relative_path())
    return fail("write-failed:destination has no parent directory");
  std::filesystem::path folder = target.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail("write-failed:" + ec.message());
  }
  // The partial file stands in the user's folder: it is recorded until it has been renamed, so
  // that a run killed meanwhile does not leave it there.
  const std::string partial =
      partial_sibling_path(target, PartialName::UuidOnly).filename().string();
  auto held = HeldFolder::open(folder.empty() ? std::filesystem::path(".") : folder);
  if (!held) {
    const auto where = target.parent_path() / partial;
    return fail("write-failed:failed to create " + where.string() + ": " +
                std::strerror(held.error()));
  }
  auto ledger = outside_partial_files(app.paths());
  if (!ledger) return fail("write-failed:" + ledger.error());
  auto recorded = ledger->record(*held, partial);
  if (!recorded) return fail("write-failed:" + recorded.error());
  auto written = write_file_atomically_through(target, *held, partial, content, 0644);
  if (!written) return fail("write-failed:" + written.error());
  return Json(nullptr);
}

}  // namespace velmora
