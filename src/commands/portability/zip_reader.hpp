#pragma once
// A read-only view of a ZIP archive whose every byte is untrusted: entries by index and by exact
// name with the sizes the central directory declares, encrypted entries and methods other than
// stored and deflate refused, and reads that never inflate more than a given cap.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct zip;

namespace velmora {

class NamedFile;

struct ZipEntryInfo {
  std::string name;
  std::uint64_t size = 0;  // the declared uncompressed size
};

struct ZipOpenError {
  enum class Kind { Io, Archive } kind;  // the file cannot be opened / is not a readable archive
  std::string message;
};

class ZipReader {
 public:
  // Opens without blocking and refuses a path that is not a regular file (a FIFO, a device, a
  // folder) as an Io error.
  static std::expected<ZipReader, ZipOpenError> open(const std::filesystem::path& path);
  // A second reader of the same opened file, with a position of its own, for another thread. The
  // readers share the one descriptor (each reads at its own offsets), so the file is opened once
  // however many read it, and every reader sees the same file.
  std::expected<ZipReader, ZipOpenError> another() const;
  ZipReader(ZipReader&& other) noexcept;
  ZipReader& operator=(ZipReader&& other) noexcept;
  ~ZipReader();

  std::uint64_t entry_count() const;
  // The entry's directory record; fails for a damaged record, an encrypted entry or an
  // unsupported compression method. Nothing is inflated.
  std::expected<ZipEntryInfo, std::string> entry(std::uint64_t index) const;
  // The index of the first entry with exactly this name; nothing when there is none.
  std::expected<std::optional<std::uint64_t>, std::string> locate(std::string_view name) const;
  // The entry's content, inflating at most `cap` bytes: a longer entry gives its first cap bytes.
  // Storage for `cap` bytes is taken at once (only what the entry fills is touched).
  // `stop` (when given) is asked before each piece is inflated; true fails the read ("stopped").
  std::expected<std::string, std::string> read(std::uint64_t index, std::uint64_t cap,
                                               const std::function<bool()>& stop = {}) const;
  // The same, handing the bytes to `sink` as they are inflated instead of keeping them; gives the
  // number of bytes passed on.
  using Sink = std::function<void(std::string_view)>;
  std::expected<std::uint64_t, std::string> stream(std::uint64_t index, std::uint64_t cap,
                                                   const Sink& sink,
                                                   const std::function<bool()>& stop = {}) const;

 private:
  ZipReader(::zip* archive, std::shared_ptr<const NamedFile> file)
      : archive_(archive), file_(std::move(file)) {}
  static std::expected<ZipReader, ZipOpenError> over(std::shared_ptr<const NamedFile> file);
  ::zip* archive_ = nullptr;
  std::shared_ptr<const NamedFile> file_;  // what the archive reads, kept for another()
};

}  // namespace velmora
