#pragma once
// The records of the HTTP bridge: the request that the page sends, with its multipart parts, the
// two replies and the payload of the "custom-http-stream" event.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace velmora::http_bridge {

struct MultipartFieldDto {
  std::string name;
  std::string value;
  static std::expected<MultipartFieldDto, std::string> read(const Json& value);
};

struct MultipartFileDto {
  std::string name;
  std::optional<std::string> fileName;
  std::optional<std::string> mimeType;
  std::optional<std::string> dataUrl;
  std::optional<std::string> base64;
  static std::expected<MultipartFileDto, std::string> read(const Json& value);
};

struct MultipartBodyDto {
  std::optional<std::vector<MultipartFieldDto>> fields;
  std::optional<std::vector<MultipartFileDto>> files;
  static std::expected<MultipartBodyDto, std::string> read(const Json& value);
};

struct HttpRequestDto {
  std::string url;
  std::string method;
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<std::string> bodyMode;
  // Any JSON value but null; the members of its objects sorted by name.
  std::optional<Json> body;
  std::optional<MultipartBodyDto> multipart;
  std::optional<std::uint64_t> timeoutMs;
  std::optional<std::string> networkRoute;
  std::optional<std::string> customProxyUrl;
  static std::expected<HttpRequestDto, std::string> read(const Json& value);
};

// A reply's text moves into its JSON value: it may be hundreds of MiB.
struct HttpResponseDto {
  std::uint16_t status = 0;
  std::string text;
  Json to_json() &&;
};

struct HttpStreamResponseDto {
  std::uint16_t status = 0;
  std::string text;
  std::uint64_t byteLength = 0;
  std::uint64_t chunkCount = 0;
  Json to_json() &&;
};

struct HttpStreamEvent {
  std::string streamId;
  std::string kind;  // "status", "chunk", "done" or "error"
  std::optional<std::uint16_t> status;
  std::optional<std::string> chunk;
  std::optional<std::string> error;
  Json to_json() const;
};

}  // namespace velmora::http_bridge
