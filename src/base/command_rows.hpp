#pragma once
// What a family's registration file needs to declare its rows: the row list, short names for the
// supplied kinds and the modes, and placeholders for rows whose handlers are not built yet.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/command_spec.hpp"

namespace velmora {

using CommandRows = std::vector<CommandSpec>;

namespace rows {

using Text = std::string;
using OptText = std::optional<std::string>;
using U32 = std::uint32_t;
using OptU32 = std::optional<std::uint32_t>;
using I64 = std::int64_t;
using OptI64 = std::optional<std::int64_t>;
using OptNumber = std::optional<double>;
using TextList = std::vector<std::string>;
using OptTextList = std::optional<std::vector<std::string>>;
using Bytes = std::vector<std::uint8_t>;
using OptTextMap = std::optional<std::map<std::string, std::string>>;

inline constexpr auto Sync = CommandMode::Sync;
inline constexpr auto Async = CommandMode::Async;
inline constexpr auto Blocking = CommandMode::AsyncBlocking;

}  // namespace rows
}  // namespace velmora
