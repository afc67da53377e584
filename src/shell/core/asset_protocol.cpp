/*
 * Answers a request for a local file in two stages: the percent-encoded path goes through a chain
 * of checks, then the range header decides between a whole-file, single-part, multipart or 416
 * answer. The path is matched against the scope three times: as written, after links are resolved,
 * and as the target of the opened descriptor. The order matters, since each step relies on the one
 * before it. File bytes are not read here; the answer carries slices that share one open file
 * handle.
 */
#include "shell/core/asset_protocol.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/app_handle.hpp"
#include "base/log.hpp"
#include "util/glob.hpp"
#include "util/media_table.hpp"
#include "util/percent.hpp"
#include "util/uuid.hpp"

namespace velmora {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "velmora_lib::shell::asset_protocol";

// The folder is resolved on each call, so one that does not exist yet gives nothing, and its
// patterns match nothing until it appears.
std::optional<fs::path> canonical_folder(const fs::path& folder) {
  if (folder.empty()) return std::nullopt;
  char resolved[PATH_MAX];
  if (::realpath(folder.c_str(), resolved) == nullptr) return std::nullopt;
  return fs::path(resolved);
}

// Why a decoded path is not a plain absolute path, or nothing when it is one.
std::optional<std::string> invalid_path_reason(std::string_view path) {
  // System calls stop at a NUL, so the scope check would see a longer path than the one opened.
  if (path.find('\0') != std::string_view::npos) return "the path contains a NUL byte";
  if (!path.starts_with('/')) return "the path is not absolute";
  std::size_t start = 1;
  // The bound is inclusive so that the component after the last slash is checked too. Whole
  // components are compared: "/a/.." is refused, while "/a/..b" passes.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return "the path has a parent-directory component";
    start = end + 1;
  }
  return std::nullopt;
}

// Digits only, with blanks trimmed at both ends. A sign, trailing text or a value beyond 64 bits
// gives nothing, because from_chars must consume the whole text without an error.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct ByteRange {
  std::uint64_t first = 0, last = 0;  // inclusive
  // Cannot wrap for a fitted range, whose last byte is at most the file size minus one.
  std::uint64_t length() const { return last - first + 1; }
};

// The range cut to at most `cap` bytes.
ByteRange capped(ByteRange r, std::uint64_t cap) {
  // Comparing the difference avoids the overflow that length() could have. With a cap of 100,
  // 50-149 stays as it is (99 is below 100) and 50-150 becomes 50-149. The cap must be at least 1,
  // or last would fall before first.
  if (r.last - r.first >= cap) r.last = r.first + cap - 1;
  return r;
}

// Fits a range to the file and caps it; nothing when it is unsatisfiable.
std::optional<ByteRange> fit(const ByteRangeSpec& spec, std::uint64_t size, std::uint64_t cap) {
  // An empty file has no last byte, and size - 1 below would wrap.
  if (size == 0) return std::nullopt;
  ByteRange r;
  if (!spec.first) {
    if (!spec.last || *spec.last == 0) return std::nullopt;
    // For "-500", a file of 1000 bytes gives 500-999. One of 200 bytes gives 0-199, since the
    // minimum keeps the subtraction from wrapping.
    r.first = size - std::min(*spec.last, size);
    r.last = size - 1;
  } else {
    if (*spec.first >= size) return std::nullopt;
    r.first = *spec.first;
    // An open end, or one past the file, becomes the last byte: "900-5000" of 1000 bytes gives
    // 900-999.
    r.last = std::min(spec.last.value_or(size - 1), size - 1);
    if (r.last < r.first) return std::nullopt;
  }
  return capped(r, cap);
}

// The ranges fitted to the file, in file order, with overlapping and adjacent ones joined, so the
// parts together never hold more than the file. A joined range is capped like a single one.
std::vector<ByteRange> satisfiable_ranges(const std::vector<ByteRangeSpec>& specs,
                                          std::uint64_t size, std::uint64_t cap) {
  std::vector<ByteRange> fitted;
  for (const auto& spec : specs)
    if (auto r = fit(spec, size, cap)) fitted.push_back(*r);
  // The join below compares a range only with the last joined one, which works only in order of
  // first byte.
  std::sort(fitted.begin(), fitted.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.first < b.first; });
  std::vector<ByteRange> joined;
  for (const auto& r : fitted) {
    // The + 1 joins ranges that merely touch: 0-99 and 100-199 become 0-199. The maximum keeps the
    // longer end when a range lies inside the previous one, as 10-20 does in 0-99.
    if (!joined.empty() && r.first <= joined.back().last + 1)
      joined.back().last = std::max(joined.back().last, r.last);
    else
      joined.push_back(r);
  }
  // Joining can exceed the cap again, even though each range was already cut to it by fit.
  for (auto& r : joined) r = capped(r, cap);
  // Ranges beyond the limit are dropped from the end of the file order; the request is still
  // answered with the rest.
  if (joined.size() > kMaxAssetRangeParts) joined.resize(kMaxAssetRangeParts);
  return joined;
}

// "-0" does not count, as it asks for no bytes.
bool has_suffix_range(const std::vector<ByteRangeSpec>& specs) {
  return std::any_of(specs.begin(), specs.end(),
                     [](const ByteRangeSpec& s) { return !s.first && s.last && *s.last > 0; });
}

std::string content_range(const ByteRange& r, std::uint64_t size) {
  return "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" +
         std::to_string(size);
}

SchemeResponse refusal(int status) {
  SchemeResponse response;
  response.status = status;
  return response;
}

// The answer to a file that could not be opened or resolved: it does not exist (404), the
// process is out of descriptors or memory for now (503: the file itself is fine), or it may not
// be read (403).
int open_failure_status(int error) {
  if (error == ENOENT) return 404;
  if (error == EMFILE || error == ENFILE || error == ENOMEM) return 503;
  return 403;
}

// Opens a regular file for reading without following a link in its last component and without
// blocking on a FIFO, and checks that what was opened is the file that was checked.
std::expected<std::shared_ptr<FileHandle>, int> open_regular(const fs::path& canonical,
                                                             struct stat& info) {
  // If the last component has become a link since it was resolved, O_NOFOLLOW makes the open fail.
  // O_NOCTTY keeps a terminal device from becoming the controlling terminal.
  int fd = ::open(canonical.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(errno);
  auto handle = std::make_shared<FileHandle>(fd);
  if (::fstat(fd, &info) != 0) return std::unexpected(errno);
  // EISDIR stands for whatever is not a regular file, FIFOs and devices included. The caller logs
  // this value specially and answers 403.
  if (!S_ISREG(info.st_mode)) return std::unexpected(EISDIR);
  return handle;
}

// Where an open descriptor really points, so a path swapped after the checks is caught.
std::optional<fs::path> descriptor_path(int fd) {
  std::error_code ec;
  fs::path target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec) return std::nullopt;
  return target;
}

}  // namespace

AssetScope::AssetScope(std::vector<std::string> patterns, const AppPaths& paths)
    : patterns_(std::move(patterns)) {
  roots_ = {
      {"$APPDATA", paths.app_data}, {"$APPLOCALDATA", paths.app_local_data}, {"$TEMP", paths.temp}};
  // Longest variable first, so "$APPLOCALDATA" is not read as "$APPDATA" + "LOCALDATA".
  std::sort(roots_.begin(), roots_.end(),
            [](const Root& a, const Root& b) { return a.variable.size() > b.variable.size(); });
}

// Replaces a leading folder variable. A pattern without one is returned as written in both modes;
// a variable whose folder is empty or cannot be resolved gives nothing, so that pattern admits no
// path.
std::optional<std::string> AssetScope::expand(const std::string& pattern, bool canonical) const {
  for (const auto& root : roots_) {
    if (!pattern.starts_with(root.variable)) continue;
    std::optional<fs::path> folder =
        canonical ? canonical_folder(root.folder)
                  : (root.folder.empty() ? std::nullopt : std::optional<fs::path>(root.folder));
    if (!folder) return std::nullopt;
    std::string base = folder->string();
    while (base.size() > 1 && base.ends_with('/')) base.pop_back();
    return base + pattern.substr(root.variable.size());
  }
  return pattern;
}

bool AssetScope::allows(const fs::path& path) const {
  for (const auto& p : patterns_)
    if (auto pattern = expand(p, false); pattern && glob_match(*pattern, path.string()))
      return true;
  return false;
}

// Both sides must be canonical: if a scope folder is itself a link, files in it resolve to paths
// that the pattern as written would not match.
bool AssetScope::allows_canonical(const fs::path& canonical) const {
  for (const auto& p : patterns_)
    if (auto pattern = expand(p, true); pattern && glob_match(*pattern, canonical.string()))
      return true;
  return false;
}

// One bad part voids the whole header, and the caller then sends the whole file. "bytes=0-99,
// 200-, -50" gives three specs: both ends, only first, and only last.
std::optional<std::vector<ByteRangeSpec>> parse_range_header(std::string_view header) {
  constexpr std::string_view unit = "bytes=";
  if (!header.starts_with(unit)) return std::nullopt;
  header.remove_prefix(unit.size());
  std::vector<ByteRangeSpec> specs;
  while (true) {
    auto comma = header.find(',');
    // Without a comma the position is npos, and substr takes all that remains.
    std::string_view part = header.substr(0, comma);
    auto dash = part.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view a = part.substr(0, dash), b = part.substr(dash + 1);
    ByteRangeSpec spec;
    bool a_blank = a.find_first_not_of(" \t") == std::string_view::npos;
    bool b_blank = b.find_first_not_of(" \t") == std::string_view::npos;
    if (a_blank && b_blank) return std::nullopt;
    if (!a_blank && !(spec.first = parse_u64(a))) return std::nullopt;
    if (!b_blank && !(spec.last = parse_u64(b))) return std::nullopt;
    // A reversed range such as "9-5" is treated as malformed, so it does not lead to a 416.
    if (spec.first && spec.last && *spec.last < *spec.first) return std::nullopt;
    specs.push_back(spec);
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return specs;
}

// Only the last extension counts, so "a.tar.gz" is looked up as "gz". An unlisted extension falls
// back to plain binary.
std::string_view local_file_content_type(const fs::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);  // the dot
  const MediaRow* row = find_media_by_extension(MediaList::LocalAssets, ext, LetterCase::AnyAscii);
  return row ? row->type : "application/octet-stream";
}

SchemeResponse serve_local_asset(const AssetScope& scope, std::string_view url_path,
                                 std::optional<std::string_view> range,
                                 std::string_view page_origin, std::uint64_t max_range_bytes) {
  // Every return below goes through this, refusals included, so the page's origin can read the
  // status of a failed request too.
  auto respond = [&](SchemeResponse response) {
    response.headers.emplace_back("Access-Control-Allow-Origin", std::string(page_origin));
    return response;
  };
  // Only the URL's own slash is removed; the path's leading slash comes from decoding:
  // "/%2Fhome%2Fu%2Fa.png" becomes "/home/u/a.png". Decoding comes before validation so that
  // encoded separators and ".." are seen.
  if (url_path.starts_with('/')) url_path.remove_prefix(1);
  std::string path = percent_decode(url_path);
  if (auto reason = invalid_path_reason(path)) {
    log::error(kTarget, "asset protocol path \"{}\" is not valid: {}", log::escaped(path), *reason);
    return respond(refusal(403));
  }
  auto outside = [&] {
    log::error(kTarget, "asset protocol not configured to allow the path: {}", log::escaped(path));
    return respond(refusal(403));
  };
  // Checked before the file system is touched, so a path outside the scope gets 403 whether or not
  // it exists.
  if (!scope.allows(path)) return outside();

  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr)
    return respond(refusal(open_failure_status(errno)));
  fs::path canonical(resolved);
  if (!scope.allows_canonical(canonical)) return outside();

  struct stat info {};
  auto file = open_regular(canonical, info);
  if (!file) {
    if (file.error() == EISDIR)
      log::error(kTarget, "asset protocol refused a path that is not a regular file: {}",
                 log::escaped(path));
    return respond(refusal(open_failure_status(file.error())));
  }
  // O_NOFOLLOW guards only the last component. A parent folder swapped for a link after realpath
  // shows up here, in the path of the file actually opened.
  auto opened = descriptor_path((*file)->fd());
  if (!opened || !scope.allows_canonical(*opened)) return outside();

  // Taken from the open descriptor, so size and content belong to the same file.
  const std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
  const std::string type(local_file_content_type(canonical));
  SchemeResponse response;
  response.headers.emplace_back("Accept-Ranges", "bytes");
  std::optional<std::vector<ByteRangeSpec>> specs;
  if (range) specs = parse_range_header(*range);
  // A missing or malformed range header gets the whole file, and max_range_bytes does not apply.
  if (!specs) {
    response.content_type = type;
    response.file = FileSlice{*file, 0, size};
    return respond(std::move(response));
  }

  // The cap is raised to at least 1, as capped requires.
  std::vector<ByteRange> ranges =
      satisfiable_ranges(*specs, size, std::max<std::uint64_t>(max_range_bytes, 1));
  if (ranges.empty() && size == 0 && has_suffix_range(*specs)) {
    // A suffix range is satisfiable whatever the length; of an empty file it is the whole file.
    response.content_type = type;
    response.file = FileSlice{*file, 0, 0};
    return respond(std::move(response));
  }
  if (ranges.empty()) {
    response.status = 416;
    response.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    return respond(std::move(response));
  }
  response.status = 206;
  if (ranges.size() == 1) {
    response.content_type = type;
    response.headers.emplace_back("Content-Range", content_range(ranges[0], size));
    response.file = FileSlice{*file, ranges[0].first, ranges[0].length()};
    return respond(std::move(response));
  }

  // Several ranges: one part per range, read from the file as the answer is sent.
  std::string boundary = new_uuid_v4();
  // The boundary is random and is not compared with the file's content.
  boundary.erase(std::remove(boundary.begin(), boundary.end(), '-'), boundary.end());
  std::string separator = "--" + boundary + "\r\nContent-Type: " + type + "\r\nContent-Range: ";
  // Text and file slices alternate. The line break before each later separator belongs to the
  // delimiter, not to the preceding part's data, so the first part has none.
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const auto& r = ranges[i];
    response.segments.push_back(
        {(i == 0 ? "" : "\r\n") + separator + content_range(r, size) + "\r\n\r\n", {}});
    response.segments.push_back({{}, FileSlice{*file, r.first, r.length()}});
  }
  response.segments.push_back({"\r\n--" + boundary + "--\r\n", {}});
  response.content_type = "multipart/byteranges; boundary=" + boundary;
  return respond(std::move(response));
}

}  // namespace velmora
