#pragma once
// The API key of one image-service client: held in memory only, behind a read-write lock that is
// taken just long enough to copy or replace the text, so no network request ever holds it.
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace velmora::providers {

class ApiKeySlot {
 public:
  void set(std::string key) {
    std::unique_lock lock(mutex_);
    key_ = std::move(key);
  }

  // A copy of the key; nothing before the first `set`.
  std::optional<std::string> get() const {
    std::shared_lock lock(mutex_);
    return key_;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::optional<std::string> key_;
};

using SharedApiKeySlot = std::shared_ptr<ApiKeySlot>;

}  // namespace velmora::providers
