// The distribution's os-release file as the error reports' system description reads it: the
// input is the file.
//
// Its variables, written back as KEY="value" lines, read again as the same variables; a key is
// never empty, never holds "=" or a line end and never starts a comment. The description built
// from the file names the distribution by PRETTY_NAME, else NAME, else "Linux", and every one of
// its texts is non-empty valid UTF-8 without surrounding white space.
#include <cstdint>
#include <string>

#include "platform/host_description.hpp"
#include "support/fuzz_support.hpp"
#include "util/utf8.hpp"

namespace {

using namespace velmora;
using namespace velmora::system_info;

std::string double_quoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

void check_text(const std::string& text, std::string_view what) {
  fuzz::check(!text.empty() && utf8::is_valid(text) && utf8::trim_white_space(text) == text,
              "a description text that is empty, not UTF-8 or not trimmed", what);
}

// The trimmed value of a variable when the description may use it.
std::optional<std::string> usable(const std::map<std::string, std::string>& values,
                                  const std::string& key) {
  auto it = values.find(key);
  if (it == values.end() || !utf8::is_valid(it->second)) return std::nullopt;
  std::string_view trimmed = utf8::trim_white_space(it->second);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  auto values = parse_os_release(text);
  std::string written;
  for (const auto& [key, value] : values) {
    fuzz::check(!key.empty() && key.find_first_of("=\n") == std::string::npos &&
                    key.front() != '#',
                "a key of another form", key);
    fuzz::check(value.find('\n') == std::string::npos, "a value holds a line end", key);
    written += key + "=" + double_quoted(value) + "\n";
  }
  fuzz::check(parse_os_release(written) == values, "the variables do not read back", written);

  fuzz::MemoryFile file(text);
  SystemInfoSources sources;
  sources.os_release_files = {file.path()};
  sources.kernel = KernelInfo{"6.1.0-fuzz", "#1 SMP PREEMPT_DYNAMIC"};
  RuntimeSystemInfo info = describe_runtime_system(sources);
  check_text(info.os_name, "name");
  check_text(info.os_version, "version");
  check_text(info.os_build, "build");
  std::string name = usable(values, "PRETTY_NAME")
                         .or_else([&] { return usable(values, "NAME"); })
                         .value_or("Linux");
  fuzz::check(info.os_name == name, "the distribution is named otherwise", info.os_name);
  fuzz::check(info.os_version == "6.1.0-fuzz", "the version is not the kernel release");
  return 0;
}
