// Argument extraction of the command surface: a page's body, parsed as the headless server parses
// it, dispatched to one of a fixed set of commands (the first byte chooses) whose parameters are
// those of real rows and whose handler only records that it ran. Every supplied kind and every
// record type a command takes is here. Extraction either hands the handler its values or fails
// with the surface's "invalid args" text, never both and never neither. The server reads a byte
// list straight into bytes while it parses; the same body parsed as plain JSON must give the same
// outcome, so the byte path agrees with the ordinary one.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/command_rows.hpp"
#include "commands/diagnostic_log/reader.hpp"
#include "commands/external_agent/protocol/records.hpp"
#include "commands/generation/generation_job_requests.hpp"
#include "commands/http/http_records.hpp"
#include "commands/image/crop.hpp"
#include "commands/image/media/friendly_names.hpp"
#include "commands/image/media/download_route.hpp"
#include "commands/image/media/remote_download.hpp"
#include "commands/image/sheet/merge.hpp"
#include "commands/image/storyboard_metadata.hpp"
#include "commands/jianying/draft_prepare.hpp"
#include "commands/portability/bundle_records.hpp"
#include "commands/project_state/project_record.hpp"
#include "providers/generate_request.hpp"
#include "support/fuzz_app.hpp"
#include "support/fuzz_support.hpp"

namespace {

using namespace velmora;
using namespace velmora::rows;

bool handler_ran = false;

CommandResult record_call(auto&&...) {
  handler_ran = true;
  return Json(nullptr);
}

template <class... P>
CommandSpec row(std::string_view name, P... params) {
  return command(
      name, Sync, [](auto&&... v) { return record_call(v...); }, params...);
}

const std::vector<CommandSpec>& rows_under_test() {
  static const std::vector<CommandSpec> table = {
      row("read_diagnostic_logs", arg<diagnostic_log::DiagnosticLogQueryDto>("query")),
      row("dreamina_multiframe2video", arg<TextList>("imagePaths"), arg<OptText>("prompt"),
          arg<OptNumber>("duration"), arg<OptTextList>("transitionPrompts"),
          arg<OptTextList>("transitionDurations"), arg<Text>("videoResolution"),
          arg<OptI64>("sessionId"), arg<OptU32>("pollSeconds")),
      row("start_external_agent_session", arg<agent::ExternalAgentStartRequest>("request")),
      row("send_external_agent_turn", arg<agent::ExternalAgentTurnRequest>("request")),
      row("create_external_agent_connection",
          arg<agent::CreateExternalAgentConnectionRequest>("request")),
      row("external_agent_resolve_tool_call",
          arg<agent::ExternalAgentResolveToolCallRequest>("request")),
      row("generate_image", arg<providers::GenerateRequestDto>("request")),
      row("create_generation_job", arg<CreateGenerationJobDto>("request")),
      row("update_generation_job_record", arg<UpdateGenerationJobDto>("request")),
      row("custom_http_stream_request", arg<http_bridge::HttpRequestDto>("request"),
          arg<Text>("streamId")),
      row("persist_image_binary", arg<Bytes>("bytes"), arg<OptText>("extension")),
      row("prepare_node_image_source_with_headers", arg<Text>("source"),
          arg<std::optional<media::MediaHeaders>>("headers"),
          arg<std::optional<media::MediaNetworkRouteDto>>("network"),
          arg<OptU32>("maxPreviewDimension")),
      row("rename_local_media_files", arg<media::RenameLocalMediaFilesPayload>("payload")),
      row("crop_image_source", arg<media::CropImageSourcePayload>("payload")),
      row("split_image_source", arg<Text>("source"), arg<U32>("rows"), arg<U32>("cols"),
          arg<OptU32>("lineThickness")),
      row("merge_storyboard_images", arg<media::MergeStoryboardImagesPayload>("payload")),
      row("embed_storyboard_image_metadata", arg<Text>("source"),
          arg<media::StoryboardImageMetadata>("metadata")),
      row("prepare_jianying_draft", arg<Text>("draftRootDir"), arg<Text>("draftName"),
          arg<Text>("jobId"), arg<std::vector<JianyingMaterialRequest>>("materials")),
      row("import_project_bundle", arg<Text>("path"), arg<ProjectImportMode>("mode"),
          arg<Text>("importedSuffix"), arg<Text>("jobId")),
      row("upsert_project_record", arg<ProjectRecord>("record")),
      row("rename_project_record", arg<Text>("projectId"), arg<Text>("name"),
          arg<I64>("updatedAt")),
  };
  return table;
}

// The handler ran (true) or the extraction's error text.
std::variant<bool, std::string> extract(const CommandSpec& spec, Json body) {
  InvokeBody invoke = std::move(body);
  handler_ran = false;
  CommandResult result = spec.run(CallContext{spec.name, invoke, fuzz::FuzzApp::get()});
  if (result) {
    fuzz::check(handler_ran, "extraction succeeded without running the handler");
    return true;
  }
  fuzz::check(!handler_ran, "the handler ran and extraction failed");
  const std::string prefix = "invalid args `";
  fuzz::check(result.error().value.is_string() &&
                  result.error().value.get<std::string>().starts_with(prefix),
              "an extraction failure without the surface's text", dump_json(result.error().value));
  return result.error().value.get<std::string>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Cursor input(fuzz::as_text(data, size));
  const auto& table = rows_under_test();
  const CommandSpec& spec = table[input.byte() % table.size()];
  auto body = parse_json_text(input.rest(), {.byte_array_members = byte_list_keys(spec)});
  auto plain = parse_json(input.rest());
  fuzz::check(body.has_value() == plain.has_value(), "reading byte lists changes what parses");
  if (!body) return 0;
  auto outcome = extract(spec, std::move(*body));
  fuzz::check(outcome == extract(spec, std::move(*plain)),
              "a byte list read as bytes is extracted otherwise than as JSON");
  return 0;
}
