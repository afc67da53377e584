#include "commands/portability/deflate_pipeline.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "util/named_file.hpp"
#include "util/task_pool.hpp"

namespace velmora {

using Unexpected = std::unexpected<std::string>;

std::string unreadable_source_text(const std::filesystem::path& path, std::string_view cause) {
  return "unreadable-source:failed to read " + path.string() + ": " + std::string(cause);
}

struct DeflatePipeline::OpenedFile {
  std::optional<NamedFile> file;
  std::string failure;
};

namespace {

// Reads exactly `length` bytes at `offset`; fewer when the file ends first.
std::expected<std::string, int> read_at(int fd, std::uint64_t offset, std::size_t length) {
  std::string out(length, '\0');
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

}  // namespace

DeflatePipeline::DeflatePipeline(TaskPool& pool, std::vector<PipelineEntry> entries)
    : pool_(pool), entries_(std::move(entries)), window_(2 * pool.size()) {}

DeflatePipeline::~DeflatePipeline() {
  for (auto& slot : slots_) slot.piece.wait();
}

void DeflatePipeline::fill() {
  while (slots_.size() < window_ && next_entry_ < entries_.size()) {
    const PipelineEntry& e = entries_[next_entry_];
    const std::uint64_t count = deflate_piece_count(e.size);
    if (next_piece_ == 0 && e.file) {
      current_file_ = std::make_shared<OpenedFile>();
      if (auto opened = NamedFile::open(*e.file))
        current_file_->file.emplace(std::move(*opened));
      else
        current_file_->failure = unreadable_source_text(*e.file, opened.error().message);
    }
    const std::uint64_t offset = next_piece_ * kDeflatePieceBytes;
    const auto length =
        static_cast<std::size_t>(std::min<std::uint64_t>(kDeflatePieceBytes, e.size - offset));
    const bool last = next_piece_ + 1 == count;
    auto task = [&e, file = current_file_, offset, length,
                 last]() -> std::expected<PipelinePiece, std::string> {
      try {
        PipelinePiece piece;
        if (e.file) {
          if (!file->file) return Unexpected(file->failure);
          int fd = file->file->fd();
          auto raw = read_at(fd, offset, length);
          if (!raw) return Unexpected(unreadable_source_text(*e.file, std::strerror(raw.error())));
          if (raw->size() != length) return Unexpected(e.changed_text);
          if (last) {
            auto beyond = read_at(fd, offset + length, 1);
            if (!beyond)
              return Unexpected(unreadable_source_text(*e.file, std::strerror(beyond.error())));
            if (!beyond->empty()) return Unexpected(e.changed_text);
          }
          piece.raw = std::move(*raw);
        } else {
          piece.raw = std::string(e.bytes.substr(offset, length));
        }
        piece.deflated = deflate_piece(piece.raw, last);
        return piece;
      } catch (const std::exception& ex) {
        return Unexpected(std::string("write-failed:") + ex.what());
      }
    };
    slots_.push_back({next_entry_, pool_.submit(std::move(task))});
    if (++next_piece_ == count) {
      ++next_entry_;
      next_piece_ = 0;
      current_file_.reset();
    }
  }
}

std::expected<PipelinePiece, std::string> DeflatePipeline::next(std::size_t index) {
  fill();
  if (slots_.empty() || slots_.front().entry != index)
    return Unexpected("write-failed:archive entries were asked for out of order");
  auto piece = slots_.front().piece.get();
  slots_.pop_front();
  fill();
  return piece;
}

}  // namespace velmora
