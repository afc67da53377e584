#include "commands/jianying/media_probe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include "image_codec/codec.hpp"
#include "util/media_table.hpp"
#include "util/utf8.hpp"

namespace velmora {

// ---- the buffered reader ----

ProbeReader::ProbeReader(const std::filesystem::path& path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

ProbeReader::~ProbeReader() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::uint64_t> ProbeReader::length() const {
  struct stat info {};
  if (fd_ < 0 || ::fstat(fd_, &info) != 0 || info.st_size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

bool ProbeReader::seek(std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return false;
  if (offset >= buffer_offset_ && offset - buffer_offset_ <= buffer_size_) {
    cursor_ = static_cast<std::size_t>(offset - buffer_offset_);
    return true;
  }
  buffer_offset_ = offset;
  buffer_size_ = 0;
  cursor_ = 0;
  return true;
}

bool ProbeReader::skip(std::uint64_t count) {
  std::uint64_t here = buffer_offset_ + cursor_;
  if (count > std::numeric_limits<std::uint64_t>::max() - here) return false;
  return seek(here + count);
}

bool ProbeReader::fill() {
  std::uint64_t here = buffer_offset_ + cursor_;
  if (here > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return false;
  for (;;) {
    ssize_t n = ::pread(fd_, buffer_, sizeof buffer_, static_cast<off_t>(here));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer_offset_ = here;
    buffer_size_ = static_cast<std::size_t>(n);
    cursor_ = 0;
    return true;
  }
}

bool ProbeReader::read_exact(std::uint8_t* out, std::size_t count) {
  if (fd_ < 0) return false;
  while (count > 0) {
    if (cursor_ == buffer_size_ && !fill()) return false;
    std::size_t n = std::min(count, buffer_size_ - cursor_);
    std::memcpy(out, buffer_ + cursor_, n);
    cursor_ += n;
    out += n;
    count -= n;
  }
  return true;
}

namespace {

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
         std::uint32_t{p[3]};
}
std::uint64_t be64(const std::uint8_t* p) {
  return std::uint64_t{be32(p)} << 32 | be32(p + 4);
}
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}
bool has_tag(const std::uint8_t* p, std::string_view tag) {
  return std::memcmp(p, tag.data(), 4) == 0;
}

// units × 1,000,000 ÷ per_second, rounded down; nothing when it does not fit in 64 bits.
std::optional<std::uint64_t> to_micros(std::uint64_t units, std::uint64_t per_second) {
  unsigned __int128 micros = static_cast<unsigned __int128>(units) * 1'000'000u / per_second;
  if (micros > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return static_cast<std::uint64_t>(micros);
}

// The movie header's duration, read at the start of its content.
std::optional<std::uint64_t> read_mvhd(ProbeReader& reader, std::uint64_t content_start) {
  std::array<std::uint8_t, 28> fields{};
  if (!reader.seek(content_start) || !reader.read_exact(fields.data(), 4)) return std::nullopt;
  std::uint64_t timescale = 0, duration = 0;
  switch (fields[0]) {
    case 0:
      if (!reader.read_exact(fields.data(), 16)) return std::nullopt;
      timescale = be32(fields.data() + 8);
      duration = be32(fields.data() + 12);
      if (duration == 0xFFFF'FFFFu) return std::nullopt;  // "unknown" in the 32-bit field
      break;
    case 1:
      if (!reader.read_exact(fields.data(), 28)) return std::nullopt;
      timescale = be32(fields.data() + 16);
      duration = be64(fields.data() + 20);
      if (duration == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
      break;
    default:
      return std::nullopt;
  }
  if (timescale == 0 || duration == 0) return std::nullopt;
  return to_micros(duration, timescale);
}

// The text after the file name's last dot; nothing for a name without a dot or whose only dot
// leads it.
std::optional<std::string_view> file_extension(std::string_view path) {
  std::size_t slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "..") return std::nullopt;
  std::size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

enum class ProbeKind { None, Image, Mp4, Wav };

ProbeKind kind_for(std::string_view path) {
  auto ext = file_extension(path);
  if (!ext || !utf8::is_valid(*ext)) return ProbeKind::None;
  auto listed = [&](MediaList list) {
    return find_media_by_extension(list, *ext, LetterCase::AnyAscii) != nullptr;
  };
  if (listed(MediaList::ProbedImageSizes)) return ProbeKind::Image;
  if (listed(MediaList::ProbedMp4Durations)) return ProbeKind::Mp4;
  if (listed(MediaList::ProbedWavDurations)) return ProbeKind::Wav;
  return ProbeKind::None;
}

std::optional<codec::Dimensions> probe_image_size(const std::string& path) {
  ProbeReader reader(path);
  auto length = reader.length();
  if (!length) return std::nullopt;
  auto probe_first = [&](std::uint64_t count) -> std::optional<codec::Dimensions> {
    std::vector<std::uint8_t> head(static_cast<std::size_t>(count));
    if (!reader.seek(0) || !reader.read_exact(head.data(), head.size())) return std::nullopt;
    auto dims = codec::probe_dimensions(head);
    if (!dims) return std::nullopt;
    return *dims;
  };
  auto dims = probe_first(std::min<std::uint64_t>(*length, kImageHeadBytes));
  // A header behind a long run of metadata (a JPEG's EXIF block) needs the whole file.
  if (!dims && *length > kImageHeadBytes && *length <= kMaxImageFileBytes)
    dims = probe_first(*length);
  return dims;
}

}  // namespace

std::optional<std::uint64_t> find_mvhd_duration(ProbeReader& reader, std::uint64_t start,
                                                std::uint64_t end, unsigned depth) {
  for (;;) {
    if (depth >= kMaxBoxDepth || start > end || end - start < 8) return std::nullopt;
    std::array<std::uint8_t, 8> header{};
    if (!reader.seek(start) || !reader.read_exact(header.data(), header.size()))
      return std::nullopt;
    std::uint64_t size = be32(header.data());
    std::uint64_t header_length = 8;
    if (size == 0) {
      size = end - start;
    } else if (size == 1) {
      std::array<std::uint8_t, 8> large{};
      if (!reader.read_exact(large.data(), large.size())) return std::nullopt;
      size = be64(large.data());
      header_length = 16;
    }
    if (size < header_length) return std::nullopt;
    // Offsets are kept inside the range so that nothing wraps around.
    const bool beyond = size > end - start;
    const std::uint64_t box_end = beyond ? end : start + size;
    // start lies below end, which is at most the file's length, so this cannot wrap.
    const std::uint64_t content_start = start + header_length;
    const std::uint64_t content_end = box_end;
    if (has_tag(header.data() + 4, "moov")) {
      if (auto found = find_mvhd_duration(reader, content_start, content_end, depth + 1))
        return found;
    } else if (has_tag(header.data() + 4, "mvhd")) {
      if (content_start >= content_end) return std::nullopt;
      return read_mvhd(reader, content_start);
    }
    if (beyond || end - box_end < 8) return std::nullopt;
    start = box_end;
  }
}

std::optional<std::uint64_t> probe_mp4_duration_micros(const std::filesystem::path& path) {
  ProbeReader reader(path);
  auto length = reader.length();
  if (!length) return std::nullopt;
  return find_mvhd_duration(reader, 0, *length, 0);
}

std::optional<std::uint64_t> probe_wav_duration_micros(const std::filesystem::path& path) {
  ProbeReader reader(path);
  if (!reader.is_open()) return std::nullopt;
  std::array<std::uint8_t, 16> head{};
  if (!reader.read_exact(head.data(), 12) || !has_tag(head.data(), "RIFF") ||
      !has_tag(head.data() + 8, "WAVE"))
    return std::nullopt;
  bool format_seen = false;
  std::uint32_t byte_rate = 0;
  for (;;) {
    std::array<std::uint8_t, 8> chunk{};
    if (!reader.read_exact(chunk.data(), chunk.size())) return std::nullopt;
    const std::uint64_t size = le32(chunk.data() + 4);
    const std::uint64_t pad = size & 1;
    if (has_tag(chunk.data(), "fmt ")) {
      // A format chunk shorter than its fixed fields is malformed.
      if (size < 16 || !reader.read_exact(head.data(), 16)) return std::nullopt;
      byte_rate = le32(head.data() + 8);
      format_seen = true;
      if (!reader.skip(size - 16 + pad)) return std::nullopt;
    } else if (has_tag(chunk.data(), "data")) {
      if (!format_seen || byte_rate == 0) return std::nullopt;
      return to_micros(size, byte_rate);
    } else if (!reader.skip(size + pad)) {
      return std::nullopt;
    }
  }
}

MediaProbe probe_material_media(const std::string& path) {
  MediaProbe probe;
  switch (kind_for(path)) {
    case ProbeKind::Image:
      if (auto dims = probe_image_size(path)) {
        probe.width = std::max<std::uint32_t>(dims->width, 1);
        probe.height = std::max<std::uint32_t>(dims->height, 1);
      }
      break;
    case ProbeKind::Mp4:
      probe.duration_micros = probe_mp4_duration_micros(path);
      break;
    case ProbeKind::Wav:
      probe.duration_micros = probe_wav_duration_micros(path);
      break;
    case ProbeKind::None:
      break;
  }
  return probe;
}

}  // namespace velmora
