/*
 * Holds what the ppio adapters share: matching and listing ids from their aliases, the table of
 * adapter constructors, and helpers for reading references and shortening log text.
 */
#include "providers/ppio/ppio_model.hpp"

#include <algorithm>

#include "providers/reference_image.hpp"
#include "util/base64.hpp"
#include "util/utf8.hpp"

namespace velmora::providers::ppio {

std::string PpioModel::canonical_id() const {
  for (std::string_view alias : aliases())
    if (alias.find('/') != std::string_view::npos) return std::string(alias);
  return std::string(main_id());
}

bool PpioModel::supports(std::string_view model) const {
  auto list = aliases();
  return std::find(list.begin(), list.end(), model) != list.end();
}

std::span<const PpioModelFactory> registered_ppio_models() {
  // A new model joins the client by adding its adapter's constructor here.
  static constexpr PpioModelFactory kModels[] = {
      &new_gemini_flash_model,
  };
  // The returned span points into a static array, so it stays valid for the whole run.
  return kModels;
}

std::optional<std::string> read_ppio_reference_image(std::string_view reference) {
  std::string_view text = utf8::trim_white_space(reference);
  if (text.empty()) return std::nullopt;
  // The payload is passed on without being decoded, so damaged Base64 is not noticed here.
  if (auto payload = data_url_base64_payload(text)) return std::string(*payload);
  auto bytes = read_reference_file(local_reference_path(text));
  if (!bytes) return std::nullopt;
  return base64::encode(*bytes);
}

std::string_view truncate_for_log(std::string_view text) {
  // Cutting by code points keeps a multi-byte character from being split.
  return utf8::take_code_points(text, 100);
}

}  // namespace velmora::providers::ppio
