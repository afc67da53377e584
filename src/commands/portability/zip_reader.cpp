#include "commands/portability/zip_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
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

// A libzip source over a shared open file: reads go through pread at this source's own offset,
// so the readers of one file on several threads never move each other's position. The size is the
// file's as it is now, as for a fresh open of it: a reader made after the file was rewritten in
// place reads the new content whole (and its checks then refuse what changed).
struct SharedFileSource {
  std::shared_ptr<const NamedFile> file;
  zip_uint64_t offset = 0;
  zip_error_t error;

  explicit SharedFileSource(std::shared_ptr<const NamedFile> f) : file(std::move(f)) {
    zip_error_init(&error);
  }
  ~SharedFileSource() { zip_error_fini(&error); }

  zip_int64_t fail(int zip_code, int system_code) {
    zip_error_set(&error, zip_code, system_code);
    return -1;
  }

  std::optional<zip_uint64_t> current_size() {
    struct stat info {};
    if (::fstat(file->fd(), &info) != 0) {
      zip_error_set(&error, ZIP_ER_READ, errno);
      return std::nullopt;
    }
    return static_cast<zip_uint64_t>(info.st_size);
  }

  zip_int64_t read(void* data, zip_uint64_t length) {
    for (;;) {
      const ssize_t n =
          ::pread(file->fd(), data, static_cast<std::size_t>(length), static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(ZIP_ER_READ, errno);
      offset += static_cast<zip_uint64_t>(n);
      return n;
    }
  }

  static zip_int64_t callback(void* userdata, void* data, zip_uint64_t length,
                              zip_source_cmd_t command) {
    auto* source = static_cast<SharedFileSource*>(userdata);
    switch (command) {
      case ZIP_SOURCE_OPEN:
        source->offset = 0;
        return 0;
      case ZIP_SOURCE_READ:
        return source->read(data, length);
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_STAT: {
        if (length < sizeof(zip_stat_t)) return source->fail(ZIP_ER_INVAL, 0);
        auto* st = static_cast<zip_stat_t*>(data);
        auto size = source->current_size();
        if (!size) return -1;
        zip_stat_init(st);
        st->size = *size;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&source->error, data, length);
      case ZIP_SOURCE_FREE:
        delete source;
        return 0;
      case ZIP_SOURCE_SEEK: {
        auto size = source->current_size();
        if (!size) return -1;
        zip_int64_t at =
            zip_source_seek_compute_offset(source->offset, *size, data, length, &source->error);
        if (at < 0) return -1;
        source->offset = static_cast<zip_uint64_t>(at);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(source->offset);
      case ZIP_SOURCE_ACCEPT_EMPTY:
        return 0;  // an empty file is no archive, as for a file libzip opens itself
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS,
                                              ZIP_SOURCE_ACCEPT_EMPTY, -1);
      default:
        return source->fail(ZIP_ER_OPNOTSUPP, 0);
    }
  }
};

}  // namespace

std::expected<ZipReader, ZipOpenError> ZipReader::over(std::shared_ptr<const NamedFile> file) {
  auto* state = new SharedFileSource(std::move(file));
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_function_create(&SharedFileSource::callback, state, &error);
  if (source == nullptr) {
    delete state;
    int code = zip_error_code_zip(&error);
    zip_error_fini(&error);
    return std::unexpected(ZipOpenError{ZipOpenError::Kind::Archive, code_text(code)});
  }
  std::shared_ptr<const NamedFile> kept = state->file;
  ::zip* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    zip_source_free(source);  // and with it `state`
    int code = zip_error_code_zip(&error);
    zip_error_fini(&error);
    return std::unexpected(ZipOpenError{ZipOpenError::Kind::Archive, code_text(code)});
  }
  zip_error_fini(&error);
  return ZipReader(archive, std::move(kept));
}

std::expected<ZipReader, ZipOpenError> ZipReader::open(const std::filesystem::path& path) {
  auto file = NamedFile::open(path);
  if (!file) return std::unexpected(ZipOpenError{ZipOpenError::Kind::Io, file.error().message});
  return over(std::make_shared<const NamedFile>(std::move(*file)));
}

std::expected<ZipReader, ZipOpenError> ZipReader::another() const {
  return over(file_);
}

ZipReader::ZipReader(ZipReader&& other) noexcept
    : archive_(std::exchange(other.archive_, nullptr)), file_(std::move(other.file_)) {}

ZipReader& ZipReader::operator=(ZipReader&& other) noexcept {
  if (this != &other) {
    if (archive_ != nullptr) zip_discard(archive_);
    archive_ = std::exchange(other.archive_, nullptr);
    file_ = std::move(other.file_);
  }
  return *this;
}

ZipReader::~ZipReader() {
  if (archive_ != nullptr) zip_discard(archive_);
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
