#include "commands/http_bridge/request_building.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "commands/http_bridge/limits.hpp"
#include "util/ascii_case.hpp"
#include "util/base64.hpp"
#include "util/media_type.hpp"
#include "util/percent.hpp"
#include "util/url_readers.hpp"
#include "util/utf8.hpp"

namespace velmora::http_bridge {
namespace {

constexpr std::array<std::string_view, 7> kFormSpellings = {"form",
                                                            "urlencoded",
                                                            "url-encoded",
                                                            "form-urlencoded",
                                                            "form-url-encoded",
                                                            "x-www-form-urlencoded",
                                                            "application/x-www-form-urlencoded"};

bool is_blank(std::string_view text) {
  return utf8::trim_white_space(text).empty();
}

// The bytes of one file part: from its data URL when that is not blank, else from its Base64.
struct FileContent {
  std::string bytes;
  std::optional<std::string> data_url_type;
};

std::string_view data_url_refusal(DataUrlFault fault) {
  switch (fault) {
    case DataUrlFault::NotDataUrl:
      return "multipart file dataUrl must start with data:";
    case DataUrlFault::NoComma:
      return "multipart file dataUrl is missing comma separator";
    case DataUrlFault::NotBase64:
      break;
  }
  return "multipart file dataUrl must be base64 encoded";
}

std::expected<FileContent, std::string> file_content(const MultipartFileDto& file) {
  FileContent content;
  if (file.dataUrl && !is_blank(*file.dataUrl)) {
    constexpr DataUrlRule kRule{.prefix = DataUrlRule::Prefix::First,
                                .marker = DataUrlRule::Marker::Segment};
    auto url = read_data_url(utf8::trim_white_space(*file.dataUrl), kRule);
    if (!url) return std::unexpected(std::string(data_url_refusal(url.error())));
    if (!url->mime.empty()) content.data_url_type = std::string(url->mime);
    auto bytes = base64::decode_explained(utf8::trim_white_space(url->payload));
    if (!bytes)
      return std::unexpected("multipart file dataUrl base64 decode failed: " + bytes.error());
    content.bytes = std::move(*bytes);
    return content;
  }
  if (file.base64 && !is_blank(*file.base64)) {
    auto bytes = base64::decode_explained(utf8::trim_white_space(*file.base64));
    if (!bytes) return std::unexpected("multipart file base64 decode failed: " + bytes.error());
    content.bytes = std::move(*bytes);
    return content;
  }
  return std::unexpected(std::string("multipart file must include dataUrl or base64"));
}

}  // namespace

std::expected<BodyMode, std::string> resolve_body_mode(
    const std::optional<std::string>& body_mode) {
  if (!body_mode) return BodyMode::Json;
  std::string mode = ascii_lower(utf8::trim_white_space(*body_mode));
  if (mode == "json") return BodyMode::Json;
  for (auto spelling : kFormSpellings)
    if (mode == spelling) return BodyMode::FormUrlencoded;
  if (mode == "multipart" || mode == "multipart/form-data") return BodyMode::Multipart;
  if (contains_any(mode,
                   {"x-www-form-urlencoded", "form-urlencoded", "form-url-encoded", "urlencoded"}))
    return BodyMode::FormUrlencoded;
  return std::unexpected(fmt::format("Unsupported HTTP bodyMode: {}", mode));
}

std::string json_scalar_to_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return std::string();
  return dump_json(value);
}

std::expected<std::string, std::string> build_form_urlencoded_body(const Json& body) {
  if (!body.is_object())
    return std::unexpected(std::string("form-urlencoded bodyMode requires JSON object payload"));
  // The members as received, in byte order of their names.
  Json sorted = sort_keys(body);
  std::string out;
  auto add_pair = [&](std::string_view name, const Json& value) {
    if (!out.empty()) out += '&';
    out += percent_encode_component(name);
    out += '=';
    out += percent_encode_component(json_scalar_to_text(value));
  };
  for (auto it = sorted.begin(); it != sorted.end(); ++it) {
    std::string_view name = utf8::trim_white_space(it.key());
    const Json& value = it.value();
    if (name.empty() || value.is_null()) continue;
    if (value.is_array()) {
      for (const auto& element : value)
        if (!element.is_null()) add_pair(name, element);
    } else {
      add_pair(name, value);
    }
  }
  return out;
}

std::expected<http::MultipartBody, std::string> build_multipart_form(
    const MultipartBodyDto& multipart) {
  std::vector<http::MultipartPart> parts;
  if (multipart.fields) {
    for (const auto& field : *multipart.fields) {
      std::string_view name = utf8::trim_white_space(field.name);
      if (name.empty()) continue;
      parts.push_back({std::string(name), std::nullopt, std::nullopt, field.value});
    }
  }
  if (multipart.files) {
    std::size_t number = 0;
    for (const auto& file : *multipart.files) {
      ++number;  // a skipped entry keeps its number
      std::string_view name = utf8::trim_white_space(file.name);
      if (name.empty()) continue;
      auto content = file_content(file);
      if (!content) return std::unexpected(content.error());

      std::optional<std::string> type = file.mimeType ? file.mimeType : content->data_url_type;
      std::optional<std::string> content_type;
      if (type && !is_blank(*type)) {
        auto parsed = parse_media_type(utf8::trim_white_space(*type));
        if (!parsed) return std::unexpected("invalid multipart file mime type: " + parsed.error());
        content_type = parsed->to_string();
      }
      std::string file_name = file.fileName && !is_blank(*file.fileName)
                                  ? *file.fileName
                                  : fmt::format("upload-{}.png", number);
      parts.push_back({std::string(name), std::move(file_name), std::move(content_type),
                       std::move(content->bytes)});
    }
  }
  return http::encode_multipart(parts);
}

std::expected<http::Request, std::string> build_custom_http_request(HttpRequestDto request) {
  std::string method = utf8::to_upper(utf8::trim_white_space(request.method));
  auto mode = resolve_body_mode(request.bodyMode);
  if (!mode) return std::unexpected(mode.error());
  if (method != "GET" && method != "POST")
    return std::unexpected(fmt::format("Unsupported HTTP method: {}", method));

  http::Request out;
  out.method = method;
  out.url = std::move(request.url);
  out.timeout = request.timeoutMs ? std::chrono::milliseconds(static_cast<std::int64_t>(
                                        std::min(*request.timeoutMs, kMaxTimeoutMs)))
                                  : kDefaultRequestTimeout;

  const bool body_sets_type = *mode != BodyMode::Json;
  bool has_content_type = false;
  if (request.headers) {
    for (auto& [name, value] : *request.headers) {
      if (is_blank(name)) continue;
      if (body_sets_type &&
          (ascii_iequals(name, "content-type") || ascii_iequals(name, "content-length")))
        continue;
      if (ascii_iequals(name, "content-type")) has_content_type = true;
      out.headers.push_back({name, value});
    }
  }

  if (method == "GET") return out;  // no body whatever the mode; body and multipart unexamined
  switch (*mode) {
    case BodyMode::Json:
      if (request.body) {
        out.body = dump_json(*request.body);
        if (!has_content_type) out.headers.push_back({"Content-Type", "application/json"});
      }
      break;
    case BodyMode::FormUrlencoded: {
      if (request.body) {
        auto form = build_form_urlencoded_body(*request.body);
        if (!form) return std::unexpected(form.error());
        out.body = std::move(*form);
      }
      out.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
      break;
    }
    case BodyMode::Multipart: {
      if (!request.multipart)
        return std::unexpected(std::string("multipart bodyMode requires multipart payload"));
      auto form = build_multipart_form(*request.multipart);
      if (!form) return std::unexpected(form.error());
      out.body = std::move(form->body);
      out.headers.push_back({"Content-Type", std::move(form->content_type)});
      break;
    }
  }
  return out;
}

}  // namespace velmora::http_bridge
