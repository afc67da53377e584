#include "commands/http/http_records.hpp"

#include "util/record.hpp"

namespace velmora::http_bridge {
namespace {

template <class T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// The page's reader names a null value "unit value" in its messages ("invalid type: unit value,
// expected a string"); the shared record helpers say "null".
std::string with_unit_value_wording(std::string message) {
  constexpr std::string_view kNull = "invalid type: null,";
  if (message.starts_with(kNull)) message.replace(0, kNull.size(), "invalid type: unit value,");
  return message;
}

// The array form of a record may not hold more values than the record has members.
std::optional<std::string> too_many_elements(const Json& value, std::size_t members) {
  if (!value.is_array() || value.size() <= members) return std::nullopt;
  return record::invalid_length(value.size(), "fewer elements in array");
}

}  // namespace

std::expected<MultipartFieldDto, std::string> MultipartFieldDto::read(const Json& value) {
  if (auto error = too_many_elements(value, 2)) return std::unexpected(*error);
  MultipartFieldDto out;
  record::RecordReader r(value, "MultipartFieldDto", 2);
  r.required("name", out.name).required("value", out.value);
  return r.finish(std::move(out));
}

std::expected<MultipartFileDto, std::string> MultipartFileDto::read(const Json& value) {
  if (auto error = too_many_elements(value, 5)) return std::unexpected(*error);
  MultipartFileDto out;
  record::RecordReader r(value, "MultipartFileDto", 5);
  r.required("name", out.name)
      .optional("fileName", out.fileName)
      .optional("mimeType", out.mimeType)
      .optional("dataUrl", out.dataUrl)
      .optional("base64", out.base64);
  return r.finish(std::move(out));
}

std::expected<MultipartBodyDto, std::string> MultipartBodyDto::read(const Json& value) {
  if (auto error = too_many_elements(value, 2)) return std::unexpected(*error);
  MultipartBodyDto out;
  record::RecordReader r(value, "MultipartBodyDto", 2);
  r.optional("fields", out.fields).optional("files", out.files);
  return r.finish(std::move(out));
}

std::expected<HttpRequestDto, std::string> HttpRequestDto::read(const Json& value) {
  if (auto error = too_many_elements(value, 9)) return std::unexpected(*error);
  HttpRequestDto out;
  record::RecordReader r(value, "HttpRequestDto", 9);
  r.required("url", out.url)
      .required("method", out.method)
      .optional("headers", out.headers)
      .optional("bodyMode", out.bodyMode)
      .optional("body", out.body)
      .optional("multipart", out.multipart)
      .optional("timeoutMs", out.timeoutMs)
      .optional("networkRoute", out.networkRoute)
      .optional("customProxyUrl", out.customProxyUrl);
  auto done = r.finish();
  if (!done) return std::unexpected(with_unit_value_wording(done.error()));
  if (out.body) out.body = sort_keys(*out.body);
  return out;
}

Json HttpResponseDto::to_json() const {
  Json out = Json::object();
  out["status"] = status;
  out["text"] = text;
  return out;
}

Json HttpStreamResponseDto::to_json() const {
  Json out = Json::object();
  out["status"] = status;
  out["text"] = text;
  out["byteLength"] = byteLength;
  out["chunkCount"] = chunkCount;
  return out;
}

Json HttpStreamEvent::to_json() const {
  Json out = Json::object();
  out["streamId"] = streamId;
  out["kind"] = kind;
  out["status"] = optional_json(status);
  out["chunk"] = optional_json(chunk);
  out["error"] = optional_json(error);
  return out;
}

}  // namespace velmora::http_bridge
