/*
 * Builds a ZIP archive in memory from a list of entries. forge_zip grows two strings side by side,
 * the local headers with their data and the central directory, then joins them and adds the end
 * record. The deflate helpers supply entry data, and the caller's overrides change what the
 * headers claim without changing that data.
 */
#include "support/zip_forge.hpp"

#include <zlib.h>

#include <fstream>
#include <stdexcept>

namespace velmora::test {
namespace {

// Writes the low byte first, as ZIP fields need; bits above the sixteenth are dropped. Through
// put32, 0x04034b50 becomes the bytes 50 4b 03 04.
void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

// Feeds `chunk` to the stream `repeat` times, then finishes it.
std::string deflate_repeated(const std::string& chunk, std::uint64_t repeat) {
  z_stream z{};
  // Negative window bits make zlib leave out its header and checksum, which a ZIP entry must not
  // carry.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  std::string out;
  char buffer[65536];
  // A full output buffer means more may be pending, so the loop goes round again; when finishing,
  // it also goes on until zlib reports the end of the stream.
  auto pump = [&](int flush) {
    int rc;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      rc = deflate(&z, flush);
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  };
  for (std::uint64_t i = 0; i < repeat; ++i) {
    // deflate moves next_in and avail_in forward, so both are set anew for each repeat.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
    z.avail_in = static_cast<uInt>(chunk.size());
    pump(Z_NO_FLUSH);
  }
  z.next_in = nullptr;
  z.avail_in = 0;
  pump(Z_FINISH);
  deflateEnd(&z);
  return out;
}

}  // namespace

std::string raw_deflate(const std::string& bytes) {
  return deflate_repeated(bytes, 1);
}

std::string raw_deflate_zeros(std::uint64_t length) {
  constexpr std::uint64_t kChunk = 1 << 20;
  std::string out = deflate_repeated(std::string(kChunk, '\0'), length / kChunk);
  if (length % kChunk != 0) throw std::invalid_argument("length must be a multiple of 1 MiB");
  return out;
}

std::string forge_zip(const std::vector<ForgedEntry>& entries) {
  std::string body, directory;
  constexpr std::uint32_t kDosTime = 0, kDosDate = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
  for (const auto& e : entries) {
    // Raw data wins over compression. The checksum and the default size still come from `content`,
    // whatever bytes are written.
    std::string data = e.raw_data ? *e.raw_data : e.deflate ? raw_deflate(e.content) : e.content;
    std::uint32_t crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.content.data()), e.content.size()));
    std::uint32_t size = e.declared_size.value_or(static_cast<std::uint32_t>(e.content.size()));
    // An override changes the number in the headers, not how the data was packed.
    std::uint16_t method = e.method.value_or(e.deflate ? 8 : 0);
    // Bit 11 marks the name as UTF-8. The encryption bit is set without encrypting anything.
    std::uint16_t flags = 0x0800 | (e.encrypted ? 1 : 0);
    // Taken before the local header is added, because the directory record must point at that
    // header's first byte.
    std::uint32_t offset = static_cast<std::uint32_t>(body.size());
    put32(body, 0x04034b50);
    put16(body, 20);
    put16(body, flags);
    put16(body, method);
    put16(body, kDosTime);
    put16(body, kDosDate);
    put32(body, crc);
    put32(body, static_cast<std::uint32_t>(data.size()));
    put32(body, size);
    put16(body, static_cast<std::uint32_t>(e.name.size()));
    put16(body, 0);
    body += e.name;
    body += data;

    put32(directory, 0x02014b50);
    put16(directory, 0x031e);
    put16(directory, 20);
    put16(directory, flags);
    put16(directory, method);
    put16(directory, kDosTime);
    put16(directory, kDosDate);
    put32(directory, crc);
    put32(directory, static_cast<std::uint32_t>(data.size()));
    put32(directory, size);
    put16(directory, static_cast<std::uint32_t>(e.name.size()));
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put32(directory, 0100644u << 16);
    put32(directory, offset);
    directory += e.name;
  }
  std::string out = body + directory;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(directory.size()));
  // The directory follows the body directly, so the body's length is the directory's offset.
  put32(out, static_cast<std::uint32_t>(body.size()));
  put16(out, 0);
  return out;
}

void write_forged_zip(const std::filesystem::path& path, const std::vector<ForgedEntry>& entries) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string bytes = forge_zip(entries);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace velmora::test
