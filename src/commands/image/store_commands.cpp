// The commands that put media into the store.
#include <chrono>

#include "base/log.hpp"
#include "commands/image/image_commands.hpp"
#include "commands/image/media/image_log.hpp"
#include "commands/image/media/media_store.hpp"
#include "commands/image/media/media_types.hpp"
#include "commands/image/media/node_image.hpp"

namespace velmora::media {

// The extension is the caller's word: the bytes are not decoded here, and a missing extension
// counts as png. Empty input is refused before anything is stored.
CommandResult persist_image_binary(std::vector<std::uint8_t> bytes,
                                   std::optional<std::string> extension, AppHandle& app) {
  const auto start = std::chrono::steady_clock::now();
  if (bytes.empty()) return fail("Image bytes are empty");
  std::string ext = extension ? normalize_image_extension(*extension) : "png";
  // The view borrows from `bytes`, which as a by-value parameter lives until the function returns.
  std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto path = persist_generated_image(app, view, ext);
  if (!path) return fail(path.error());
  // Logs what stored_image_extension makes of `ext`, which need not be the same text as `ext`
  // itself.
  log::info(kImageLogTarget, "persist_image_binary done: bytes={}, ext={}, elapsed={}ms",
            bytes.size(), stored_image_extension(ext), elapsed_ms(start));
  return Json(*path);
}

// Answers with the record from prepare_image_source, not with a bare path as persist_image_binary
// does. An absent preview dimension is passed on to preview_limit, which settles the limit used.
CommandResult prepare_node_image_binary(std::vector<std::uint8_t> bytes,
                                        std::optional<std::string> extension,
                                        std::optional<std::uint32_t> max_preview_dimension,
                                        AppHandle& app) {
  const auto start = std::chrono::steady_clock::now();
  if (bytes.empty()) return fail("Image bytes are empty");
  const std::uint32_t limit = preview_limit(max_preview_dimension);
  // Passed along as a hint beside the bytes; the log line below reports this hint, not a format
  // found in the data.
  const std::string hint = extension ? normalize_image_extension(*extension) : "png";
  std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto result = prepare_image_source(app, view, hint, limit, "binary");
  if (!result) return fail(result.error());
  log::info(kImageLogTarget, "prepare_node_image_binary resolved: bytes={}, ext={}, total={}ms",
            bytes.size(), hint, elapsed_ms(start));
  return to_json(*result);
}

}  // namespace velmora::media
