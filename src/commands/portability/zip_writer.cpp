/*
 * Builds a ZIP archive through libzip by giving it callbacks on both sides: one that reads an
 * entry's bytes from a ZipEntrySource, and one that writes the finished archive into the caller's
 * descriptor. Creating the writer and adding entries merely registers sources and attributes; the
 * content flows during commit, when zip_close pulls from the entry callbacks and pushes to the
 * archive callback. A failure slot shared between the writer and its entry callbacks carries a
 * source's own error text past libzip, whose errors hold just codes. Commit ends the writer's use,
 * since it gives up the libzip handle whether it succeeds or fails.
 */
#include "commands/portability/zip_writer.hpp"

#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace velmora {
namespace {

// Serves an entry from a string it owns, so the caller's buffer need not live until commit.
class BytesSource : public ZipEntrySource {
 public:
  explicit BytesSource(std::string bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t size() const override { return bytes_.size(); }
  std::expected<void, std::string> open() override {
    // Starting over here lets the source be opened again and give the same bytes.
    offset_ = 0;
    return {};
  }
  std::expected<std::size_t, std::string> read(char* out, std::size_t capacity) override {
    // offset_ never passes the size, so the subtraction cannot wrap. With 10 bytes and a capacity
    // of 4, the calls give 4, 4, 2 and then 0, which marks the end.
    std::size_t n = std::min(capacity, bytes_.size() - offset_);
    bytes_.copy(out, n, offset_);
    offset_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t offset_ = 0;
};

// What libzip holds for one entry: the source, the archive's first-failure slot and the error
// libzip asks for after a failed command.
struct Callback {
  std::unique_ptr<ZipEntrySource> source;
  // Shared rather than a pointer into the writer, because the writer can be moved while libzip
  // still holds this callback.
  std::shared_ptr<std::string> failure;
  zip_error_t error;
  bool opened = false;

  zip_int64_t fail(std::string text) {
    // A later error leaves the first text in place. libzip itself gets a plain read error, and
    // commit prefers the text kept here.
    if (failure->empty()) *failure = std::move(text);
    zip_error_set(&error, ZIP_ER_READ, 0);
    return -1;
  }
};

// Answers libzip's commands for one entry; a negative return makes libzip ask for the details with
// ZIP_SOURCE_ERROR.
zip_int64_t source_callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* cb = static_cast<Callback*>(user);
  switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = cb->source->size();
      st->valid |= ZIP_STAT_SIZE;
      if (cb->source->deflated()) {
        // Already compressed: libzip copies the stream and asks again for the CRC at its end.
        st->comp_method = ZIP_CM_DEFLATE;
        st->valid |= ZIP_STAT_COMP_METHOD;
        // The CRC is marked valid only once the source knows it, so a stat made before the stream
        // has been read leaves it out.
        if (auto crc = cb->source->crc32()) {
          st->crc = *crc;
          st->valid |= ZIP_STAT_CRC;
        }
      }
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_OPEN:
      if (auto r = cb->source->open(); !r) return cb->fail(std::move(r.error()));
      cb->opened = true;
      return 0;
    case ZIP_SOURCE_READ: {
      auto r = cb->source->read(static_cast<char*>(data), static_cast<std::size_t>(len));
      if (!r) return cb->fail(std::move(r.error()));
      return static_cast<zip_int64_t>(*r);
    }
    case ZIP_SOURCE_CLOSE:
      if (cb->opened) cb->source->close();
      cb->opened = false;
      return 0;
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&cb->error, data, len);
    case ZIP_SOURCE_FREE:
      // A source still open when libzip drops it is closed here; the flag keeps it from being
      // closed twice, or closed after a failed open.
      if (cb->opened) cb->source->close();
      zip_error_fini(&cb->error);
      delete cb;
      return 0;
    default:
      zip_error_set(&cb->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// The message belongs to the archive, so it is copied out and must be taken before the archive is
// discarded.
std::string archive_error(::zip* archive) {
  return "write-failed:" + std::string(zip_strerror(archive));
}

// The archive itself, written into an open file from its start: libzip's own file source would
// write a sibling of a path and rename it onto that path, both by name, so that a folder moved
// away meanwhile would keep the sibling and the rename would reach whatever answers to the path.
// Here the caller made the file and renames it where it was made. Nothing is read back: the
// archive is always a new one.
struct ArchiveFile {
  int fd;  // the caller's
  zip_uint64_t offset = 0;
  zip_uint64_t end = 0;  // the length written so far
  zip_error_t error;

  zip_int64_t fail(int zip_code, int system_code) {
    zip_error_set(&error, zip_code, system_code);
    return -1;
  }
};

// Answers libzip's commands for the output file. The position is kept in the struct and each write
// names its offset, so the descriptor's own position plays no part.
zip_int64_t archive_callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* file = static_cast<ArchiveFile*>(user);
  switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(
          ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
          ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS,
          ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE,
          ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE, -1);
    case ZIP_SOURCE_STAT:
      // No archive is there to be read: libzip starts a new one.
      return file->fail(ZIP_ER_READ, ENOENT);
    case ZIP_SOURCE_BEGIN_WRITE:
      // Drops whatever the file held, so that a shorter archive leaves no old bytes after its end.
      if (::ftruncate(file->fd, 0) != 0) return file->fail(ZIP_ER_WRITE, errno);
      file->offset = file->end = 0;
      return 0;
    case ZIP_SOURCE_WRITE: {
      const char* bytes = static_cast<const char*>(data);
      zip_uint64_t done = 0;
      // pwrite may accept less than asked: if 60 of 100 bytes go through, the next turn writes the
      // other 40 at offset + 60.
      while (done < len) {
        ssize_t n =
            ::pwrite(file->fd, bytes + done, len - done, static_cast<off_t>(file->offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return file->fail(ZIP_ER_WRITE, errno);
        // Counted as an I/O error, since retrying a write that makes no progress could loop
        // forever.
        if (n == 0) return file->fail(ZIP_ER_WRITE, EIO);
        done += static_cast<zip_uint64_t>(n);
      }
      file->offset += done;
      // libzip can seek back to complete a header it already wrote. Writing 30 bytes at offset 0
      // of a 500-byte file must leave the end at 500, which seeks relative to the end rely on.
      file->end = std::max(file->end, file->offset);
      return static_cast<zip_int64_t>(done);
    }
    case ZIP_SOURCE_SEEK_WRITE: {
      zip_int64_t offset =
          zip_source_seek_compute_offset(file->offset, file->end, data, len, &file->error);
      if (offset < 0) return -1;
      file->offset = static_cast<zip_uint64_t>(offset);
      return 0;
    }
    case ZIP_SOURCE_TELL_WRITE:
      return static_cast<zip_int64_t>(file->offset);
    case ZIP_SOURCE_COMMIT_WRITE:
    case ZIP_SOURCE_ROLLBACK_WRITE:
    case ZIP_SOURCE_REMOVE:
      return 0;  // the caller renames or removes the file
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&file->error, data, len);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&file->error);
      delete file;
      return 0;
    default:  // reading: there is nothing to read
      return file->fail(ZIP_ER_OPNOTSUPP, 0);
  }
}

}  // namespace

std::expected<ZipWriter, std::string> ZipWriter::create(int fd) {
  // Owned by this function until a libzip source is made around it; from then on ZIP_SOURCE_FREE
  // deletes it.
  auto* file = new ArchiveFile{fd, 0, 0, {}};
  zip_error_init(&file->error);
  zip_error_t error;
  zip_error_init(&error);
  // Copies the message before zip_error_fini, which may release the text it points to.
  auto refused = [&]() -> std::expected<ZipWriter, std::string> {
    std::string text = "write-failed:" + std::string(zip_error_strerror(&error));
    zip_error_fini(&error);
    return std::unexpected(std::move(text));
  };
  zip_source_t* source = zip_source_function_create(archive_callback, file, &error);
  if (source == nullptr) {
    zip_error_fini(&file->error);
    delete file;
    return refused();
  }
  ::zip* archive = zip_open_from_source(source, ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) {
    zip_source_free(source);  // frees the file as well
    return refused();
  }
  zip_error_fini(&error);
  return ZipWriter(archive, std::make_shared<std::string>());
}

// The emptied handle keeps the moved-from writer's destructor from discarding the archive that now
// belongs here.
ZipWriter::ZipWriter(ZipWriter&& other) noexcept
    : archive_(std::exchange(other.archive_, nullptr)), failure_(std::move(other.failure_)) {}

ZipWriter::~ZipWriter() {
  // A writer dropped without commit frees the archive and its registered sources without writing
  // anything.
  if (archive_ != nullptr) zip_discard(archive_);
}

std::expected<void, std::string> ZipWriter::add(const std::string& name,
                                                std::unique_ptr<ZipEntrySource> source) {
  // Asked now because the source is moved into the callback on the next line.
  const bool deflated = source->deflated();
  auto* cb = new Callback{std::move(source), failure_, {}, false};
  zip_error_init(&cb->error);
  zip_source_t* zs = zip_source_function(archive_, source_callback, cb);
  // No libzip source exists to free the callback, so it is deleted by hand, and the entry source
  // goes with it.
  if (zs == nullptr) {
    zip_error_fini(&cb->error);
    delete cb;
    return std::unexpected(archive_error(archive_));
  }
  // On success the archive takes over the source, so the later failures must not free it. Without
  // an overwrite flag, a name already in the archive is refused.
  zip_int64_t index = zip_file_add(archive_, name.c_str(), zs, ZIP_FL_ENC_GUESS);
  if (index < 0) {
    zip_source_free(zs);
    return std::unexpected(archive_error(archive_));
  }
  auto i = static_cast<zip_uint64_t>(index);
  // An already compressed entry skips the level setting, as its stream is copied as it is. The
  // Unix mode sits in the upper 16 bits of the external attributes: 0100644 is 0x81A4, giving
  // 0x81A40000.
  if ((!deflated && zip_set_file_compression(archive_, i, ZIP_CM_DEFLATE, kZipDeflateLevel) != 0) ||
      zip_file_set_dostime(archive_, i, kZipDosTime, kZipDosDate, 0) != 0 ||
      zip_file_set_external_attributes(archive_, i, 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(kZipEntryMode) << 16) != 0)
    return std::unexpected(archive_error(archive_));
  return {};
}

std::expected<void, std::string> ZipWriter::add_bytes(const std::string& name, std::string bytes) {
  return add(name, std::make_unique<BytesSource>(std::move(bytes)));
}

std::expected<void, std::string> ZipWriter::commit() {
  // This is where the sources are read and the file is written. Success frees the archive, so the
  // handle is cleared to keep the destructor away from it.
  if (zip_close(archive_) == 0) {
    archive_ = nullptr;
    return {};
  }
  // A failed zip_close leaves the archive allocated: its message is still readable here, and it
  // has to be discarded afterwards.
  std::string text = failure_->empty() ? archive_error(archive_) : *failure_;
  zip_discard(archive_);
  archive_ = nullptr;
  return std::unexpected(std::move(text));
}

}  // namespace velmora
