/*
 * Stamps an open file through three system calls, stopping at the first failure so `errno` is its
 * own.
 */
#include "util/file_stamp.hpp"

#include <unistd.h>

#include <cerrno>

namespace velmora {

std::expected<struct stat, int> stamp_modified_now(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || ::ftruncate(fd, info.st_size) != 0 || ::fstat(fd, &info) != 0)
    return std::unexpected(errno);
  return info;
}

}  // namespace velmora
