#pragma once
// The partial files that the application writes beside a user's file (outside its own folders),
// recorded in a folder of its own from just before each is created until it has been renamed
// into place or removed, so that what a killed run left behind is removed at the next start.
// A record is a small file: a first line with the writer's process id and the device and inode of
// the folder the partial file is created in ("<pid> <device> <inode>"), then the partial file's
// path. The folder is named by its identity because its path may come to name another folder (the
// folder moved away, a link put in its place): a sweep removes the file only from the folder of
// that identity, found at the recorded path or, when it was renamed, beside it in the recorded
// path's parent, and from no other folder. A record of earlier runs holds the process id alone on
// its first line; its path is followed as it stands. Only a hidden ".<uuid>.partial" or
// ".<name>.<uuid>.partial" file (and the "<that>.XXXXXX" siblings an archive writer made of it) is
// ever removed for one. The process that made a record holds a lock on it for as long as the
// record lives, so a sweep (another instance's start on the same data folder) passes over the
// records of every process still running and removes only what an ended one left.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "util/atomic_file.hpp"
#include "util/held_lock.hpp"

namespace velmora {

class PartialFileLedger {
 public:
  explicit PartialFileLedger(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // Removes its record when it goes (after the rename or the removal of the partial file).
  using Entry = HeldLockFile;

  // Records the partial file `name` (".<uuid>.partial") before it is created in `folder`, which
  // the caller then creates, renames and removes it through.
  std::expected<Entry, std::string> record(const HeldFolder& folder, const std::string& name) const;
  // Removes the partial files of every record whose process has ended (no lock is held on it),
  // then those records; gives how many files went.
  std::size_t sweep() const;

  // The atomic writes of util/atomic_file.hpp over `target`, their partial file recorded from
  // before it is created until it has been renamed into place or removed, so that a run killed
  // in between leaves it to the next start's sweep. A record that cannot be made fails the write
  // (Step::Write) before anything is created. `replace` false never replaces an entry at the
  // target, as write_new_file_atomically.
  std::expected<void, AtomicWriteError> write_atomically(
      const std::filesystem::path& target, std::string_view bytes, unsigned mode = 0644,
      PartialName naming = PartialName::WithTarget, bool replace = true,
      bool* target_existed = nullptr) const;

 private:
  std::filesystem::path folder_;
};

// True for the name of a recorded partial file: ".<uuid>.partial", or ".<name>.<uuid>.partial" as
// an atomic write names it beside its target "<name>".
bool is_recorded_partial_name(std::string_view name);
// True for a recorded partial file's name, optionally followed by "." and six letters or digits.
bool is_partial_file_name(const std::string& name);

// Removes the partial files of atomic writes (".<name>.<uuid>.partial", ".<uuid>.partial") directly
// in `folder` whose writer has ended: the writer holds a lock on its partial file while it writes
// (util/atomic_file.hpp), so one whose lock can be taken was left by a process that is gone. The
// application's own folders are swept so at start; nothing else in them is touched. Gives how
// many files went.
std::size_t remove_abandoned_partial_files(const HeldFolder& folder);

}  // namespace velmora
