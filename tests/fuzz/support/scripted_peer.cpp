#include "support/scripted_peer.hpp"

#include <algorithm>

#include "util/url.hpp"

namespace velmora::fuzz {

ScriptedPeer::ScriptedPeer()
    : peer_([this](const std::string&, test::RawConnection& out) {
        std::string reply;
        Fill fill;
        {
          std::lock_guard lock(mutex_);
          if (next_ >= replies_.size()) return;
          reply = replies_[next_++];
          fill = fill_;
        }
        out.send(fill ? fill(std::move(reply)) : reply);
      }) {
  origin_ = peer_.origin();
}

void ScriptedPeer::play(std::vector<std::string> replies, Fill fill) {
  std::lock_guard lock(mutex_);
  replies_ = std::move(replies);
  fill_ = std::move(fill);
  next_ = 0;
}

std::string request_origin(const std::string& request) {
  std::string_view target = std::string_view(request).substr(0, request.find("\r\n"));
  if (target.empty()) return {};
  const bool tunnel = target.starts_with("CONNECT ");
  target.remove_prefix(std::min(target.size(), target.find(' ') + 1));
  target = target.substr(0, target.find(' '));
  if (tunnel) {
    auto url = parse_url("https://" + std::string(target) + "/");
    return url ? url->origin() : std::string();
  }
  if (!target.starts_with('/'))
    if (auto url = parse_url(target)) return url->origin();
  std::string host = test::RawHttpPeer::header_of(request, "Host");
  if (host.empty()) return {};
  auto url = parse_url("http://" + host + "/");
  return url ? url->origin() : std::string();
}

}  // namespace velmora::fuzz
