#pragma once
// The partial files that the application writes beside a user's file (outside its own folders),
// recorded in a folder of its own from just before each is created until it has been renamed
// into place or removed, so that what a killed run left behind is removed at the next start.
// A record is a small file holding the writer's process id and the partial file's path; only a
// hidden ".<uuid>.partial" file (and the "<that>.XXXXXX" siblings an archive writer makes of it)
// is ever removed for one. The process that made a record holds a lock on it for as long as the
// record lives, so a sweep (another instance's start on the same data folder) passes over the
// records of every process still running and removes only what an ended one left.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>

#include "util/held_lock.hpp"

namespace velmora {

class PartialFileLedger {
 public:
  explicit PartialFileLedger(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // Removes its record when it goes (after the rename or the removal of the partial file).
  using Entry = HeldLockFile;

  // Records `partial` (an absolute path named ".<uuid>.partial") before it is created.
  std::expected<Entry, std::string> record(const std::filesystem::path& partial) const;
  // Removes the partial files of every record whose process has ended (no lock is held on it),
  // then those records; gives how many files went.
  std::size_t sweep() const;

 private:
  std::filesystem::path folder_;
};

// True for a name ".<uuid>.partial", optionally followed by "." and six letters or digits.
bool is_partial_file_name(const std::string& name);

}  // namespace velmora
