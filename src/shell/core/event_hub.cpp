/*
 * Records which web view listens for which event and tells who listens for a given one. An entry
 * is added by listen, removed singly by unlisten with its id, or dropped with the others of its
 * web view by forget_webview. One mutex guards both the list and the id counter.
 */
#include "shell/core/event_hub.hpp"

#include <algorithm>

#include "util/ascii_case.hpp"

namespace velmora {

bool EventHub::valid_name(std::string_view event) {
  if (event.empty()) return false;
  return std::all_of(event.begin(), event.end(), [](char c) {
    return is_ascii_alnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

std::uint64_t EventHub::listen(std::string event, std::string webview_label) {
  std::lock_guard lock(mutex_);
  std::uint64_t id = next_id_++;
  listeners_.push_back({id, std::move(event), std::move(webview_label)});
  return id;
}

bool EventHub::unlisten(std::string_view event, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  // The id alone is not enough; the event name must match as well.
  auto it = std::find_if(listeners_.begin(), listeners_.end(),
                         [&](const Listener& l) { return l.id == id && l.event == event; });
  if (it == listeners_.end()) return false;
  listeners_.erase(it);
  return true;
}

std::vector<std::string> EventHub::listeners(std::string_view event,
                                             std::optional<std::string_view> target) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> labels;
  for (const auto& l : listeners_) {
    if (l.event != event || (target && l.webview != *target)) continue;
    // A web view with several listeners for the event is named once: entries for A, B, A give A,
    // B.
    if (std::find(labels.begin(), labels.end(), l.webview) == labels.end())
      labels.push_back(l.webview);
  }
  return labels;
}

void EventHub::forget_webview(std::string_view webview_label) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [&](const Listener& l) { return l.webview == webview_label; });
}

}  // namespace velmora
