#pragma once
// Measuring a material copied into a draft from its headers alone: the pixel size of an image,
// the duration of an MP4-family file from its movie header and of a WAV file from its chunks.
// Nothing here fails: what cannot be measured is left unknown.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "commands/jianying/limits.hpp"

namespace velmora {

struct MediaProbe {
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint64_t> duration_micros;
};

// A file read through one fixed buffer; every seek goes to an absolute offset.
class ProbeReader {
 public:
  explicit ProbeReader(const std::filesystem::path& path);
  ~ProbeReader();
  ProbeReader(const ProbeReader&) = delete;
  ProbeReader& operator=(const ProbeReader&) = delete;

  bool is_open() const { return fd_ >= 0; }
  // The file's length as the file system reports it.
  std::optional<std::uint64_t> length() const;
  bool seek(std::uint64_t offset);
  // Moves `count` bytes forward from the current position.
  bool skip(std::uint64_t count);
  // Reads exactly `count` bytes; false at the end of the file or on a read error.
  bool read_exact(std::uint8_t* out, std::size_t count);

 private:
  bool fill();

  int fd_ = -1;
  std::uint8_t buffer_[kProbeBufferBytes];
  std::uint64_t buffer_offset_ = 0;  // file offset of buffer_[0]
  std::size_t buffer_size_ = 0;
  std::size_t cursor_ = 0;  // position inside the buffer
};

// Chooses the measurement by the path's extension, never by the content.
MediaProbe probe_material_media(const std::string& path);

std::optional<std::uint64_t> probe_mp4_duration_micros(const std::filesystem::path& path);
std::optional<std::uint64_t> probe_wav_duration_micros(const std::filesystem::path& path);

// The movie header's duration in the box range [start, end), descending only into "moov".
std::optional<std::uint64_t> find_mvhd_duration(ProbeReader& reader, std::uint64_t start,
                                                std::uint64_t end, unsigned depth);

}  // namespace velmora
