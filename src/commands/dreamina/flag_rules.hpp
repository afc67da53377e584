#pragma once
// The flag rules every Dreamina generation builder shares: optional flags, the ratio rule, path
// lists, the session flag and the poll flag.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::dreamina {

// The tool's subcommand followed by "--<flag>=<value>" elements, one process argument each.
using ArgList = std::vector<std::string>;
template <class T>
using Built = std::expected<T, std::string>;  // or the English check message

inline constexpr std::string_view kNegativeSession = "Dreamina session id cannot be negative.";

// Appends "--<flag>=<trimmed value>" when the value is given and not blank.
void push_optional_flag(ArgList& args, std::string_view flag,
                        const std::optional<std::string>& value);

// Like push_optional_flag with "ratio", except that a value of exactly "auto" in any ASCII
// letter case (untrimmed) adds nothing.
void push_ratio_flag(ArgList& args, const std::optional<std::string>& ratio);

// The start of the refusal of a path the system cannot take; the system's words follow.
inline constexpr std::string_view kInvalidInputPath = "Invalid Dreamina input path: ";

// A path the system cannot take (util/path_limit.hpp) is refused before the tool is run: one that
// holds a NUL byte would reach the tool cut there, its rest as another argument.
std::expected<void, std::string> check_input_path(std::string_view path);

// Every entry trimmed, blank ones dropped, order kept; an entry check_input_path refuses is
// refused.
Built<std::vector<std::string>> clean_path_list(const std::vector<std::string>& paths);

// "--<flag>=" followed by the paths joined with ","; a path that itself holds "," would be split
// by the tool, so it is refused.
Built<std::string> joined_paths_flag(std::string_view flag, const std::vector<std::string>& paths);

// Appends "--session=<id>"; a negative id is refused.
std::expected<void, std::string> push_dreamina_session_arg(ArgList& args,
                                                           std::optional<std::int64_t> session_id);

// Appends "--poll=<seconds>" (always the last element).
void push_poll_flag(ArgList& args, std::uint32_t seconds);

// The session flag (a negative id refused), then the poll flag as the very last element.
Built<ArgList> finish_generation_args(ArgList args, std::optional<std::int64_t> session_id,
                                      std::uint32_t poll_seconds);

}  // namespace velmora::dreamina
