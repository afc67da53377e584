#pragma once
// The model adapters of the ppio client: each adapter knows the ids it answers to and builds the
// endpoint and JSON body of its model; the client adds the key, sends and reads the reply.
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "providers/generate_request.hpp"
#include "providers/provider_error.hpp"
#include "util/json.hpp"

namespace velmora::providers::ppio {

struct PpioRequest {
  std::string endpoint;  // the whole URL
  std::string summary;   // one line for the log, without the key
  Json body;
};

class PpioModel {
 public:
  virtual ~PpioModel() = default;

  virtual std::span<const std::string_view> aliases() const = 0;
  // The id listed when no alias holds a "/".
  virtual std::string_view main_id() const = 0;
  virtual AiResult<PpioRequest> build_request(const GenerateRequestDto& request,
                                              std::string_view base_url) const = 0;

  // The first alias that holds a "/", else the main id.
  std::string canonical_id() const;
  // Exact, case-sensitive comparison with the aliases.
  bool supports(std::string_view model) const;
};

using PpioModelFactory = std::unique_ptr<PpioModel> (*)();

// Every adapter the client is built with, in the order it asks them.
std::span<const PpioModelFactory> registered_ppio_models();

std::unique_ptr<PpioModel> new_gemini_flash_model();
AiResult<PpioRequest> gemini_build_request(const GenerateRequestDto& request,
                                           std::string_view base_url);

// A reference image as Base64 text: a base64 data URL's payload as written, or a local file's
// bytes encoded; nothing for anything else (web URLs included) or an unreadable file.
std::optional<std::string> read_ppio_reference_image(std::string_view reference);

// At most the first 100 characters of a text.
std::string_view truncate_for_log(std::string_view text);

}  // namespace velmora::providers::ppio
