#pragma once
// Local media for the window's <video> and <audio>: the web view's media player loads only over
// HTTP, not through the shell's own protocols, so the window backend runs this small server on
// 127.0.0.1 with a port chosen by the system. Its URLs are
//
//   http://127.0.0.1:<port>/<secret>/<percent-encoded absolute path>
//
// where the secret is drawn anew for each run and never logged. Files are served exactly as the
// asset protocol serves them (the same scope, realpath checks and byte ranges, but each range
// answered with every byte it asks for), streamed from the file a piece at a time. A request
// without the secret, with a Host other than this address, or for a path the asset scope refuses is
// answered 403; one without the secret as soon as its request line has come. The loopback transport
// bounds every connection (head deadline and size, a cap on the connections that have not shown the
// secret).
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "base/app_handle.hpp"

namespace velmora {

class MediaEndpoint {
 public:
  // Starts serving on a free loopback port. `scope` are the asset scope patterns, `page_origin`
  // the origin of the page that plays the media (for Access-Control-Allow-Origin).
  static std::expected<std::unique_ptr<MediaEndpoint>, std::string> start(
      std::vector<std::string> scope, AppPaths paths, std::string page_origin);
  ~MediaEndpoint();
  MediaEndpoint(const MediaEndpoint&) = delete;
  MediaEndpoint& operator=(const MediaEndpoint&) = delete;

  int port() const;
  // "http://127.0.0.1:<port>", for the page's content security policy.
  std::string origin() const;
  // The origin, the secret and a closing "/": a file's encoded path follows it.
  std::string base_url() const;
  // Ends the server and joins its threads. Idempotent.
  void stop();

  class Impl;

 private:
  explicit MediaEndpoint(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The page with `origin` added to the media-src directive of its Content-Security-Policy meta
// element; the page as it was when it has no such directive.
std::string allow_media_origin(std::string html, std::string_view origin);

}  // namespace velmora
