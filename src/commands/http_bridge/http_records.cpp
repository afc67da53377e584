#include "commands/http_bridge/http_records.hpp"

#include "util/record_table.hpp"

namespace velmora::http_bridge {
namespace {

// The page's reader names a null value "unit value" in its messages ("invalid type: unit value,
// expected a string"); the shared record helpers say "null".
std::string with_unit_value_wording(std::string message) {
  constexpr std::string_view kNull = "invalid type: null,";
  if (message.starts_with(kNull)) message.replace(0, kNull.size(), "invalid type: unit value,");
  return message;
}

// The array form of these records may not hold more values than the record has members.
constexpr record::Rules kRules{.longer_array = record::LongerArray::RefusedAsTooMany};

using Field = MultipartFieldDto;
constexpr record::Table kField{
    "MultipartFieldDto",
    kRules,
    record::required("name", &Field::name),
    record::required("value", &Field::value),
};

using File = MultipartFileDto;
constexpr record::Table kFile{
    "MultipartFileDto",
    kRules,
    record::required("name", &File::name),
    record::optional("fileName", &File::fileName),
    record::optional("mimeType", &File::mimeType),
    record::optional("dataUrl", &File::dataUrl),
    record::optional("base64", &File::base64),
};

using Body = MultipartBodyDto;
constexpr record::Table kBody{
    "MultipartBodyDto",
    kRules,
    record::optional("fields", &Body::fields),
    record::optional("files", &Body::files),
};

using Request = HttpRequestDto;
constexpr record::Table kRequest{
    "HttpRequestDto",
    kRules,
    record::required("url", &Request::url),
    record::required("method", &Request::method),
    record::optional("headers", &Request::headers),
    record::optional("bodyMode", &Request::bodyMode),
    record::optional("body", &Request::body),
    record::optional("multipart", &Request::multipart),
    record::optional("timeoutMs", &Request::timeoutMs),
    record::optional("networkRoute", &Request::networkRoute),
    record::optional("customProxyUrl", &Request::customProxyUrl),
};

}  // namespace

std::expected<MultipartFieldDto, std::string> MultipartFieldDto::read(const Json& value) {
  return kField.read(value);
}

std::expected<MultipartFileDto, std::string> MultipartFileDto::read(const Json& value) {
  return kFile.read(value);
}

std::expected<MultipartBodyDto, std::string> MultipartBodyDto::read(const Json& value) {
  return kBody.read(value);
}

std::expected<HttpRequestDto, std::string> HttpRequestDto::read(const Json& value) {
  auto out = kRequest.read(value);
  if (!out) return std::unexpected(with_unit_value_wording(out.error()));
  if (out->body) out->body = sort_keys(*out->body);
  return out;
}

Json HttpResponseDto::to_json() && {
  Json out = Json::object();
  out["status"] = status;
  out["text"] = std::move(text);
  return out;
}

Json HttpStreamResponseDto::to_json() && {
  Json out = Json::object();
  out["status"] = status;
  out["text"] = "";
  out["byteLength"] = byteLength;
  out["chunkCount"] = chunkCount;
  // The text goes in last: an object's members are a vector, which copies them as it grows.
  out["text"] = std::move(text);
  return out;
}

Json HttpStreamEvent::to_json() const {
  Json out = Json::object();
  out["streamId"] = streamId;
  out["kind"] = kind;
  out["status"] = record::optional_json(status);
  out["chunk"] = record::optional_json(chunk);
  out["error"] = record::optional_json(error);
  return out;
}

}  // namespace velmora::http_bridge
