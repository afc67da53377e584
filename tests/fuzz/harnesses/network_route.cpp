// The network route of a request as the interface sends it, read as the HTTP bridge and the
// generation jobs read it (network::parse_route) and as a media download reads it
// (parse_media_network_route): the input is the text.
//
// A text is a route exactly when, but for white space (Unicode White_Space) at its ends, it is
// that route's name, or nothing for "system". Any other text is refused with itself trimmed: a
// part of the text, with no white space at either end, which is refused again as itself; a media
// download refuses it as "Unsupported media network route: <trimmed>". And every route's name,
// as the jobs store it, reads back as that route with any white space around it: the input's
// first byte names the route, and each further byte one white space character, the first half
// put before the name and the second half after it.
#include <cstdint>
#include <string>
#include <string_view>

#include "commands/image/media/download_route.hpp"
#include "network/route.hpp"
#include "support/fuzz_support.hpp"
#include "util/utf8.hpp"

namespace {

using namespace velmora;

constexpr network::Route kRoutes[] = {network::Route::System, network::Route::Direct,
                                      network::Route::CustomProxy};

// Every character with the Unicode White_Space property, in UTF-8.
constexpr std::string_view kWhiteSpace[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",
    " ",            "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80",
    "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

// The text decoded from its start holds nothing but white space, in whole characters.
bool all_white(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();)
    if (!utf8::is_white_space(utf8::next_code_point(text, pos))) return false;
  return true;
}

// The last character of a text decoded from its start.
char32_t last_character(std::string_view text) {
  char32_t last = 0;
  for (std::size_t pos = 0; pos < text.size();) last = utf8::next_code_point(text, pos);
  return last;
}

void check_text(std::string_view text) {
  const auto route = network::parse_route(text);
  const auto media_route = media::parse_media_network_route(text);
  fuzz::check(media_route.has_value() == route.has_value(),
              "a media download reads a route otherwise", text);
  if (route) {
    fuzz::check(*media_route == *route, "a media download reads another route", text);
    // The name stands between white space; "system" may also be nothing at all.
    const std::string_view name = network::route_name(*route);
    const auto at = text.find(name);
    const bool named = at != std::string_view::npos && all_white(text.substr(0, at)) &&
                       all_white(text.substr(at + name.size()));
    fuzz::check(named || (*route == network::Route::System && all_white(text)),
                "a text is read as a route it does not name", text);
    return;
  }
  const std::string_view trimmed = route.error();
  fuzz::check(!trimmed.empty() && trimmed.data() >= text.data() &&
                  trimmed.data() + trimmed.size() <= text.data() + text.size(),
              "a refusal does not name a part of the text", text);
  std::size_t first = 0;
  fuzz::check(!utf8::is_white_space(utf8::next_code_point(trimmed, first)) &&
                  !utf8::is_white_space(last_character(trimmed)),
              "a refused text is not trimmed", trimmed);
  fuzz::check(!network::route_named(trimmed), "a route's name is refused", trimmed);
  const auto again = network::parse_route(trimmed);
  fuzz::check(!again && again.error() == trimmed, "a trimmed refusal is trimmed again", trimmed);
  fuzz::check(media_route.error() == "Unsupported media network route: " + std::string(trimmed),
              "a media download words its refusal otherwise", media_route.error());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  check_text(input);

  fuzz::Cursor bytes(input);
  const network::Route route = kRoutes[bytes.byte() % std::size(kRoutes)];
  const std::string_view spaces = bytes.rest();
  std::string padded;
  for (std::size_t i = 0; i < spaces.size(); ++i) {
    if (i == spaces.size() / 2) padded += network::route_name(route);
    padded += kWhiteSpace[static_cast<std::uint8_t>(spaces[i]) % std::size(kWhiteSpace)];
  }
  if (spaces.empty()) padded = network::route_name(route);
  const auto read = network::parse_route(padded);
  fuzz::check(read && *read == route, "a route's name with white space around it is refused",
              padded);
  const auto media_read = media::parse_media_network_route(padded);
  fuzz::check(media_read && *media_read == route,
              "a media download refuses a route's name with white space around it", padded);
  return 0;
}
