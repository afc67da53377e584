#pragma once
// Stamping an open file as modified now by the clock of the file system that holds it.
#include <sys/stat.h>

#include <expected>

namespace velmora {

// Has the file system stamp the file open for writing at `fd` as modified now, and answers the
// file's status after the stamp, or the errno of the step that failed. The file is truncated to
// the size it has: no byte changes, no free space is needed, and the file system sets the
// modification time by its own clock, as a write does. That is the clock the ages of stored files
// are judged by: setting the time instead would put in the process's time, which a layer between
// the process and the system (a library that shifts the process clock) may have moved, and which
// a file system on another machine (a network share) does not keep.
std::expected<struct stat, int> stamp_modified_now(int fd);

}  // namespace velmora
