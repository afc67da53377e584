/*
 * Serves the installed window clipboard, or the fallback while none is installed, with one mutex
 * guarding both calls.
 */
#include "platform/clipboard/clipboard.hpp"

namespace velmora::clipboard {

void ClipboardSlot::install_window(std::shared_ptr<Clipboard> clipboard) {
  std::lock_guard lock(mutex_);
  window_ = std::move(clipboard);
}

std::shared_ptr<Clipboard> ClipboardSlot::active() const {
  std::lock_guard lock(mutex_);
  return window_ ? window_ : fallback_;
}

}  // namespace velmora::clipboard
