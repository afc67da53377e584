#pragma once
// Files that only the current user can reach, created without following symbolic links: a fresh
// private folder of a random name, and a new file in it that did not exist before.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace velmora::private_files {

// A folder that this process made itself (kPrivateFolderMode) and holds open.
class PrivateDir {
 public:
  PrivateDir(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~PrivateDir();
  PrivateDir(PrivateDir&& other) noexcept;
  PrivateDir& operator=(PrivateDir&&) = delete;
  PrivateDir(const PrivateDir&) = delete;

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

  // Creates `name` in this folder with O_CREAT | O_EXCL | O_NOFOLLOW (kPrivateFileMode), open for
  // reading and writing; the error is the system's description.
  std::expected<int, std::string> create_file(const std::string& name) const;
  // Removes a file of this folder, then the folder itself when it is empty.
  void remove_file(const std::string& name) const;

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

// Under `root` (which may itself be a link, as a user's cache folder sometimes is), walks or
// creates each of `folders` (kPrivateFolderMode) without following a link, then creates a new
// folder of a random name in the last one.
std::expected<PrivateDir, std::string> make_private_dir(const std::filesystem::path& root,
                                                        const std::vector<std::string>& folders);

}  // namespace velmora::private_files
