#pragma once
// The one place where the media commands reach the network: the guarded download of one remote
// image, video or audio item.
//
// It picks the network route (system proxy settings, no proxy, or the user's proxy) and falls back
// once to no proxy after the system route; refuses hosts that are or resolve to local addresses
// unless they are the caller's configured AI service origin, and on direct connections connects
// only to the addresses it vetted; follows at most 5 redirects itself and checks every target;
// sends the caller's headers only to the provider origin; retries up to 3 times per route; caps the
// body per kind and refuses bodies that are not media. It logs and writes nothing.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/image/media/download_route.hpp"
#include "commands/image/media/limits.hpp"
#include "commands/image/media/local_address.hpp"
#include "network/client_cache.hpp"
#include "util/http_client.hpp"

namespace velmora {
struct Url;
}

namespace velmora::media {

// The pause after failed attempt n is n times this.
inline constexpr std::chrono::milliseconds kMediaRetryPauseStep{350};
inline constexpr std::chrono::seconds kMediaTcpKeepAlive{60};

inline constexpr std::string_view kMediaUserAgent = "Velmora/1.0";

using MediaHeaders = std::map<std::string, std::string>;

struct RemoteMedia {
  std::string bytes;
  std::string content_type;  // as received, or "unknown"
};

// What a download needs from around it; tests replace the resolver, the pauses and the time-out.
struct DownloadEnvironment {
  HostResolver resolver = system_host_addresses;
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: the real pause
  std::optional<std::chrono::milliseconds> timeout;      // empty: the kind's time-out
};

// The settings of every media client: pooled connections, TCP keep-alive, no redirect followed
// by the client (the download follows them itself) and no time-out of its own.
http::ClientOptions media_client_options();
// The media clients, one value of the application's managed state: the shared ones of "system"
// and "direct", each built once on first use.
class MediaClients : public network::ClientCache {
 public:
  MediaClients() : network::ClientCache(media_client_options()) {}
};

struct DownloadRequest {
  std::string url;
  std::string_view accept;
  std::string_view kind;  // "image", "video", "audio"
  std::optional<MediaHeaders> headers;
  std::optional<MediaNetworkRouteDto> network;
};

std::expected<RemoteMedia, std::string> download_remote_media(
    const DownloadRequest& request, const DownloadEnvironment& environment,
    network::ClientCache& clients);

// "Remote media URL is malformed" / "Remote media URL must use HTTP or HTTPS and include a host".
std::expected<Url, std::string> parse_remote_media_url(std::string_view text);
// "<host>/<last non-empty path segment>", "remote-media" in place of a missing segment, or
// "remote-media" for a text that does not parse.
std::string remote_media_display_name(std::string_view url);
bool is_forwardable_header_name(std::string_view name);
// Nothing when the body may be kept; otherwise the refusal text.
std::optional<std::string> check_remote_media_content(std::string_view kind,
                                                      std::string_view content_type,
                                                      std::string_view body);
std::size_t byte_cap_for_kind(std::string_view kind);
std::chrono::milliseconds timeout_for_kind(std::string_view kind);

}  // namespace velmora::media
