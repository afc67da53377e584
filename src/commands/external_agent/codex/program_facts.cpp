#include "commands/external_agent/codex/program_facts.hpp"

#include <sys/stat.h>

#include <utility>

#include <asio/experimental/awaitable_operators.hpp>

#include "base/log.hpp"
#include "commands/external_agent/codex/arguments.hpp"
#include "commands/external_agent/protocol/guards.hpp"
#include "commands/external_agent/protocol/limits.hpp"
#include "platform/process/async_process.hpp"
#include "platform/user_folders.hpp"
#include "util/atomic_file.hpp"
#include "util/digest.hpp"
#include "util/named_file.hpp"
#include "util/private_folders.hpp"
#include "util/utf8.hpp"

namespace velmora::agent {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFactsLog = "velmora_lib::external_agent::codex";
// How Codex refuses a setting it does not know, with the full key between backquotes (under
// --strict-config). A setting it knows but whose value it refuses is named in other words
// ("unknown variant `...`, expected one of ... in `<key>`").
constexpr std::string_view kUnknownApprovalModeSetting =
    "unknown configuration field `mcp_servers.velmora.default_tools_approval_mode`";
// What of a failed check's error output the warning shows.
constexpr std::size_t kLoggedCheckOutputChars = 512;

// "<path>\t<size>\t<mtime ns>" of the file a command word names (links followed), or the word
// itself when it names none.
std::string file_identity(const std::string& word) {
  struct stat st {};
  if (word.empty() || word.front() != '/' || ::stat(word.c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode))
    return utf8::decode_lossy(word);
  std::error_code ec;
  fs::path resolved = fs::canonical(word, ec);
  std::string path = utf8::decode_lossy(ec ? word : resolved.native());
  auto mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
  return path + "\t" + std::to_string(st.st_size) + "\t" + std::to_string(mtime_ns);
}

}  // namespace

// Named rather than anonymous: a coroutine frame holds it.
namespace program_facts_learning {

// What the catalog run found, and whether it ended by itself (and so is worth keeping).
struct CatalogRun {
  std::optional<Json> catalog;
  bool definite = true;
};

async::Task<CatalogRun> learn_catalog(AgentCliCommand cli, fs::path home) {
  auto command = codex_model_catalog_command(cli, home);
  auto run = co_await process::run_captured_async(
      std::move(command), {.timeout = kModelCatalogTimeout, .keep_bytes = kMaxModelCatalogBytes});
  CatalogRun out;
  if (!run) {
    out.definite = false;
    log::warn(kFactsLog, "Codex printed no model catalog ({}); its models keep their own tools",
              log::escaped(run.error().message));
    co_return out;
  }
  if (run->success() && run->stdout_bytes.size() < kMaxModelCatalogBytes)
    if (auto parsed = parse_json(run->stdout_bytes))
      out.catalog = canvas_model_catalog(std::move(*parsed));
  if (!out.catalog)
    log::warn(kFactsLog, "Codex printed no model catalog ({}); its models keep their own tools",
              run->success() ? "not a catalog" : "it failed");
  co_return out;
}

// A check that did not end, or failed for another reason, says nothing of the setting: sessions
// start with it (as every Codex that passes the probe takes it), and the session's own start
// tells what else is wrong. That verdict is kept like a definite one, so that a check that hangs
// costs one start its wait, not every start.
async::Task<bool> learn_approval_mode(process::ChildCommand check,
                                      std::chrono::milliseconds timeout) {
  auto run = co_await process::run_captured_async(std::move(check), {.timeout = timeout});
  if (!run) {
    log::warn(kFactsLog,
              "the check of the Codex MCP approval setting did not finish ({}); sessions start "
              "with the setting",
              log::escaped(run.error().message));
    co_return true;
  }
  if (run->success()) co_return true;
  if (refused_tool_approval_mode(run->stderr_bytes)) co_return false;
  log::warn(kFactsLog,
            "the check of the Codex MCP approval setting failed for another reason ({}); sessions "
            "start with the setting",
            log::escaped(
                truncate_agent_text(redact_agent_text(run->stderr_bytes), kLoggedCheckOutputChars)));
  co_return true;
}

}  // namespace program_facts_learning

namespace {

std::optional<CodexProgramFacts> cached_facts(const fs::path& file, std::string_view identity) {
  auto bytes = read_named_file(file, kMaxModelCatalogBytes + kMaxProgramFactsExtraBytes);
  if (!bytes) return std::nullopt;
  return read_codex_program_facts(*bytes, identity);
}

void keep_facts(const fs::path& folder, const fs::path& file, const CodexProgramFacts& facts,
                std::string_view identity) {
  if (auto ec = make_private_directories(folder)) {
    log::warn(kFactsLog, "the Codex program facts could not be kept: {}",
              log::escaped(ec.message()));
    return;
  }
  if (auto written = write_file_atomically(file, write_codex_program_facts(facts, identity),
                                           kPrivateFileMode);
      !written)
    log::warn(kFactsLog, "the Codex program facts could not be kept: {}",
              log::escaped(written.error()));
}

}  // namespace

std::string codex_program_identity(const AgentCliCommand& cli, std::string_view version) {
  std::string out = "codex program\n" + file_identity(cli.program.native()) + "\n";
  for (const auto& arg : cli.args) out += "arg\t" + file_identity(arg) + "\n";
  out += "version\t" + utf8::decode_lossy(std::string(version)) + "\n";
  return out;
}

fs::path codex_program_facts_file(const fs::path& cache_folder, std::string_view identity) {
  return cache_folder / ("codex-" + digest::sha256_hex(identity).substr(0, 32) + ".json");
}

std::optional<CodexProgramFacts> read_codex_program_facts(std::string_view bytes,
                                                          std::string_view identity) {
  auto parsed = parse_json(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto id = parsed->find("identity");
  auto takes = parsed->find("takesToolApprovalMode");
  auto catalog = parsed->find("catalog");
  if (id == parsed->end() || !id->is_string() || id->get_ref<const std::string&>() != identity ||
      takes == parsed->end() || !takes->is_boolean() || catalog == parsed->end())
    return std::nullopt;
  CodexProgramFacts facts;
  facts.takes_tool_approval_mode = takes->get<bool>();
  if (!catalog->is_null()) {
    // What was kept is checked as a printed catalog would be.
    facts.catalog = canvas_model_catalog(std::move(*catalog));
    if (!facts.catalog) return std::nullopt;
  }
  return facts;
}

std::string write_codex_program_facts(const CodexProgramFacts& facts, std::string_view identity) {
  Json out = Json::object();
  out["identity"] = std::string(identity);
  out["takesToolApprovalMode"] = facts.takes_tool_approval_mode;
  out["catalog"] = facts.catalog ? *facts.catalog : Json(nullptr);
  return dump_json(out);
}

bool refused_tool_approval_mode(std::string_view error_output) {
  return error_output.find(kUnknownApprovalModeSetting) != std::string_view::npos;
}

async::Task<CodexProgramFacts> codex_program_facts(AgentCliCommand cli, std::string version,
                                                   fs::path isolated_home,
                                                   process::ChildCommand approval_check,
                                                   std::optional<fs::path> cache_folder,
                                                   std::chrono::milliseconds check_timeout) {
  std::string identity = codex_program_identity(cli, version);
  std::optional<fs::path> file;
  if (cache_folder) {
    file = codex_program_facts_file(*cache_folder, identity);
    if (auto kept = cached_facts(*file, identity)) co_return std::move(*kept);
  }
  using namespace program_facts_learning;
  using namespace asio::experimental::awaitable_operators;
  // The two runs are independent: they run at once.
  auto catalog_run = learn_catalog(cli, isolated_home);
  auto settings_run = learn_approval_mode(std::move(approval_check), check_timeout);
  auto [catalog, takes_tool_approval_mode] =
      co_await (std::move(catalog_run) && std::move(settings_run));
  CodexProgramFacts facts;
  facts.catalog = std::move(catalog.catalog);
  facts.takes_tool_approval_mode = takes_tool_approval_mode;
  if (file && catalog.definite) keep_facts(*cache_folder, *file, facts, identity);
  co_return facts;
}

std::optional<fs::path> codex_program_cache_folder() {
  auto cache = folders::user_cache_home();
  if (!cache) return std::nullopt;
  return *cache / folders::kAppIdentifier / "codex-programs";
}

}  // namespace velmora::agent
