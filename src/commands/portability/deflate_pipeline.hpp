#pragma once
// The entries of an archive deflated ahead of the writer on a pool of threads: the writer asks
// for the pieces of each entry in order, while the next pieces (of the same entry or the ones
// after it) are being read and compressed. At most two pieces per thread are held at once.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/portability/deflate_pieces.hpp"

namespace velmora {

class TaskPool;

// "unreadable-source:failed to read <path>: <cause>"
std::string unreadable_source_text(const std::filesystem::path& path, std::string_view cause);

// The content of one entry: bytes in memory, or a file read again from disk, which must still hold
// exactly `size` bytes (otherwise the piece fails with `changed_text`).
struct PipelineEntry {
  std::string_view bytes;
  std::optional<std::filesystem::path> file;
  std::uint64_t size = 0;
  std::string changed_text;
};

struct PipelinePiece {
  std::string raw;  // the piece's bytes as read, for the writer's own check
  DeflatedPiece deflated;
};

class DeflatePipeline {
 public:
  DeflatePipeline(TaskPool& pool, std::vector<PipelineEntry> entries);
  ~DeflatePipeline();  // waits for the pieces still being made
  DeflatePipeline(const DeflatePipeline&) = delete;
  DeflatePipeline& operator=(const DeflatePipeline&) = delete;

  const PipelineEntry& entry(std::size_t index) const { return entries_[index]; }
  // The next piece of entry `index`; entries, and the pieces of each, are asked for in order.
  std::expected<PipelinePiece, std::string> next(std::size_t index);

 private:
  struct OpenedFile;
  struct Slot {
    std::size_t entry;
    std::future<std::expected<PipelinePiece, std::string>> piece;
  };
  void fill();

  TaskPool& pool_;
  std::vector<PipelineEntry> entries_;
  std::size_t window_;
  std::deque<Slot> slots_;
  std::size_t next_entry_ = 0;
  std::uint64_t next_piece_ = 0;
  std::shared_ptr<OpenedFile> current_file_;
};

}  // namespace velmora
