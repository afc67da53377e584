#pragma once
// Writes a ZIP archive whose bytes depend only on its entries: every entry is deflated (at level 6
// here, or by its source) with the modification time 1980-01-01 00:00:00 and the Unix mode
// 0100644, no encryption, no padding. Entries are written in the order they were added, each read
// from its source while the archive is finished, so an entry's content never needs to be held in
// memory. The archive is written into a file the caller opened, which the caller then renames or
// removes: no other file is made beside it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

struct zip;

namespace velmora {

// The content of one entry, read once from the start while the archive is written. Errors are
// whole texts that the archive's commit returns unchanged.
class ZipEntrySource {
 public:
  virtual ~ZipEntrySource() = default;
  // The number of bytes the entry will hold.
  virtual std::uint64_t size() const = 0;
  virtual std::expected<void, std::string> open() = 0;
  // Up to `capacity` bytes into `out`; 0 at the end.
  virtual std::expected<std::size_t, std::string> read(char* out, std::size_t capacity) = 0;
  virtual void close() {}
  // True when read() gives the entry's raw deflate stream, already compressed; its CRC-32 of the
  // uncompressed bytes is then known once read() has reached the end.
  virtual bool deflated() const { return false; }
  virtual std::optional<std::uint32_t> crc32() const { return std::nullopt; }
};

inline constexpr int kZipDeflateLevel = 6;
inline constexpr std::uint16_t kZipDosDate = 0x0021;  // 1980-01-01
inline constexpr std::uint16_t kZipDosTime = 0;       // 00:00:00
inline constexpr std::uint32_t kZipEntryMode = 0100644;

class ZipWriter {
 public:
  // Prepares an archive written into the open file `fd` (from its start, read and write), which
  // stays the caller's and must stay open until the writer is gone; nothing is written before
  // commit.
  static std::expected<ZipWriter, std::string> create(int fd);
  ZipWriter(ZipWriter&& other) noexcept;
  ZipWriter& operator=(ZipWriter&&) = delete;
  ~ZipWriter();

  std::expected<void, std::string> add(const std::string& name,
                                       std::unique_ptr<ZipEntrySource> source);
  std::expected<void, std::string> add_bytes(const std::string& name, std::string bytes);
  // Writes every entry and the central directory. The error is the first source's own text, or
  // the archive library's message.
  std::expected<void, std::string> commit();

 private:
  ZipWriter(::zip* archive, std::shared_ptr<std::string> failure)
      : archive_(archive), failure_(std::move(failure)) {}
  ::zip* archive_ = nullptr;
  std::shared_ptr<std::string> failure_;  // the first error a source reported
};

}  // namespace velmora
