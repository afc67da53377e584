// The guarded download of remote media, as the media commands run it, against a loopback peer
// that answers the n-th connection with the n-th reply of the input (raw bytes; the replies come
// after the first line, each after "\n%%\n"). The first byte chooses the kind (bits 0-1), the
// network route (bits 2-3: none given, system, direct, or a custom proxy that is the peer), the
// configured service origin (bits 4-5: none, the peer, the peer as localhost, the peer under a
// name that resolves to loopback) and whether the caller sends a key header (bit 6). The first
// line is the address: a path on the peer when it starts with "/". In the address and the
// replies "$SELF", "$ALIAS" and "$NAMED" are those three origins of the peer, "$OTHER" a second
// loopback peer and "$PUBLIC" a public address (unreachable in the harness's own network).
// With bit 7 the input goes to the media checks alone instead: the content type (the first line
// after that byte) and the body (the rest) of a reply.
//
// Whatever the replies hold: a kept item passes the media checks within its kind's byte cap; a
// refusal has a message of one printable line; no local origin is reached but the configured one
// (never the second peer), the key goes to the header origin alone, and no more requests go out
// than the redirects, attempts and routes allow.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "commands/image/media/limits.hpp"
#include "commands/image/media/local_address.hpp"
#include "commands/image/media/media_types.hpp"
#include "commands/image/media/remote_download.hpp"
#include "support/fuzz_support.hpp"
#include "support/scripted_peer.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"

namespace {

using namespace velmora;
using namespace velmora::media;

constexpr std::string_view kKinds[] = {"image", "video", "audio", "image"};
constexpr std::string_view kRoutes[] = {"", "system", "direct", "custom-proxy"};
constexpr std::string_view kPublicAddress = "1.2.3.4";
constexpr std::string_view kNamedHost = "media.test";
constexpr std::string_view kKey = "fuzz-credential";

bool is_one_printable_line(std::string_view text) {
  if (!utf8::is_valid(text)) return false;
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}

void check_media_checks(std::string_view kind, fuzz::Cursor& input) {
  std::string content_type(input.until('\n'));
  std::string_view body = input.rest();
  auto refused = check_remote_media_content(kind, content_type, body);
  if (refused) {
    fuzz::check(refused->starts_with("Remote result did not return "), "a refusal of another form",
                *refused);
    fuzz::check(refused->ends_with(", bytes=" + std::to_string(body.size()) + ")"),
                "a refusal that does not count the body", *refused);
  }
  // An image may be a JSON reply that names the media; nothing else is kept from a text reply.
  if (kind != "image" && is_text_content_type(content_type))
    fuzz::check(refused.has_value(), "a text reply was kept as media", content_type);
  // The address checks on the same text.
  auto url = parse_remote_media_url(content_type);
  if (url) {
    fuzz::check((url->scheme == "http" || url->scheme == "https") && !url->host.empty(),
                "an address without HTTP or a host was taken", content_type);
    auto again = parse_remote_media_url(url->href());
    fuzz::check(again && again->href() == url->href(), "a taken address does not parse again");
  } else {
    fuzz::check(url.error() == "Remote media URL is malformed" ||
                    url.error() == "Remote media URL must use HTTP or HTTPS and include a host",
                "an address refused with another text", url.error());
  }
  std::string name = remote_media_display_name(content_type);
  fuzz::check((name == "remote-media" || name.find('/') != std::string::npos) &&
                  is_one_printable_line(name),
              "a display name of another form", name);
}

// An origin whose host the download must treat as local: the guard's own classes, and the name
// the harness resolves to loopback.
bool is_local_origin(const std::string& origin) {
  auto url = parse_url(origin);
  return url && (is_local_url_host(*url) || url->host == kNamedHost);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::own_network_namespace();
  velmora::fuzz::clear_proxy_environment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Cursor input(fuzz::as_text(data, size));
  const std::uint8_t flags = input.byte();
  const std::string_view kind = kKinds[flags & 3];
  if (flags & 0x80) {
    check_media_checks(kind, input);
    return 0;
  }
  if (!fuzz::own_network_namespace()) return 0;
  // The key reaches the wire only from the caller's headers: an address or a reply that writes
  // it itself would make every check of where it went say nothing.
  if (input.rest().find(kKey) != std::string_view::npos) return 0;
  const std::string_view route = kRoutes[(flags >> 2) & 3];
  const int provider = (flags >> 4) & 3;
  const bool keyed = flags & 0x40;

  fuzz::ScriptedPeer peer, other;
  const std::string port = std::to_string(peer.port());
  const std::string origins[] = {peer.origin(), "http://localhost:" + port,
                                 "http://" + std::string(kNamedHost) + ":" + port};
  const std::string public_origin = "http://" + std::string(kPublicAddress) + ":" + port;
  auto substituted = [&](std::string_view text) {
    return fuzz::replace_each(text, {{"$SELF", origins[0]},
                                     {"$ALIAS", origins[1]},
                                     {"$NAMED", origins[2]},
                                     {"$OTHER", other.origin()},
                                     {"$PUBLIC", public_origin}});
  };
  std::string_view address = input.until('\n');
  std::string url =
      address.starts_with('/') ? origins[0] + std::string(address) : substituted(address);
  std::vector<std::string> replies;
  for (std::string_view part : input.parts(fuzz::kPartSeparator))
    replies.push_back(substituted(part));
  peer.play(replies);
  other.play(replies);

  DownloadRequest request{url, "image/*", kind, std::nullopt, std::nullopt};
  std::optional<std::string> provider_origin;
  if (!route.empty() || provider != 0) {
    MediaNetworkRouteDto network{std::string(route), std::nullopt, std::nullopt};
    if (route == "custom-proxy") network.custom_proxy_url = origins[0];
    if (provider != 0) provider_origin = network.configured_provider_origin = origins[provider - 1];
    request.network = network;
  }
  if (keyed) request.headers = MediaHeaders{{"X-Api-Key", std::string(kKey)}};
  int pauses = 0;
  DownloadEnvironment environment{
      [](const std::string& host, int) -> std::optional<std::vector<std::string>> {
        if (host == kNamedHost) return std::vector<std::string>{"127.0.0.1"};
        return std::nullopt;
      },
      [&](std::chrono::milliseconds) { ++pauses; }, std::chrono::milliseconds(5000)};
  MediaClients clients;
  auto result = download_remote_media(request, environment, clients);

  if (result) {
    fuzz::check(!check_remote_media_content(kind, result->content_type, result->bytes),
                "a kept item fails the media checks");
    fuzz::check(result->bytes.size() <= byte_cap_for_kind(kind), "a kept item passes its cap");
    fuzz::check(is_one_printable_line(result->content_type), "a kept content type is not text",
                result->content_type);
  } else {
    fuzz::check(!result.error().empty() && is_one_printable_line(result.error()),
                "a refusal that is not one printable line", result.error());
  }
  fuzz::check(pauses <= 2 * (kMaxMediaAttemptsPerRoute - 1), "more pauses than attempts");

  fuzz::check(other.requests().empty(), "a request reached an unconfigured local origin");
  const auto sent = peer.requests();
  fuzz::check(sent.size() <= static_cast<std::size_t>(2 * kMaxMediaAttemptsPerRoute *
                                                      (kMaxMediaRedirects + 1)),
              "more requests than redirects, attempts and routes allow");
  std::string header_origin;
  if (provider_origin) {
    header_origin = *provider_origin;
  } else if (auto requested = parse_url(url)) {
    header_origin = requested->origin();
  }
  // A local service origin other than a literal loopback host or localhost is never trusted.
  const bool trusted = provider == 1 || provider == 2;
  for (const auto& r : sent) {
    std::string origin = fuzz::request_origin(r);
    if (is_local_origin(origin))
      fuzz::check(trusted && origin == *provider_origin,
                  "a request reached an unconfigured local origin", origin);
    else
      fuzz::check(route == "custom-proxy", "a request reached the peer by another way", origin);
    if (r.find(kKey) != std::string::npos)
      fuzz::check(origin == header_origin, "the key went to another origin", origin);
  }
  return 0;
}
