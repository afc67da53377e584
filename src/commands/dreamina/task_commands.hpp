#pragma once
// Following Dreamina tasks and managing the tool's sessions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/command_spec.hpp"
#include "commands/dreamina/limits.hpp"
#include "util/json.hpp"

namespace velmora {
class AppHandle;
}

namespace velmora::dreamina {

inline constexpr std::uint32_t kSessionListDefault = 30;

inline constexpr std::string_view kRenameDefaultSession = "默认 session 0 不能重命名";
inline constexpr std::string_view kEmptySessionName = "Session 名称不能为空";
inline constexpr std::string_view kDeleteDefaultSession = "默认 session 0 不能删除";
// The start of the refusal of a download folder the system cannot take (util/path_limit.hpp);
// the system's words follow.
inline constexpr std::string_view kInvalidDownloadDir = "Invalid Dreamina download dir: ";

struct DreaminaSession {
  std::int64_t id = 0;
  std::string name;
};

// The sessions of a listing (JSON values, then table rows), sorted by id, each id once, with the
// default session 0 always present.
std::vector<DreaminaSession> parse_dreamina_session_list(std::string_view text);
void collect_dreamina_sessions(const Json& value, std::vector<DreaminaSession>& sessions);

CommandResult dreamina_query_result(std::string submit_id, std::optional<std::string> download_dir,
                                    AppHandle& app);
CommandResult dreamina_list_task(std::optional<std::string> submit_id, AppHandle& app);
CommandResult dreamina_session_list(std::optional<std::uint32_t> limit, AppHandle& app);
CommandResult dreamina_session_create(std::optional<std::string> name, AppHandle& app);
CommandResult dreamina_session_rename(std::int64_t session_id, std::string name, AppHandle& app);
CommandResult dreamina_session_delete(std::int64_t session_id, AppHandle& app);

}  // namespace velmora::dreamina
