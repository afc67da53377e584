#pragma once
// The error value of every image-service client, with the display text that is shown and stored.
#include <expected>
#include <string>
#include <string_view>

namespace velmora::http {
struct Error;
}

namespace velmora::providers {

// The display texts are listed in this order in error.cpp.
enum class AiErrorKind {
  Provider,
  Network,
  ImageProcessing,
  Json,
  Io,
  InvalidRequest,
  ModelNotSupported,
  TaskNotFound,
  TaskFailed,
};

struct AiError {
  AiErrorKind kind = AiErrorKind::Provider;
  std::string detail;

  // "Provider error: {}", "Network error: {}", ..., "Task failed: {}".
  std::string display_text() const;

  static AiError provider(std::string text) { return {AiErrorKind::Provider, std::move(text)}; }
  static AiError network(std::string text) { return {AiErrorKind::Network, std::move(text)}; }
  static AiError network(const http::Error& error);
  static AiError invalid_request(std::string text) {
    return {AiErrorKind::InvalidRequest, std::move(text)};
  }
  static AiError model_not_supported(std::string model) {
    return {AiErrorKind::ModelNotSupported, std::move(model)};
  }
  static AiError task_failed(std::string message) {
    return {AiErrorKind::TaskFailed, std::move(message)};
  }
  static AiError api_key_not_set() { return invalid_request("API key not set"); }

  bool operator==(const AiError&) const = default;
};

template <class T>
using AiResult = std::expected<T, AiError>;

}  // namespace velmora::providers
