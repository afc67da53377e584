#include "platform/host_description.hpp"

#include <sys/utsname.h>

#include "util/named_file.hpp"
#include "util/utf8.hpp"

namespace velmora::system_info {
namespace {

constexpr std::string_view kUnknown = "unknown";
constexpr std::string_view kFallbackName = "Linux";

std::string_view trim_ascii_space(std::string_view s) {
  constexpr std::string_view space = " \t\r\f\v";
  std::size_t b = s.find_first_not_of(space);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(space) - b + 1);
}

// A shell-like value: "double quoted" (\ escapes the next character), 'single quoted' or bare.
std::string unquote(std::string_view value) {
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
    return std::string(value.substr(1, value.size() - 2));
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    std::string out;
    std::string_view inner = value.substr(1, value.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
      if (inner[i] == '\\' && i + 1 < inner.size()) ++i;
      out += inner[i];
    }
    return out;
  }
  return std::string(value);
}

// The trimmed text when it is valid UTF-8 and not empty.
std::optional<std::string> usable(std::string_view text) {
  if (!utf8::is_valid(text)) return std::nullopt;
  std::string_view trimmed = utf8::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  auto text = read_named_file(path, kAnyFileSize);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<KernelInfo> ask_kernel() {
  struct utsname names {};
  if (::uname(&names) != 0) return std::nullopt;
  return KernelInfo{names.release, names.version};
}

}  // namespace

std::map<std::string, std::string> parse_os_release(std::string_view text) {
  std::map<std::string, std::string> values;
  while (!text.empty()) {
    std::size_t newline = text.find('\n');
    std::string_view line = trim_ascii_space(text.substr(0, newline));
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    if (line.empty() || line.front() == '#') continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    values[std::string(line.substr(0, eq))] = unquote(trim_ascii_space(line.substr(eq + 1)));
  }
  return values;
}

RuntimeSystemInfo describe_runtime_system(const SystemInfoSources& sources) {
  std::map<std::string, std::string> release;
  for (const auto& path : sources.os_release_files) {
    if (auto text = read_file(path)) {
      release = parse_os_release(*text);
      break;
    }
  }
  auto variable = [&](const char* key) -> std::optional<std::string> {
    auto it = release.find(key);
    return it == release.end() ? std::nullopt : usable(it->second);
  };
  auto kernel = sources.kernel ? sources.kernel : ask_kernel();
  std::optional<std::string> kernel_release = kernel ? usable(kernel->release) : std::nullopt;
  std::optional<std::string> kernel_version = kernel ? usable(kernel->version) : std::nullopt;

  RuntimeSystemInfo info;
  info.os_name = variable("PRETTY_NAME")
                     .or_else([&] { return variable("NAME"); })
                     .value_or(std::string(kFallbackName));
  info.os_version = kernel_release.value_or(std::string(kUnknown));
  info.os_build = variable("VERSION_ID")
                      .or_else([&] { return kernel_version; })
                      .value_or(std::string(kUnknown));
  return info;
}

}  // namespace velmora::system_info
