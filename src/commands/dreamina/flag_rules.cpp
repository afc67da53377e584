#include "commands/dreamina/flag_rules.hpp"

#include <fmt/format.h>

#include "util/ascii_case.hpp"
#include "util/path_limit.hpp"
#include "util/utf8.hpp"

namespace velmora::dreamina {

void push_optional_flag(ArgList& args, std::string_view flag,
                        const std::optional<std::string>& value) {
  if (!value) return;
  auto trimmed = utf8::trim_white_space(*value);
  if (trimmed.empty()) return;
  args.push_back(fmt::format("--{}={}", flag, trimmed));
}

void push_ratio_flag(ArgList& args, const std::optional<std::string>& ratio) {
  if (ratio && ascii_iequals(*ratio, "auto")) return;
  push_optional_flag(args, "ratio", ratio);
}

std::expected<void, std::string> check_input_path(std::string_view path) {
  if (auto refused = path_text_refusal(path))
    return std::unexpected(std::string(kInvalidInputPath) + *refused);
  return {};
}

Built<std::vector<std::string>> clean_path_list(const std::vector<std::string>& paths) {
  std::vector<std::string> cleaned;
  for (const auto& path : paths) {
    auto trimmed = utf8::trim_white_space(path);
    if (auto checked = check_input_path(trimmed); !checked)
      return std::unexpected(std::move(checked.error()));
    if (!trimmed.empty()) cleaned.emplace_back(trimmed);
  }
  return cleaned;
}

Built<std::string> joined_paths_flag(std::string_view flag, const std::vector<std::string>& paths) {
  std::string out = fmt::format("--{}=", flag);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (paths[i].find(',') != std::string::npos)
      return std::unexpected(
          fmt::format("Dreamina input paths cannot contain \",\": {}", paths[i]));
    if (i > 0) out += ',';
    out += paths[i];
  }
  return out;
}

std::expected<void, std::string> push_dreamina_session_arg(ArgList& args,
                                                           std::optional<std::int64_t> session_id) {
  if (!session_id) return {};
  if (*session_id < 0) return std::unexpected(std::string(kNegativeSession));
  args.push_back(fmt::format("--session={}", *session_id));
  return {};
}

void push_poll_flag(ArgList& args, std::uint32_t seconds) {
  args.push_back(fmt::format("--poll={}", seconds));
}

Built<ArgList> finish_generation_args(ArgList args, std::optional<std::int64_t> session_id,
                                      std::uint32_t poll_seconds) {
  if (auto session = push_dreamina_session_arg(args, session_id); !session)
    return std::unexpected(std::move(session.error()));
  push_poll_flag(args, poll_seconds);
  return args;
}

}  // namespace velmora::dreamina
