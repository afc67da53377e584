#include "commands/portability/zip_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "commands/portability/limits.hpp"
#include "util/named_file.hpp"

namespace velmora {
namespace {

std::string code_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

}  // namespace

std::expected<ZipReader, ZipOpenError> ZipReader::over(int fd) {
  int kept = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (kept < 0) {
    int number = errno;
    ::close(fd);
    return std::unexpected(ZipOpenError{ZipOpenError::Kind::Io, std::strerror(number)});
  }
  int code = 0;
  ::zip* archive = zip_fdopen(fd, ZIP_RDONLY, &code);
  if (archive == nullptr) {
    ::close(fd);
    ::close(kept);
    return std::unexpected(ZipOpenError{ZipOpenError::Kind::Archive, code_text(code)});
  }
  return ZipReader(archive, kept);
}

std::expected<ZipReader, ZipOpenError> ZipReader::open(const std::filesystem::path& path) {
  auto file = NamedFile::open(path);
  if (!file) return std::unexpected(ZipOpenError{ZipOpenError::Kind::Io, file.error().message});
  return over(file->release());
}

std::expected<ZipReader, ZipOpenError> ZipReader::another() const {
  // A fresh open of the same file: a duplicated descriptor would share its position.
  std::string self = "/proc/self/fd/" + std::to_string(fd_);
  int fd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ZipOpenError{ZipOpenError::Kind::Io, std::strerror(errno)});
  struct stat mine {
  }, theirs{};
  if (::fstat(fd_, &mine) != 0 || ::fstat(fd, &theirs) != 0 || mine.st_ino != theirs.st_ino ||
      mine.st_dev != theirs.st_dev) {
    ::close(fd);
    return std::unexpected(ZipOpenError{ZipOpenError::Kind::Io, "the bundle file changed"});
  }
  return over(fd);
}

ZipReader::ZipReader(ZipReader&& other) noexcept
    : archive_(std::exchange(other.archive_, nullptr)), fd_(std::exchange(other.fd_, -1)) {}

ZipReader& ZipReader::operator=(ZipReader&& other) noexcept {
  if (this != &other) {
    if (archive_ != nullptr) zip_discard(archive_);
    if (fd_ >= 0) ::close(fd_);
    archive_ = std::exchange(other.archive_, nullptr);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ZipReader::~ZipReader() {
  if (archive_ != nullptr) zip_discard(archive_);
  if (fd_ >= 0) ::close(fd_);
}

std::uint64_t ZipReader::entry_count() const {
  zip_int64_t n = zip_get_num_entries(archive_, 0);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

std::expected<ZipEntryInfo, std::string> ZipReader::entry(std::uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive_, index, 0, &st) != 0)
    return std::unexpected(std::string(zip_strerror(archive_)));
  constexpr zip_uint64_t kNeeded =
      ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
  if ((st.valid & kNeeded) != kNeeded || st.name == nullptr)
    return std::unexpected(std::string("damaged entry record"));
  if (st.encryption_method != ZIP_EM_NONE)
    return std::unexpected(std::string("encrypted entries are not supported"));
  if (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)
    return std::unexpected(std::string("unsupported compression method"));
  return ZipEntryInfo{st.name, st.size};
}

std::expected<std::optional<std::uint64_t>, std::string> ZipReader::locate(
    std::string_view name) const {
  std::string key(name);
  zip_int64_t index = zip_name_locate(archive_, key.c_str(), 0);
  if (index >= 0) return std::optional<std::uint64_t>(static_cast<std::uint64_t>(index));
  zip_error_t* error = zip_get_error(archive_);
  if (zip_error_code_zip(error) == ZIP_ER_NOENT) {
    zip_error_clear(archive_);
    return std::optional<std::uint64_t>{};
  }
  return std::unexpected(std::string(zip_error_strerror(error)));
}

std::expected<std::string, std::string> ZipReader::read(std::uint64_t index, std::uint64_t cap,
                                                        const std::function<bool()>& stop) const {
  // Room for `cap` bytes at once: storage this large is mapped on its own, so the pages the entry
  // does not fill are never touched and are given back with it, and a growing entry is never
  // copied into larger storage (which would hold it twice and leave the smaller copies with the
  // thread's allocator).
  std::string out;
  out.reserve(static_cast<std::size_t>(cap));
  auto passed = stream(index, cap, [&](std::string_view bytes) { out.append(bytes); }, stop);
  if (!passed) return std::unexpected(std::move(passed.error()));
  return out;
}

std::expected<std::uint64_t, std::string> ZipReader::stream(std::uint64_t index, std::uint64_t cap,
                                                            const Sink& sink,
                                                            const std::function<bool()>& stop) const {
  if (auto info = entry(index); !info) return std::unexpected(info.error());
  zip_file_t* file = zip_fopen_index(archive_, index, 0);
  if (file == nullptr) return std::unexpected(std::string(zip_strerror(archive_)));
  std::uint64_t done = 0;
  std::vector<char> chunk(kZipReadChunkBytes);
  while (done < cap) {
    if (stop && stop()) {
      zip_fclose(file);
      return std::unexpected(std::string("stopped"));
    }
    std::uint64_t want = std::min<std::uint64_t>(chunk.size(), cap - done);
    zip_int64_t n = zip_fread(file, chunk.data(), want);
    if (n < 0) {
      std::string message = zip_file_strerror(file);
      zip_fclose(file);
      return std::unexpected(std::move(message));
    }
    if (n == 0) break;
    done += static_cast<std::uint64_t>(n);
    sink(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
  }
  zip_fclose(file);
  return done;
}

}  // namespace velmora
