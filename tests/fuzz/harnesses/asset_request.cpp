// A request for a local file as the asset protocol and the media endpoint answer it: the URL's
// percent-encoded path and the Range field, over a scope folder holding one file. The input is the
// path, a line feed and the Range value (no line feed: no Range field); a leading "@" in the path
// stands for the scope folder, percent-encoded. Whatever the request, every byte answered lies
// inside the file and a part is never longer than the protocol's cap.
#include <cstdint>
#include <fstream>
#include <string>

#include "base/app_handle.hpp"
#include "shell/core/asset_protocol.hpp"
#include "support/fuzz_support.hpp"
#include "util/percent.hpp"

namespace {

constexpr std::uint64_t kFileBytes = 3000;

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

  SchemeResponse answer = serve_local_asset(s.scope, path, range, "http://page.invalid");
  fuzz::check(answer.status == 200 || answer.status == 206 || answer.status == 403 ||
                  answer.status == 404 || answer.status == 416,
              "an unexpected status");
  auto slice_inside = [&](const FileSlice& slice) {
    fuzz::check(slice.offset <= kFileBytes && slice.length <= kFileBytes - slice.offset,
                "a slice reaches past the end of the file");
    fuzz::check(slice.length <= kMaxAssetRangeBytes, "a slice is longer than the cap");
  };
  if (answer.status == 206) {
    if (answer.file) slice_inside(*answer.file);
    std::size_t parts = 0;
    for (const auto& segment : answer.segments)
      if (segment.file) slice_inside(*segment.file), ++parts;
    fuzz::check(parts <= kMaxAssetRangeParts, "more parts than the protocol serves");
    fuzz::check(answer.file.has_value() != (parts > 0), "a partial answer without one body");
  }
  if (answer.file && answer.file->length > 0 && answer.file->length <= kFileBytes) {
    auto body = answer.read_body(0, static_cast<std::size_t>(answer.file->length));
    fuzz::check(body && *body == s.file_bytes.substr(answer.file->offset, answer.file->length),
                "the answered bytes are not the file's");
  }
  return 0;
}
