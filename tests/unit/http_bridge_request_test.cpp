// The HTTP bridge's request record and request building, without the network: record shapes and
// their reader messages, body modes, methods, headers, the form and multipart bodies, time-outs
// and the log summary.
#include <gtest/gtest.h>

#include "commands/http_bridge/http_records.hpp"
#include "commands/http_bridge/request_building.hpp"
#include "commands/http_bridge/request_summary.hpp"
#include "commands/http_bridge/stream_text.hpp"
#include "support/harness.hpp"

namespace velmora {
namespace {

using http_bridge::build_custom_http_request;
using http_bridge::HttpRequestDto;

HttpRequestDto read_request(const Json& value) {
  auto request = HttpRequestDto::read(value);
  EXPECT_TRUE(request) << value << ": " << request.error();
  return request ? *request : HttpRequestDto{};
}

std::string read_error(const Json& value) {
  auto request = HttpRequestDto::read(value);
  EXPECT_FALSE(request) << value;
  return request ? std::string() : request.error();
}

Json with(Json extra) {
  Json request = {{"url", "http://127.0.0.1:9/x"}, {"method", "POST"}};
  for (auto it = extra.begin(); it != extra.end(); ++it) request[it.key()] = it.value();
  return request;
}

TEST(HttpBridgeRecords, ShapesThatRead) {
  auto minimal = read_request({{"url", "u"}, {"method", "GET"}});
  EXPECT_FALSE(minimal.headers || minimal.bodyMode || minimal.body || minimal.multipart ||
               minimal.timeoutMs || minimal.networkRoute || minimal.customProxyUrl);

  Json array = Json::array({"u", "GET"});
  for (int i = 0; i < 7; ++i) array.push_back(nullptr);
  auto from_array = read_request(array);
  EXPECT_EQ(from_array.url, "u");
  EXPECT_EQ(from_array.method, "GET");
  EXPECT_FALSE(from_array.body);

  EXPECT_FALSE(read_request(with({{"timeoutMs", nullptr}})).timeoutMs);
  EXPECT_FALSE(read_request(with({{"body", nullptr}})).body);
  EXPECT_EQ(read_request(with({{"body", false}})).body, Json(false));
  EXPECT_EQ(read_request(with({{"body", ""}})).body, Json(""));
  EXPECT_TRUE(read_request(with({{"headers", Json::object()}})).headers->empty());
  auto empty_multipart = read_request(with({{"multipart", Json::object()}})).multipart;
  ASSERT_TRUE(empty_multipart);
  EXPECT_FALSE(empty_multipart->fields || empty_multipart->files);
  auto file_only_name =
      read_request(with({{"multipart", {{"files", Json::array({{{"name", "f"}}})}}}}));
  EXPECT_EQ(file_only_name.multipart->files->at(0).name, "f");

  // Members of every object in the body are kept in byte order of their names.
  auto sorted = read_request(with({{"body", Json::parse(R"({"b":1,"a":{"z":1,"é":2,"c":3}})")}}));
  EXPECT_EQ(dump_json(*sorted.body), R"({"a":{"c":3,"z":1,"é":2},"b":1})");
}

TEST(HttpBridgeRecords, ShapesThatAreRefused) {
  Json nine_plus_one = Json::array({"u", "GET"});
  for (int i = 0; i < 8; ++i) nine_plus_one.push_back(nullptr);
  struct Case {
    Json value;
    std::string message;
  };
  const Case cases[] = {
      {{{"url", "u"}}, "missing field `method`"},
      {{{"Url", "u"}, {"method", "GET"}}, "missing field `url`"},
      {{{"url", nullptr}, {"method", "GET"}}, "invalid type: unit value, expected a string"},
      {{{"url", 5}, {"method", "GET"}}, "invalid type: integer `5`, expected a string"},
      {with({{"timeoutMs", -1}}), "invalid value: integer `-1`, expected u64"},
      {with({{"timeoutMs", 1.5}}), "invalid type: floating point `1.5`, expected u64"},
      {with({{"headers", {{"a", 1}}}}), "invalid type: integer `1`, expected a string"},
      {with({{"headers", Json::array()}}), "invalid type: sequence, expected a map"},
      {with({{"multipart", "x"}}), "invalid type: string \"x\", expected struct MultipartBodyDto"},
      {with({{"multipart", {{"fields", Json::array({{{"name", "a"}}})}}}}),
       "missing field `value`"},
      {with({{"multipart", {{"fields", Json::array({nullptr})}}}}),
       "invalid type: unit value, expected struct MultipartFieldDto"},
      {with({{"multipart", {{"files", true}}}}),
       "invalid type: boolean `true`, expected a sequence"},
      {with({{"multipart", {{"files", Json::array({Json::array({"n"})})}}}}),
       "invalid length 1, expected struct MultipartFileDto with 5 elements"},
      {Json::array({"u", "GET"}),
       "invalid length 2, expected struct HttpRequestDto with 9 elements"},
      {nine_plus_one, "invalid length 10, expected fewer elements in array"},
      {"text", "invalid type: string \"text\", expected struct HttpRequestDto"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.value), c.message) << c.value;
}

TEST(HttpBridgeRecords, CommandsReportTheReaderMessageAsAnArgumentError) {
  auto app = test::TestApp::create();
  auto reply = app->call("custom_http_request", {{"request", {{"url", "http://127.0.0.1:9/"}}}});
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(reply.value,
            "invalid args `request` for command `custom_http_request`: missing field `method`");
  reply = app->call("custom_http_stream_request",
                    {{"request", Json::array({"u", "GET"})}, {"streamId", "s"}});
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(reply.value,
            "invalid args `request` for command `custom_http_stream_request`: invalid length 2, "
            "expected struct HttpRequestDto with 9 elements");
}

TEST(HttpBridgeRecords, RepliesAndEventsWriteEveryMember) {
  EXPECT_EQ(
      dump_json(
          http_bridge::HttpStreamEvent{"s", "error", std::nullopt, std::nullopt, "x"}.to_json()),
      R"({"streamId":"s","kind":"error","status":null,"chunk":null,"error":"x"})");
  EXPECT_EQ(dump_json(http_bridge::HttpStreamResponseDto{200, "t", 1, 2}.to_json()),
            R"({"status":200,"text":"t","byteLength":1,"chunkCount":2})");
}

std::string build_error(Json value) {
  auto built = build_custom_http_request(read_request(value));
  EXPECT_FALSE(built) << value;
  return built ? std::string() : built.error();
}

http::Request built(Json value) {
  auto request = build_custom_http_request(read_request(value));
  EXPECT_TRUE(request) << value << ": " << request.error();
  return request ? *request : http::Request{};
}

std::optional<std::string> header(const http::Request& request, std::string_view name) {
  for (const auto& h : request.headers)
    if (h.name == name) return h.value;
  return std::nullopt;
}

TEST(HttpBuild, BodyModesAndMethods) {
  struct Case {
    Json mode;  // null: absent
    std::string method;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {nullptr, " post ", ""},
      {"JSON", "POST", ""},
      {"Form", "POST", ""},
      {" Multipart/Form-Data ", "GET", ""},
      {"application/x-www-form-urlencoded; charset=utf-8", "POST", ""},
      {"application/json", "POST", "Unsupported HTTP bodyMode: application/json"},
      {"multipart/form-data; boundary=x", "POST",
       "Unsupported HTTP bodyMode: multipart/form-data; boundary=x"},
      {"", "POST", "Unsupported HTTP bodyMode: "},
      {" XML ", "PUT", "Unsupported HTTP bodyMode: xml"},
      {"json", "put", "Unsupported HTTP method: PUT"},
      {"json", "straße", "Unsupported HTTP method: STRASSE"},
  };
  for (const auto& c : cases) {
    Json request = with({{"method", c.method}});
    if (!c.mode.is_null()) request["bodyMode"] = c.mode;
    if (c.error.empty())
      EXPECT_TRUE(build_custom_http_request(read_request(request))) << request;
    else
      EXPECT_EQ(build_error(request), c.error);
  }
  EXPECT_EQ(built(with({{"method", " post "}})).method, "POST");
}

TEST(HttpBuild, HeadersTimeoutAndBodiesByMode) {
  // GET sends no body in any mode and never looks at body or multipart; the body's headers go.
  auto get = built(with({{"method", "get"},
                         {"bodyMode", "multipart"},
                         {"headers", {{"Content-Type", "x/y"}, {" ", "blank"}, {"X-A", " v "}}}}));
  EXPECT_EQ(get.method, "GET");
  EXPECT_TRUE(get.body.empty());
  EXPECT_FALSE(header(get, "Content-Type"));
  EXPECT_EQ(header(get, "X-A"), " v ");
  EXPECT_EQ(get.headers.size(), 1u);
  EXPECT_EQ(get.timeout, std::chrono::milliseconds(180'000));
  EXPECT_EQ(built(with({{"timeoutMs", 0}})).timeout, std::chrono::milliseconds(0));

  auto no_body = built(with({}));
  EXPECT_TRUE(no_body.body.empty());
  EXPECT_FALSE(header(no_body, "Content-Type"));

  auto json = built(
      with({{"body", {{"b", 1}, {"a", "x"}}}, {"headers", {{"content-type", "text/plain"}}}}));
  EXPECT_EQ(json.body, R"({"a":"x","b":1})");
  EXPECT_EQ(header(json, "content-type"), "text/plain");
  EXPECT_FALSE(header(json, "Content-Type"));
  EXPECT_EQ(header(built(with({{"body", 1}})), "Content-Type"), "application/json");

  auto empty_form = built(with({{"bodyMode", "form"}, {"headers", {{"CONTENT-LENGTH", "9"}}}}));
  EXPECT_EQ(empty_form.body, "");
  EXPECT_EQ(empty_form.headers.size(), 1u);
  EXPECT_EQ(header(empty_form, "Content-Type"), "application/x-www-form-urlencoded");

  EXPECT_EQ(build_error(with({{"bodyMode", "multipart"}})),
            "multipart bodyMode requires multipart payload");
  EXPECT_EQ(build_error(with({{"bodyMode", "form"}, {"body", Json::array({1})}})),
            "form-urlencoded bodyMode requires JSON object payload");
}

TEST(HttpBuild, FormBodyEncodesNamesAndValues) {
  Json body = Json::parse(R"({"b":1,"a":[1,null,"x y"],"c":null," ":5,"d":{"e":true}})");
  EXPECT_EQ(http_bridge::build_form_urlencoded_body(body),
            "a=1&a=x%20y&b=1&d=%7B%22e%22%3Atrue%7D");
  Json more = Json::parse(R"({" n ":"~é+","f":1.5,"g":[[1,2]],"h":false})");
  EXPECT_EQ(http_bridge::build_form_urlencoded_body(more),
            "n=~%C3%A9%2B&f=1.5&g=%5B1%2C2%5D&h=false");
  EXPECT_EQ(http_bridge::build_form_urlencoded_body(Json::parse(R"({"a":null})")), "");
}

TEST(HttpBuild, MultipartFileErrors) {
  struct Case {
    Json file;
    std::string error;
  };
  const Case cases[] = {
      {{{"name", "f"}}, "multipart file must include dataUrl or base64"},
      {{{"name", "f"}, {"dataUrl", "DATA:image/png;base64,QQ=="}},
       "multipart file dataUrl must start with data:"},
      {{{"name", "f"}, {"dataUrl", "data:image/png;base64"}},
       "multipart file dataUrl is missing comma separator"},
      {{{"name", "f"}, {"dataUrl", "data:image/png; base64,QQ=="}},
       "multipart file dataUrl must be base64 encoded"},
      {{{"name", "f"}, {"dataUrl", "data:image/png;base64,QQ"}, {"base64", "QQ=="}},
       "multipart file dataUrl base64 decode failed: Invalid input length."},
      {{{"name", "f"}, {"base64", "QQ"}},
       "multipart file base64 decode failed: Invalid input length."},
      {{{"name", "f"}, {"base64", "QR=="}},
       "multipart file base64 decode failed: Invalid last symbol 82, offset 1."},
      {{{"name", "f"}, {"base64", "QQ=="}, {"mimeType", "image"}},
       "invalid multipart file mime type: missing a slash after the type at position 5"},
  };
  for (const auto& c : cases) {
    Json request =
        with({{"bodyMode", "multipart"}, {"multipart", {{"files", Json::array({c.file})}}}});
    EXPECT_EQ(build_error(request), c.error) << c.file;
  }
}

TEST(HttpBuild, MultipartPartsInOrder) {
  Json multipart = {{"fields", Json::array({{{"name", " a "}, {"value", " 1 "}},
                                            {{"name", " "}, {"value", "x"}}})},
                    {"files", Json::array({
                                  {{"name", ""}, {"base64", "QQ=="}},
                                  {{"name", "img"}, {"base64", "QQ=="}},
                                  {{"name", "typed"}, {"dataUrl", " data:Image/PNG;BASE64,QUI= "}},
                                  {{"name", "untyped"},
                                   {"dataUrl", "data:image/png;base64,QUI="},
                                   {"mimeType", " "},
                                   {"fileName", " me.bin "}},
                                  {{"name", "blank-url"}, {"dataUrl", " "}, {"base64", "QUJD"}},
                              })}};
  auto form = http_bridge::build_multipart_form(*http_bridge::MultipartBodyDto::read(multipart));
  ASSERT_TRUE(form) << form.error();
  std::string boundary = form->content_type.substr(form->content_type.find("boundary=") + 9);
  std::string d = "--" + boundary + "\r\n";
  std::string expected =
      d + "Content-Disposition: form-data; name=\"a\"\r\n\r\n 1 \r\n" + d +
      "Content-Disposition: form-data; name=\"img\"; filename=\"upload-2.png\"\r\n\r\nA\r\n" + d +
      "Content-Disposition: form-data; name=\"typed\"; filename=\"upload-3.png\"\r\n"
      "Content-Type: image/png\r\n\r\nAB\r\n" +
      d + "Content-Disposition: form-data; name=\"untyped\"; filename=\" me.bin \"\r\n\r\nAB\r\n" +
      d +
      "Content-Disposition: form-data; name=\"blank-url\"; filename=\"upload-5.png\"\r\n"
      "\r\nABC\r\n" +
      "--" + boundary + "--\r\n";
  EXPECT_EQ(form->body, expected);
}

TEST(HttpBridgeSummary, DescribesOnlyAddressAndBodyCounts) {
  auto summary = http_bridge::summarize_custom_http_request(
      read_request(with({{"url", "https://api.example.test:8443/v1/chat?key=secret"},
                         {"networkRoute", " direct "},
                         {"body",
                          {{"model", std::string(200, 'm')},
                           {"stream", true},
                           {"messages", Json::array({1, 2})},
                           {"tools", "no"}}}})));
  EXPECT_EQ(summary.method, "POST");
  EXPECT_EQ(summary.host, "api.example.test");
  EXPECT_EQ(summary.path, "/v1/chat");
  EXPECT_EQ(summary.model, std::string(160, 'm'));
  EXPECT_TRUE(summary.stream);
  EXPECT_EQ(summary.message_count, 2u);
  EXPECT_EQ(summary.tool_count, 0u);
  EXPECT_EQ(summary.network_route, "direct");

  auto bad = http_bridge::summarize_custom_http_request(
      read_request(with({{"url", "not a url"}, {"body", Json::array()}})));
  EXPECT_EQ(bad.host, "[invalid-host]");
  EXPECT_EQ(bad.path, "[invalid-path]");
  EXPECT_EQ(bad.model, "[unspecified]");
  EXPECT_EQ(bad.body_bytes, 2u);
  EXPECT_EQ(bad.network_route, "system");
}

// A take passes on everything but a character that the next piece may still finish: malformed
// bytes become U+FFFD at once, however many there are, so at most three bytes ever wait.
TEST(HttpStreamText, TakesWhatCanBePassedOn) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string buffer;
    bool flush;
    std::optional<std::string> taken;
    std::string left;
  };
  const Case cases[] = {
      {"", false, std::nullopt, ""},
      {"he", false, "he", ""},
      {"\xC3", false, std::nullopt, "\xC3"},
      {"ab\xC3", false, "ab", "\xC3"},
      {"\xC3\xA9\xE2", false, "\xC3\xA9", "\xE2"},  // a whole character before the unfinished one
      {"a\xF0\x9F\x98", false, "a", "\xF0\x9F\x98"},
      {"ab\xFF"
       "cd",
       false, "ab" + r + "cd", ""},
      {"\xFF\xFF\xFF\xE2\x82", false, r + r + r, "\xE2\x82"},
      {"\xE2\x82"
       "x",
       false, r + "x", ""},                    // a broken three-byte character is one U+FFFD
      {"\xED\xA0\x80", false, r + r + r, ""},  // no surrogates
      {"\xF4\x90", false, r + r, ""},          // nothing above U+10FFFF can follow
      {"\x80"
       "a\x80",
       false, r + "a" + r, ""},
      {"\xC3", true, r, ""},
      {"a\xFF"
       "b\xE2\x82",
       true, "a" + r + "b" + r, ""},
  };
  for (const auto& c : cases) {
    http_bridge::Utf8Carry carry;
    carry.append(c.buffer);
    EXPECT_EQ(carry.take(c.flush), c.taken) << c.buffer;
    EXPECT_EQ(carry.bytes(), c.left) << c.buffer;
  }
}

}  // namespace
}  // namespace velmora
