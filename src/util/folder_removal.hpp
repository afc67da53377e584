#pragma once
// A folder that is removed with all its content when this goes, unless it was kept: for folders
// made for one piece of work that must not outlive a failure.
#include <filesystem>
#include <system_error>
#include <utility>

namespace velmora {

class FolderRemoval {
 public:
  FolderRemoval() = default;
  explicit FolderRemoval(std::filesystem::path folder) : folder_(std::move(folder)) {}
  FolderRemoval(const FolderRemoval&) = delete;
  FolderRemoval& operator=(const FolderRemoval&) = delete;
  ~FolderRemoval() {
    if (folder_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  const std::filesystem::path& path() const { return folder_; }
  // The folder stays: someone else owns it now.
  void keep() { folder_.clear(); }

 private:
  std::filesystem::path folder_;
};

}  // namespace velmora
