/*
 * Turns an AI error into one line of display text, a fixed label for its kind followed by the
 * detail, and wraps HTTP errors as network errors.
 */
#include "ai/error.hpp"

#include <fmt/format.h>

#include "util/http.hpp"

namespace velmora::ai {

std::string AiError::display_text() const {
  std::string_view head;
  // There is no default case, so a kind without its own label would leave head empty.
  switch (kind) {
    case AiErrorKind::Provider: head = "Provider error"; break;
    case AiErrorKind::Network: head = "Network error"; break;
    case AiErrorKind::ImageProcessing: head = "Image processing error"; break;
    case AiErrorKind::Json: head = "JSON error"; break;
    case AiErrorKind::Io: head = "IO error"; break;
    case AiErrorKind::InvalidRequest: head = "Invalid request"; break;
    case AiErrorKind::ModelNotSupported: head = "Model not supported"; break;
    case AiErrorKind::TaskNotFound: head = "Task not found"; break;
    case AiErrorKind::TaskFailed: head = "Task failed"; break;
  }
  return fmt::format("{}: {}", head, detail);
}

// Keeps only the HTTP error's message.
AiError AiError::network(const http::Error& error) { return network(error.message); }

}  // namespace velmora::ai
