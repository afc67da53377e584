// A request for a local file as the asset protocol and the media endpoint answer it: the URL's
// percent-encoded path and the Range field, over a scope folder holding one file. The input is the
// path, a line feed and the Range value (no line feed: no Range field); a leading "@" in the path
// stands for the scope folder, percent-encoded.
//
// Each request is answered twice: under a range cap well below the file's size, so that ranges
// are cut, and without a cap, as the media endpoint answers. Whatever the request, every byte
// answered lies inside the file and is the file's, a part is never longer than the cap, the parts
// come in file order with a gap between them, and the cap changes neither the status nor where a
// single range begins, only how long it is.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "base/app_handle.hpp"
#include "shell/core/asset_protocol.hpp"
#include "support/fuzz_support.hpp"
#include "util/percent.hpp"

namespace {

using velmora::FileSlice;
using velmora::SchemeResponse;

constexpr std::uint64_t kFileBytes = 3000;
constexpr std::uint64_t kSmallCap = 1000;

struct Scope {
  std::filesystem::path folder;
  std::string encoded_folder;
  std::string file_bytes;
  velmora::AssetScope scope;
};

Scope& scope() {
  static Scope* made = [] {
    velmora::AppPaths paths;
    paths.app_data = velmora::fuzz::scratch_folder() / "assets";
    std::filesystem::create_directories(paths.app_data / "sub");
    std::string bytes;
    for (std::uint64_t i = 0; i < kFileBytes; ++i) bytes.push_back(static_cast<char>(i * 7));
    std::ofstream(paths.app_data / "clip.mp4", std::ios::binary) << bytes;
    std::ofstream(paths.app_data / "empty.txt");
    std::filesystem::create_symlink("/etc/hostname", paths.app_data / "sub" / "outside");
    return new Scope{paths.app_data, velmora::percent_encode_component(paths.app_data.string()),
                     bytes, velmora::AssetScope({"$APPDATA/**"}, paths)};
  }();
  return *made;
}

// The file slices of a partial answer, in the order they are sent.
std::vector<FileSlice> slices_of(const SchemeResponse& answer) {
  std::vector<FileSlice> slices;
  if (answer.file) slices.push_back(*answer.file);
  for (const auto& segment : answer.segments)
    if (segment.file) slices.push_back(*segment.file);
  return slices;
}

// Checks one answer under `cap` and gives its slices when it is partial.
std::vector<FileSlice> checked(const SchemeResponse& answer, std::uint64_t cap) {
  using namespace velmora;
  const Scope& s = scope();
  fuzz::check(answer.status == 200 || answer.status == 206 || answer.status == 403 ||
                  answer.status == 404 || answer.status == 416,
              "an unexpected status");
  std::vector<FileSlice> slices;
  if (answer.status == 206) {
    slices = slices_of(answer);
    fuzz::check(!slices.empty(), "a partial answer without a body");
    fuzz::check(answer.file.has_value() != !answer.segments.empty(),
                "a partial answer with both one body and parts");
    fuzz::check(slices.size() <= kMaxAssetRangeParts, "more parts than the protocol serves");
    std::uint64_t end = 0;
    for (std::size_t i = 0; i < slices.size(); ++i) {
      const FileSlice& slice = slices[i];
      fuzz::check(slice.offset <= kFileBytes && slice.length <= kFileBytes - slice.offset,
                  "a slice reaches past the end of the file");
      fuzz::check(slice.length <= cap, "a slice is longer than the cap");
      fuzz::check(i == 0 || slice.offset > end, "parts out of file order, overlapping or adjacent");
      end = slice.offset + slice.length;
    }
  }
  if (answer.file && answer.file->length > 0 && answer.file->length <= kFileBytes) {
    auto body = answer.read_body(0, static_cast<std::size_t>(answer.file->length));
    fuzz::check(body && *body == s.file_bytes.substr(answer.file->offset, answer.file->length),
                "the answered bytes are not the file's");
  }
  return slices;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  Scope& s = scope();
  std::string_view text = fuzz::as_text(data, size);
  auto line_end = text.find('\n');
  std::string path(text.substr(0, line_end));
  std::optional<std::string_view> range;
  if (line_end != std::string_view::npos) range = text.substr(line_end + 1);
  if (path.starts_with('@')) path = "/" + s.encoded_folder + path.substr(1);

  const SchemeResponse cut =
      serve_local_asset(s.scope, path, range, "http://page.invalid", kSmallCap);
  const SchemeResponse whole =
      serve_local_asset(s.scope, path, range, "http://page.invalid", kWholeAssetRanges);
  const auto cut_slices = checked(cut, kSmallCap);
  const auto whole_slices = checked(whole, kWholeAssetRanges);
  fuzz::check(cut.status == whole.status, "the cap changes the status");
  if (cut_slices.size() == 1 && whole_slices.size() == 1) {
    fuzz::check(cut_slices[0].offset == whole_slices[0].offset &&
                    cut_slices[0].length == std::min(whole_slices[0].length, kSmallCap),
                "a single range under the cap is not the uncut range's beginning");
  }
  return 0;
}
