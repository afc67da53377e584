/*
 * Turns log files on disk into one newest-first answer. read_logs finds the folder, lists its
 * files newest first and reads the tail of each against a byte budget that they share.
 * parse_log_records makes redacted records of those bytes in file order, and read_logs walks them
 * backwards, filters them and moves the matches into the response. The filters therefore see only
 * redacted text, and the page's limit, applied last, counts matching records rather than lines
 * read.
 */
#include "commands/diagnostic_log/reader.hpp"
#include "util/json.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "base/logging/log_folders.hpp"
#include "base/logging/record_format.hpp"
#include "base/logging/redaction.hpp"
#include "util/ascii_case.hpp"
#include "util/record_table.hpp"
#include "util/regex.hpp"
#include "util/utf8.hpp"

namespace velmora::diagnostic_log {
namespace {

using log::redact_log_line;

// Built on first use and shared by later calls. It accepts `storyboard.log` with or without a
// dated ending, while `storyboard.log.1` is refused.
const regex::Pattern& log_file_name_pattern() {
  static const regex::Pattern p(R"re(^storyboard\.log(?:\.\d{4}-\d{2}-\d{2})?$)re");
  return p;
}

struct LogFile {
  std::filesystem::path path;
  std::string name;
  std::optional<std::int64_t> modified_ns;
};

// Trimmed, at most 200 characters, lower-cased; nothing when that leaves nothing.
std::optional<std::string> normalise_filter(const std::optional<std::string>& filter) {
  if (!filter) return std::nullopt;
  // Trimming comes first so that leading blanks do not use up the character allowance.
  std::string_view text = utf8::take_code_points(utf8::trim_white_space(*filter), kMaxFilterChars);
  if (text.empty()) return std::nullopt;
  return utf8::to_lower(text);
}

// The page's text filters, normalised once per call. An absent or blank one lets every record
// through; those given must all hold.
struct QueryFilter {
  std::optional<std::string> severity, source, query;

  explicit QueryFilter(const DiagnosticLogQueryDto& dto)
      : severity(normalise_filter(dto.severity)),
        source(normalise_filter(dto.source)),
        query(normalise_filter(dto.query)) {}

  // Severity must be equal apart from ASCII case, source need only contain its text, and the free
  // text may be in either source or message. With source "render" and query "timeout", an entry
  // from "app::render" saying "Timeout after 5 s" passes, but severity "err" does not match
  // "error".
  bool passes(const DiagnosticLogEntry& entry) const {
    if (severity && !ascii_iequals(entry.severity, *severity)) return false;
    if (!source && !query) return true;
    std::string lower_source = utf8::to_lower(entry.source);
    if (source && lower_source.find(*source) == std::string::npos) return false;
    if (query && lower_source.find(*query) == std::string::npos &&
        utf8::to_lower(entry.message).find(*query) == std::string::npos)
      return false;
    return true;
  }
};

// No limit gives 100, a limit of 0 becomes 1, and 1000 becomes 250.
std::uint32_t effective_limit(const std::optional<std::uint32_t>& limit) {
  if (!limit) return kDefaultLimit;
  return std::clamp<std::uint32_t>(*limit, 1, kMaxCollected);
}

// Appends a continuation line to a record's message while the message stays near 4096 bytes.
void append_continuation(std::string& message, std::string_view line) {
  // The room has to hold the line feed as well. With 4090 bytes in the message it is 6: a line of
  // up to 5 bytes fits whole, and a longer one gives at most 2 bytes plus "...", which again ends
  // at 4096.
  std::size_t room = message.size() > kMaxLineBytes ? 0 : kMaxLineBytes - message.size();
  if (room <= 1) return;
  message += '\n';
  if (line.size() <= room - 1) {
    message.append(line);
  } else {
    message.append(utf8::cut_to_boundary(line, room < 4 ? 0 : room - 4));
    message += "...";
  }
}

// Later modification first, files without a time last, then file names in descending byte order.
bool newer_first(const LogFile& a, const LogFile& b) {
  // With equal times, a dated name comes before plain `storyboard.log`, which is a prefix of it
  // and so the smaller string.
  if (a.modified_ns != b.modified_ns) {
    if (!a.modified_ns || !b.modified_ns) return a.modified_ns.has_value();
    return *a.modified_ns > *b.modified_ns;
  }
  return a.name > b.name;
}

// Lets the unique_ptr close the directory on every way out of the listing.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

std::expected<std::vector<LogFile>, std::string> list_log_files(
    const std::filesystem::path& folder) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return std::unexpected(std::string(kLogsUnavailable));
  std::vector<LogFile> files;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) break;  // an unreadable entry ends the listing like its end
    std::string name = utf8::decode_lossy(entry->d_name);
    if (!log_file_name_pattern().match_whole(name)) continue;
    LogFile file{folder / entry->d_name, std::move(name), std::nullopt};
    struct stat st {};
    // lstat does not follow links, so a link or folder is left out even when its name matches.
    if (::lstat(file.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Seconds and nanoseconds become one number, so that files changed within the same second
    // still sort by time: 5 s and 20 ns give 5,000,000,020.
    file.modified_ns =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    files.push_back(std::move(file));
  }
  std::sort(files.begin(), files.end(), newer_first);
  // The cut must follow the sort, or the directory's own order would decide which files are kept.
  if (files.size() > kMaxLogFiles) files.resize(kMaxLogFiles);
  return files;
}

// The flag travels with the bytes because parse_log_records needs it to know whether the first
// line is whole.
struct Tail {
  std::string bytes;
  bool from_file_start = true;
};

// The last `budget` bytes of the file (all of it when it is smaller), the size taken once.
std::expected<Tail, std::string> read_tail(const std::filesystem::path& path, std::size_t budget) {
  // O_NOFOLLOW makes the open fail if the name has become a link since the listing's lstat.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(std::string(kLogsUnavailable));
  struct stat st {};
  std::size_t size =
      ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  // Fixed before reading, so text that the writer adds meanwhile waits for a later call. With a
  // budget of 1000 and a file of 2500 bytes, 1000 are wanted and reading starts at offset 1500.
  std::size_t wanted = std::min(budget, size);
  if (size > budget && ::lseek(fd, static_cast<off_t>(size - wanted), SEEK_SET) < 0) {
    ::close(fd);
    return std::unexpected(std::string(kLogsUnavailable));
  }
  std::string bytes(wanted, '\0');
  std::size_t got = 0;
  // One read may return less than was asked for, so the loop goes on until the buffer is full. An
  // interrupted read is tried again, and a return of 0, as when the file has become shorter, ends
  // it with what has arrived.
  while (got < wanted) {
    ssize_t n = ::read(fd, bytes.data() + got, wanted - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::unexpected(std::string(kLogsUnavailable));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Takes off the zero bytes that a short read left unfilled, which would otherwise be parsed as
  // log text.
  bytes.resize(got);
  return Tail{std::move(bytes), size <= budget};
}

}  // namespace

std::expected<DiagnosticLogQueryDto, std::string> DiagnosticLogQueryDto::read(const Json& value) {
  using Query = DiagnosticLogQueryDto;
  static constexpr record::Table kQuery{
      "DiagnosticLogQueryDto",
      record::Rules{.refuse_repeated_members = true},
      record::optional("severity", &Query::severity),
      record::optional("source", &Query::source),
      record::optional("query", &Query::query),
      record::optional("limit", &Query::limit),
  };
  return kQuery.read(value);
}

Json DiagnosticLogEntry::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["timestamp"] = record::optional_json(timestamp);
  j["severity"] = severity;
  j["source"] = source;
  j["message"] = message;
  return j;
}

Json DiagnosticLogsResponse::to_json() const {
  Json list = Json::array();
  for (const auto& e : entries) list.push_back(e.to_json());
  Json j = Json::object();
  j["available"] = available;
  j["entries"] = std::move(list);
  return j;
}

std::vector<DiagnosticLogEntry> parse_log_records(std::string_view file_name,
                                                  std::string_view bytes, bool from_file_start) {
  std::size_t index = 0;
  // From "lf\nnext\n" the piece "lf" is dropped and "next" gets index 1. When the bytes hold no
  // line feed, nothing is left to parse.
  if (!from_file_start) {
    std::size_t newline = bytes.find('\n');
    bytes.remove_prefix(newline == std::string_view::npos ? bytes.size() : newline + 1);
    index = 1;
  }
  const std::string text = utf8::decode_lossy(bytes);
  const log::RecordLinePattern& shape = log::record_line_pattern();
  std::vector<DiagnosticLogEntry> records;
  // Blank lines use up an index too, since `continue` still runs the increment. The count starts
  // with the bytes read, so in a tail it is not the line number within the file.
  for (std::size_t start = 0; start < text.size(); ++index) {
    std::size_t newline = text.find('\n', start);
    std::size_t end = newline == std::string::npos ? text.size() : newline;
    std::string_view raw(text.data() + start, end - start);
    if (newline != std::string::npos && raw.ends_with('\r')) raw.remove_suffix(1);
    start = newline == std::string::npos ? text.size() : newline + 1;

    // Redaction sees the whole line before it is cut, because a secret split at the limit could
    // lose the shape its pattern looks for.
    const std::string redacted = redact_log_line(raw);
    const std::string line =
        utf8::cut_with_ellipsis(utf8::trim_white_space(redacted), kMaxLineBytes);
    if (line.empty()) continue;
    std::string id = fmt::format("{}:{}", file_name, index);
    if (auto m = shape.pattern.match_whole(line)) {
      records.push_back({std::move(id), std::string(m->group(line, shape.timestamp)),
                         ascii_lower(m->group(line, shape.severity)),
                         utf8::cut_with_ellipsis(m->group(line, shape.source), kMaxSourceBytes),
                         utf8::cut_with_ellipsis(m->group(line, shape.message), kMaxLineBytes)});
    } else if (records.empty()) {
      records.push_back({std::move(id), std::nullopt, "info", "application", line});
    } else {
      append_continuation(records.back().message, line);
    }
  }
  return records;
}

std::expected<DiagnosticLogsResponse, std::string> read_logs(
    const std::vector<std::filesystem::path>& candidates, const DiagnosticLogQueryDto& query) {
  // The folder the writer writes in: a folder that exists but could take no log file is no log
  // folder, and the log is then not available.
  const auto folder = log::find_log_directory(candidates);
  DiagnosticLogsResponse response;
  // Having no folder is an answer rather than an error: `available` stays false and the list stays
  // empty.
  if (!folder) return response;
  response.available = true;

  auto files = list_log_files(*folder);
  if (!files) return std::unexpected(files.error());
  const QueryFilter filter(query);
  // If the newest file takes 700,000 bytes, the next one can give at most 348,576 from its end.
  std::size_t budget = kMaxLogReadBytes;
  auto& result = response.entries;
  for (const auto& file : *files) {
    if (budget == 0 || result.size() >= kMaxCollected) break;
    auto tail = read_tail(file.path, budget);
    if (!tail) return std::unexpected(tail.error());
    budget -= tail->bytes.size();
    auto records = parse_log_records(file.name, tail->bytes, tail->from_file_start);
    // Records come oldest first within a file, so the backward walk keeps the whole answer newest
    // first. The filter has to run before the move, which may empty the entry.
    for (auto it = records.rbegin(); it != records.rend(); ++it)
      if (filter.passes(*it)) result.push_back(std::move(*it));
    if (result.size() > kMaxCollected) result.resize(kMaxCollected);
  }
  // The page's limit trims the finished list and does not shorten the reading.
  if (result.size() > effective_limit(query.limit)) result.resize(effective_limit(query.limit));
  return response;
}

}  // namespace velmora::diagnostic_log
