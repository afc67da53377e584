#include "platform/clipboard/clipboard.hpp"

#include <mutex>

namespace velmora::clipboard {
namespace {
std::mutex installed_mutex;
std::shared_ptr<Clipboard> installed;
}  // namespace

void install_window_clipboard(std::shared_ptr<Clipboard> clipboard) {
  std::lock_guard lock(installed_mutex);
  installed = std::move(clipboard);
}

std::shared_ptr<Clipboard> window_clipboard() {
  std::lock_guard lock(installed_mutex);
  return installed;
}

}  // namespace velmora::clipboard
