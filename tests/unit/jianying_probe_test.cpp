// Measuring draft materials from their headers: the MP4 box walk, the WAV chunk walk, image sizes
// through the codec, the choice by extension, and damaged or random input.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "commands/jianying/media_probe.hpp"
#include "support/harness.hpp"
#include "support/images/image_fixtures.hpp"

namespace velmora {
namespace {

using test::TempDir;

// Gives the four bytes of v from the highest down, the order MP4 uses. The braces build the string
// from a list of characters, so zero bytes count and the length is 4 for every value.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
std::string be64(std::uint64_t v) {
  return be32(static_cast<std::uint32_t>(v >> 32)) + be32(static_cast<std::uint32_t>(v));
}
std::string le32(std::uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
          static_cast<char>(v >> 24)};
}
std::string le16(std::uint16_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8)};
}

// The size field counts its own 8-byte header as well as the content: box("free", "abc") declares
// 11.
std::string box(std::string_view type, const std::string& content) {
  return be32(static_cast<std::uint32_t>(8 + content.size())) + std::string(type) + content;
}
// A box with the 64-bit size form.
std::string large_box(std::string_view type, const std::string& content) {
  // A 32-bit size of 1 announces that the real size follows the type as 64 bits. The header is
  // then 16 bytes long, and the size counts them too.
  return be32(1) + std::string(type) + be64(16 + content.size()) + content;
}
// Version 0 keeps its times in 32 bits: after the 4 bytes of version and flags come two dates,
// then the timescale at content offset 12 and the duration at 16. The explicit length 4 keeps the
// zero bytes that a plain C string would lose.
std::string mvhd_v0(std::uint32_t timescale, std::uint32_t duration) {
  return box("mvhd", std::string("\0\0\0\0", 4) + be32(0) + be32(0) + be32(timescale) +
                         be32(duration) + std::string(80, '\0'));
}
// Version 1 widens the dates and the duration to 64 bits but not the timescale, which moves to
// content offset 20, with the duration at 24.
std::string mvhd_v1(std::uint32_t timescale, std::uint64_t duration) {
  return box("mvhd", std::string("\x01\0\0\0", 4) + be64(0) + be64(0) + be32(timescale) +
                         be64(duration) + std::string(80, '\0'));
}
// Wraps from the inside out, so `levels` is the number of moov boxes around `inner`.
std::string nested_moov(int levels, const std::string& inner) {
  std::string out = inner;
  for (int i = 0; i < levels; ++i) out = box("moov", out);
  return out;
}
const std::string kFtyp = box("ftyp", "isom" + be32(512) + "isomiso2mp41");

// The RIFF size leaves out its own 8-byte header but counts the "WAVE" tag, hence the 4.
std::string wav(const std::string& chunks) {
  return "RIFF" + le32(static_cast<std::uint32_t>(4 + chunks.size())) + "WAVE" + chunks;
}
// The byte rate stands at offset 8 of the body and is free of the other fields, so a case can pick
// any rate that makes its division easy. An odd `extra` gets a pad byte that the declared size
// does not count, as RIFF requires.
std::string fmt_chunk(std::uint32_t byte_rate, std::string extra = "") {
  std::string body = le16(1) + le16(2) + le32(48000) + le32(byte_rate) + le16(4) + le16(16) + extra;
  return "fmt " + le32(static_cast<std::uint32_t>(body.size())) + body +
         (body.size() % 2 ? std::string(1, '\0') : "");
}
// A data chunk header that declares `size` bytes; the samples themselves are not needed.
std::string data_header(std::uint32_t size) {
  return "data" + le32(size);
}

// The extension in `name` decides how the bytes are measured. Callers reuse one name for all their
// cases, so this relies on write_bytes replacing the earlier content.
std::optional<std::uint64_t> duration_of(const TempDir& dir, const std::string& name,
                                         const std::string& bytes) {
  auto path = dir.path() / name;
  test::write_bytes(path, bytes);
  return probe_material_media(path.string()).duration_micros;
}

// An empty `micros` means the probe must report the duration as unknown.
struct DurationCase {
  const char* what;
  std::string bytes;
  std::optional<std::uint64_t> micros;
};

TEST(MediaProbe, Mp4DurationFromTheMovieHeader) {
  // Spans more than three probe buffers, and the 17 extra bytes keep the next box off a buffer
  // boundary, so the moov behind it is found only by stepping over the declared size.
  const std::string mdat_content(3 * kProbeBufferBytes + 17, 'x');
  // Micros are duration * 1,000,000 / timescale: 1001 at 600 gives 1,668,333.3, cut to 1,668,333.
  // A duration of 2^62 seconds would overflow 64 bits in microseconds, so it is unknown. The
  // truncated case keeps 30 bytes: two 8-byte headers and 14 bytes of mvhd, which ends inside the
  // timescale. A moov that declares more than the file holds is still searched, while a size too
  // small for its own header ends the walk.
  const DurationCase cases[] = {
      {"v0", kFtyp + box("moov", mvhd_v0(1000, 12345)), 12'345'000},
      {"v0 rounded down", kFtyp + box("moov", mvhd_v0(600, 1001)), 1'668'333},
      {"v0 all ones is unknown", box("moov", mvhd_v0(600, 0xFFFFFFFFu)), std::nullopt},
      {"v1 32-bit all ones is a duration", box("moov", mvhd_v1(1, 0xFFFFFFFFull)),
       4'294'967'295'000'000ull},
      {"v1 64-bit all ones is unknown", box("moov", mvhd_v1(600, ~0ull)), std::nullopt},
      {"v1 too long for microseconds", box("moov", mvhd_v1(1, 1ull << 62)), std::nullopt},
      {"timescale 0", box("moov", mvhd_v0(0, 10)), std::nullopt},
      {"duration 0", box("moov", mvhd_v0(600, 0)), std::nullopt},
      {"moov after a large mdat", kFtyp + box("mdat", mdat_content) + box("moov", mvhd_v0(10, 25)),
       2'500'000},
      {"64-bit sizes", large_box("mdat", mdat_content) + large_box("moov", mvhd_v0(10, 25)),
       2'500'000},
      {"mvhd met at the top level", mvhd_v0(2, 3), 1'500'000},
      {"moov of size 0 reaches the end", be32(0) + "moov" + mvhd_v0(4, 1), 250'000},
      {"a size-0 box ends the walk", be32(0) + "free" + box("moov", mvhd_v0(4, 1)), std::nullopt},
      {"depth 4 is found", nested_moov(4, mvhd_v0(1, 7)), 7'000'000},
      {"depth 5 is not", nested_moov(5, mvhd_v0(1, 7)), std::nullopt},
      {"version 2 ends its moov",
       box("moov",
           box("mvhd", std::string("\x02\0\0\0", 4) + std::string(100, '\0')) + mvhd_v0(1, 9)),
       std::nullopt},
      {"a later top-level moov is still searched",
       box("moov", box("mvhd", std::string("\x02\0\0\0", 4)) + mvhd_v0(1, 9)) +
           box("moov", mvhd_v0(1, 5)),
       5'000'000},
      {"empty mvhd", box("moov", box("mvhd", "")), std::nullopt},
      {"truncated mvhd", box("moov", mvhd_v0(1, 9)).substr(0, 30), std::nullopt},
      {"box size below 8", be32(4) + "moov" + mvhd_v0(1, 9), std::nullopt},
      {"64-bit size below 16", be32(1) + "moov" + be64(12) + mvhd_v0(1, 9), std::nullopt},
      {"moov larger than the file", be32(4096) + "moov" + mvhd_v0(1, 9), 9'000'000},
      {"no moov", kFtyp + box("free", "abc"), std::nullopt},
      {"empty file", "", std::nullopt},
      {"not an MP4 at all", "hello, this is plain text and nothing more", std::nullopt},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Comparing the optionals keeps an unknown duration apart from a measured zero.
    EXPECT_EQ(duration_of(dir, "clip.mp4", c.bytes), c.micros);
  }
}

TEST(MediaProbe, WavDurationFromItsChunks) {
  // The declared 5 leaves out the pad byte. A walk that skipped only 5 bytes would read the next
  // chunk header one byte early.
  const std::string odd_list = "LIST" + le32(5) + "INFOx" + std::string(1, '\0');
  // The duration is the declared data size over the byte rate: 1,920,000 / 192,000 is 10 seconds,
  // although no samples follow. The 8-byte fmt chunk stops just before the byte rate. The RIFX and
  // AVI cases carry chunks that would give one second if the tags were ignored.
  const DurationCase cases[] = {
      {"odd LIST before data", wav(fmt_chunk(192'000) + odd_list + data_header(1'920'000)),
       10'000'000},
      {"longer fmt chunk", wav(fmt_chunk(8000, le16(0)) + data_header(4000)), 500'000},
      {"odd fmt chunk", wav(fmt_chunk(8000, "z") + data_header(4000)), 500'000},
      {"data before fmt", wav(data_header(1000) + fmt_chunk(192'000)), std::nullopt},
      {"byte rate 0", wav(fmt_chunk(0) + data_header(1000)), std::nullopt},
      {"fmt shorter than its fields",
       wav("fmt " + le32(8) + std::string(8, '\1') + data_header(1000)), std::nullopt},
      {"no data chunk", wav(fmt_chunk(192'000) + odd_list), std::nullopt},
      {"cut inside a chunk header", wav(fmt_chunk(192'000) + "da"), std::nullopt},
      {"not RIFF", "RIFX" + le32(4) + "WAVE" + fmt_chunk(1) + data_header(1), std::nullopt},
      {"RIFF but not WAVE", "RIFF" + le32(4) + "AVI " + fmt_chunk(1) + data_header(1),
       std::nullopt},
      {"shorter than the RIFF header", "RIFF", std::nullopt},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(duration_of(dir, "voice.wav", c.bytes), c.micros);
  }
}

// The extension alone chooses the measurement: the content never does, and letter case does not
// matter.
TEST(MediaProbe, ExtensionChoosesTheMeasurement) {
  TempDir dir;
  const std::string mp4 = box("moov", mvhd_v0(1, 3));
  const std::string png = test::make_png(1, 1, 6, 8);
  const std::string jpeg = test::make_jpeg(3, 2);
  struct Case {
    const char* name;
    // Refers to one of the strings above, which outlive the table.
    const std::string& bytes;
    std::optional<std::uint32_t> width, height;
    std::optional<std::uint64_t> micros;
  };
  // The last extension counts, so a.png.bak is no image, and .mp4 is a file name without an
  // extension. Among images the extension only selects the codec, which goes by the content: PNG
  // bytes named .jpg and JPEG bytes named .BMP are both measured. The last name checks that an
  // extension which is not UTF-8 is merely unknown.
  const Case cases[] = {
      {"CLIP.MP4", mp4, {}, {}, 3'000'000}, {"a.m4a", mp4, {}, {}, 3'000'000},
      {"a.MoV", mp4, {}, {}, 3'000'000},    {"a.webm", mp4, {}, {}, {}},
      {"a.mkv", mp4, {}, {}, {}},           {"a.mp3", mp4, {}, {}, {}},
      {"noext", mp4, {}, {}, {}},           {".mp4", mp4, {}, {}, {}},
      {"a.png.bak", png, {}, {}, {}},       {"png-named.jpg", png, 1, 1, {}},
      {"photo.jpeg", jpeg, 3, 2, {}},       {"photo.BMP", jpeg, 3, 2, {}},
      {"image.png", mp4, {}, {}, {}},       {"a.\xff\xfe", mp4, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir.path() / c.name;
    test::write_bytes(path, c.bytes);
    MediaProbe probe = probe_material_media(path.string());
    EXPECT_EQ(probe.width, c.width);
    EXPECT_EQ(probe.height, c.height);
    EXPECT_EQ(probe.duration_micros, c.micros);
  }
  // Missing files and folders are unknown too.
  EXPECT_FALSE(probe_material_media((dir.path() / "missing.png").string()).width);
  std::filesystem::create_directory(dir.path() / "folder.mp4");
  EXPECT_FALSE(probe_material_media((dir.path() / "folder.mp4").string()).duration_micros);
}

// A JPEG whose frame header lies behind more than the first read's worth of metadata segments.
TEST(MediaProbe, ImageHeaderFarIntoTheFile) {
  std::string jpeg = test::make_jpeg(5, 4);
  // An APP1 segment of the greatest length: the field 0xFFFF is 65535 and counts its own two
  // bytes, which leaves 65533 for the payload.
  std::string app_segment = "\xff\xe1" + std::string("\xff\xff", 2) + std::string(65533, 'm');
  std::string padding;
  while (padding.size() <= kImageHeadBytes) padding += app_segment;
  // Offset 2 is just behind the start-of-image marker, where metadata segments may stand, so the
  // picture stays valid.
  jpeg.insert(2, padding);
  TempDir dir;
  test::write_bytes(dir.path() / "big.jpg", jpeg);
  MediaProbe probe = probe_material_media((dir.path() / "big.jpg").string());
  EXPECT_EQ(probe.width, 5u);
  EXPECT_EQ(probe.height, 4u);

  // The whole file is read up to the one image-file bound, and not at all past it.
  const auto path = dir.path() / "big.jpg";
  // The bytes added are zeros behind the picture's own data, so the header still decodes and only
  // the file size is under test.
  std::filesystem::resize_file(path, kMaxImageFileBytes);  // sparse: costs no disk
  EXPECT_EQ(probe_material_media(path.string()).width, 5u);
  std::filesystem::resize_file(path, kMaxImageFileBytes + 1);
  EXPECT_FALSE(probe_material_media(path.string()).width);
}

// Damaged forms of valid files: cut, with bytes flipped, or with random headers. Every probe
// answers (run under the address sanitizer by scripts/test).
TEST(MediaProbe, RandomAndDamagedInputNeverFails) {
  // Paired by index with `names` below, so that damaged bytes still reach the parser of their own
  // format.
  const std::string seeds[] = {
      kFtyp + box("moov", box("trak", "") + mvhd_v0(600, 1001)) + box("mdat", "abc"),
      nested_moov(4, mvhd_v1(1, 7)),
      wav(fmt_chunk(192'000) + "LIST" + le32(3) + "abc" + std::string(1, '\0') + data_header(8) +
          "12345678"),
      test::make_png(2, 2, 6, 8),
      test::make_jpeg(2, 2),
  };
  const char* names[] = {"r.mp4", "r.mov", "r.wav", "r.png", "r.jpg"};
  // The fixed seed gives the same sequence on every run, so a failing round can be repeated.
  std::mt19937 random(20260215);
  TempDir dir;
  for (int round = 0; round < 400; ++round) {
    for (std::size_t s = 0; s < std::size(seeds); ++s) {
      std::string bytes = seeds[s];
      switch (round % 3) {
        case 0:
          // The + 1 lets the length run from 0 to the full size, so empty and uncut files occur as
          // well.
          bytes.resize(random() % (bytes.size() + 1));
          break;
        case 1:
          // Overwrites one to eight bytes, possibly the same one twice. The modulo needs a
          // non-empty string, which holds because each round starts from a fresh copy of a seed.
          for (int flips = 1 + random() % 8; flips > 0; --flips)
            bytes[random() % bytes.size()] = static_cast<char>(random());
          break;
        default:
          // The first 32 bytes hold the leading sizes and tags that steer the parsers. The minimum
          // guards against a seed shorter than that.
          for (std::size_t i = 0; i < std::min<std::size_t>(bytes.size(), 32); ++i)
            bytes[i] = static_cast<char>(random());
          break;
      }
      auto path = dir.path() / names[s];
      test::write_bytes(path, bytes);
      MediaProbe probe = probe_material_media(path.string());
      // Light damage may leave the size readable, so a width is allowed here but must not be zero.
      // Otherwise the check is that the call returns at all.
      if (probe.width) {
        EXPECT_GE(*probe.width, 1u);
      }
    }
  }
}

}  // namespace
}  // namespace velmora
