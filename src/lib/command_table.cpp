// The command surface: every command of the application with its exact name, mode, parameters in
// declared order and handler. Argument keys are the camelCase keys the interface sends.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "commands/ai/generation_commands.hpp"
#include "commands/ai/page_job_commands.hpp"
#include "commands/ai/provider_jobs.hpp"
#include "commands/diagnostic_log/read_diagnostic_logs.hpp"
#include "commands/project_state/project_commands.hpp"
#include "lib/dispatch.hpp"
#include "lib/pending_commands.hpp"
#include "lib/reveal.hpp"
#include "lib/system_info_command.hpp"

namespace velmora {
namespace {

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

using ai::GenerateRequestDto;
using diagnostic_log::DiagnosticLogQueryDto;
using MediaNetworkRouteDto = OpaqueRecord<"MediaNetworkRouteDto">;
using CropImageSourcePayload = OpaqueRecord<"CropImageSourcePayload">;
using MergeStoryboardImagesPayload = OpaqueRecord<"MergeStoryboardImagesPayload">;
using RenameLocalMediaFilesPayload = OpaqueRecord<"RenameLocalMediaFilesPayload">;
using StoryboardImageMetadata = OpaqueRecord<"StoryboardImageMetadata">;
using ExternalAgentStartRequest = OpaqueRecord<"ExternalAgentStartRequest">;
using ExternalAgentTurnRequest = OpaqueRecord<"ExternalAgentTurnRequest">;
using CreateExternalAgentConnectionRequest = OpaqueRecord<"CreateExternalAgentConnectionRequest">;
using ExternalAgentResolveToolCallRequest = OpaqueRecord<"ExternalAgentResolveToolCallRequest">;
using ProjectImportMode = OpaqueRecord<"ProjectImportMode">;
using JianyingMaterialRequest = OpaqueRecord<"JianyingMaterialRequest">;
using HttpRequestDto = OpaqueRecord<"HttpRequestDto">;

// Short names for the three modes, so that a row reads as name, mode, handler, parameters. They
// change nothing about how a mode behaves.
constexpr auto Sync = CommandMode::Sync;
constexpr auto Async = CommandMode::Async;
constexpr auto Blocking = CommandMode::AsyncBlocking;

// Shorthands for the placeholders of families that are not built yet.
#define PENDING(name, mode) name, mode, not_available(name)
// Expands to three arguments of command(), not to one value, so it must stand first in the call
// with the parameters after it. Taking the name once keeps the registered name and the name given
// to the placeholder the same. Both macros are undefined after the table.
#define AGENT_PENDING(name, mode) name, mode, agent_not_available(name)

// Builds the rows family by family. A row holds name, mode and handler, then one entry for each
// parameter in the handler's order: arg<T>(key) for a value the interface sends, and app, db or
// state, which carry no key, for one supplied on this side. Placeholder rows list their parameters
// too, so the surface is described before the family is built. Changing a name or key here breaks
// callers that still send the old one.
std::vector<CommandSpec> build_table() {
  std::vector<CommandSpec> t;
  // Equals the number of push_back calls below, so the vector never reallocates while it fills. A
  // stale number would cost only a reallocation or some spare room, not a row.
  t.reserve(86);

  // Application shell.
  t.push_back(command("frontend_ready", Sync, &frontend_ready, app));
  t.push_back(command("get_runtime_system_info", Sync, &get_runtime_system_info));
  // The whole query travels as one record under a single key, so a new filter belongs in the DTO
  // and not in this row.
  t.push_back(command("read_diagnostic_logs", Sync, &diagnostic_log::read_diagnostic_logs,
                      arg<DiagnosticLogQueryDto>("query")));

  // Project store.
  t.push_back(command("list_project_summaries", Sync, &list_project_summaries, app, db));
  // The keyed argument precedes app and db because the entries follow the handler's own parameter
  // order, not a fixed layout of the table.
  t.push_back(
      command("get_project_record", Sync, &get_project_record, arg<Text>("projectId"), app, db));
  t.push_back(command("upsert_project_record", Sync, &upsert_project_record,
                      arg<ProjectRecord>("record"), app, db));
  // The caller supplies the update time along with the name. It is a signed 64-bit value, wider
  // than the U32 used for counts and sizes elsewhere in the table.
  t.push_back(command("rename_project_record", Sync, &rename_project_record, arg<Text>("projectId"),
                      arg<Text>("name"), arg<I64>("updatedAt"), app, db));
  // Unlike the rename row, this one takes no updatedAt, so a viewport change brings no time from
  // the caller. The viewport arrives as JSON already turned into text.
  t.push_back(command("update_project_viewport_record", Sync, &update_project_viewport_record,
                      arg<Text>("projectId"), arg<Text>("viewportJson"), app, db));
  t.push_back(command("delete_project_record", Sync, &delete_project_record, arg<Text>("projectId"),
                      app, db));

  // Generation jobs.
  t.push_back(command("generate_image", Async, &generate_image, arg<GenerateRequestDto>("request"),
                      app));
  // Takes the same request type as generate_image, so both entry points share one request format.
  // The job is then looked up by jobId through the next row.
  t.push_back(command("submit_generate_image_job", Async, &submit_generate_image_job,
                      arg<GenerateRequestDto>("request"), app));
  t.push_back(
      command("get_generate_image_job", Async, &get_generate_image_job, arg<Text>("jobId"), app));
  // Provider and key are both plain strings, so their types cannot reveal a swap; only the order
  // and the key names tell them apart.
  t.push_back(command("set_api_key", Async, &set_api_key, arg<Text>("provider"),
                      arg<Text>("apiKey"), app));
  t.push_back(command("list_models", Async, &list_models, app));
  // From here to the end of the family the rows work on job records and are Sync, while the
  // generation, key and model rows above are Async.
  t.push_back(command("create_generation_job", Sync, &create_generation_job,
                      arg<CreateGenerationJobDto>("request"), app));
  t.push_back(command("update_generation_job_record", Sync, &update_generation_job_record,
                      arg<UpdateGenerationJobDto>("request"), app));
  // The command name and the handler name differ here: the interface calls
  // get_generation_job_record, the function is get_generation_job. It is also a separate command
  // from get_generate_image_job above.
  t.push_back(command("get_generation_job_record", Sync, &get_generation_job, arg<Text>("jobId"),
                      app));
  // The limit may be left out, so the handler has to cope with an empty optional.
  t.push_back(
      command("list_generation_jobs", Sync, &list_generation_jobs, arg<OptU32>("limit"), app));
  t.push_back(
      command("forget_generation_job", Sync, &forget_generation_job, arg<Text>("jobId"), app));

  // Image and media operations.
  t.push_back(command(PENDING("load_image", Async), arg<Text>("filePath")));
  t.push_back(command(PENDING("load_audio_source_data_url", Async), arg<Text>("source")));
  t.push_back(command(PENDING("load_video_source_data_url", Async), arg<Text>("source")));
  t.push_back(command(PENDING("persist_image_source", Async), arg<Text>("source"), app));
  // Receives the image as raw bytes instead of a source string. Bytes carry no file name, so the
  // extension comes separately and may be missing.
  t.push_back(command(PENDING("persist_image_binary", Async), arg<Bytes>("bytes"),
                      arg<OptText>("extension"), app));
  // Headers and network are both optional, so a call with just a source is valid. The route type
  // is opaque here: the table names the record without describing its fields.
  t.push_back(command(PENDING("persist_video_source", Async), arg<Text>("source"),
                      arg<OptTextMap>("headers"),
                      arg<std::optional<MediaNetworkRouteDto>>("network"), app));
  t.push_back(command(PENDING("prepare_node_image_source", Async), arg<Text>("source"),
                      arg<OptU32>("maxPreviewDimension"), app));
  // Same as the row above with headers and network placed between the source and the preview
  // limit. The limit stays the last keyed argument in all three prepare rows.
  t.push_back(command(PENDING("prepare_node_image_source_with_headers", Async), arg<Text>("source"),
                      arg<OptTextMap>("headers"),
                      arg<std::optional<MediaNetworkRouteDto>>("network"),
                      arg<OptU32>("maxPreviewDimension"), app));
  t.push_back(command(PENDING("prepare_node_image_binary", Async), arg<Bytes>("bytes"),
                      arg<OptText>("extension"), arg<OptU32>("maxPreviewDimension"), app));
  // Here targetPath names the file itself. The directory variants take targetDir and an optional
  // suggestedFileName instead, so the two keys must not be mixed up.
  t.push_back(command(PENDING("save_image_source_to_path", Async), arg<Text>("source"),
                      arg<Text>("targetPath")));
  t.push_back(command(PENDING("save_image_source_to_directory", Async), arg<Text>("source"),
                      arg<Text>("targetDir"), arg<OptText>("suggestedFileName")));
  // No target is sent, because the downloads folder is implied by the command.
  t.push_back(command(PENDING("save_image_source_to_downloads", Async), arg<Text>("source"),
                      arg<OptText>("suggestedFileName")));
  // The only image-saving row that takes app; the path, directory and downloads variants above do
  // without it.
  t.push_back(command(PENDING("save_image_source_to_app_debug_dir", Async), arg<Text>("source"),
                      arg<OptText>("category"), arg<OptText>("suggestedFileName"), app));
  t.push_back(command(PENDING("save_video_source_to_path", Async), arg<Text>("source"),
                      arg<Text>("targetPath")));
  t.push_back(command(PENDING("save_video_source_to_directory", Async), arg<Text>("source"),
                      arg<Text>("targetDir"), arg<OptText>("suggestedFileName")));
  t.push_back(command(PENDING("save_audio_source_to_path", Async), arg<Text>("source"),
                      arg<Text>("targetPath")));
  t.push_back(command(PENDING("rename_local_media_files", Async),
                      arg<RenameLocalMediaFilesPayload>("payload"), app));
  t.push_back(
      command(PENDING("crop_image_source", Async), arg<CropImageSourcePayload>("payload"), app));
  // Rows and cols are required and share a type, so their order matters; for 2 rows of 3 columns
  // the call sends rows 2 and cols 3. Only the line thickness may be omitted.
  t.push_back(command(PENDING("split_image_source", Async), arg<Text>("source"), arg<U32>("rows"),
                      arg<U32>("cols"), arg<OptU32>("lineThickness"), app));
  // Differs from split_image_source in its input key, imageBase64 instead of source, and in taking
  // no app.
  t.push_back(command(PENDING("split_image", Async), arg<Text>("imageBase64"), arg<U32>("rows"),
                      arg<U32>("cols"), arg<OptU32>("lineThickness")));
  t.push_back(command(PENDING("merge_storyboard_images", Async),
                      arg<MergeStoryboardImagesPayload>("payload"), app));
  // Metadata goes in as a separate record beside the source; the read row below needs the source
  // alone.
  t.push_back(command(PENDING("embed_storyboard_image_metadata", Async), arg<Text>("source"),
                      arg<StoryboardImageMetadata>("metadata"), app));
  t.push_back(command(PENDING("read_storyboard_image_metadata", Async), arg<Text>("source")));
  t.push_back(command(PENDING("read_system_clipboard", Async)));
  t.push_back(command(PENDING("copy_image_source_to_clipboard", Async), arg<Text>("source")));

  // External agent runtime.
  t.push_back(command(AGENT_PENDING("diagnose_external_agent_runtimes", Async)));
  // The session rows take both app and state. The diagnose row above takes neither, so it can be
  // described without a running session.
  t.push_back(command(AGENT_PENDING("start_external_agent_session", Async),
                      arg<ExternalAgentStartRequest>("request"), app, state));
  t.push_back(command(AGENT_PENDING("send_external_agent_turn", Async),
                      arg<ExternalAgentTurnRequest>("request"), app, state));
  // This sessionId is text. The Dreamina rows use the same key for a 64-bit integer, so the two
  // kinds of session id are not interchangeable.
  t.push_back(command(AGENT_PENDING("cancel_external_agent_session", Async), arg<Text>("sessionId"),
                      app, state));

  // Agent bridge.
  t.push_back(command(AGENT_PENDING("create_external_agent_connection", Async),
                      arg<CreateExternalAgentConnectionRequest>("request"), app, state));
  // Inspecting takes only state: no keyed argument and no app, unlike the other bridge rows, which
  // take both app and state.
  t.push_back(command(AGENT_PENDING("inspect_external_agent_connection", Async), state));
  t.push_back(command(AGENT_PENDING("revoke_external_agent_connection", Async),
                      arg<Text>("connectionId"), app, state));
  t.push_back(
      command(AGENT_PENDING("replay_external_agent_pending_tool_calls", Async), app, state));
  t.push_back(command(AGENT_PENDING("external_agent_resolve_tool_call", Async),
                      arg<ExternalAgentResolveToolCallRequest>("request"), app, state));

  // Dreamina integration.
  t.push_back(command(PENDING("check_dreamina_login", Async)));
  t.push_back(command(PENDING("dreamina_oauth_start", Async)));
  // The device code is required, while pollSeconds may be absent, as in the generation rows below.
  t.push_back(command(PENDING("dreamina_oauth_check", Async), arg<Text>("deviceCode"),
                      arg<OptU32>("pollSeconds")));
  t.push_back(command(PENDING("dreamina_session_list", Async), arg<OptU32>("limit")));
  t.push_back(command(PENDING("dreamina_session_create", Async), arg<OptText>("name")));
  // Renaming and deleting need a session id. In the generation rows below it is optional, so those
  // can be called without choosing a session.
  t.push_back(
      command(PENDING("dreamina_session_rename", Async), arg<I64>("sessionId"), arg<Text>("name")));
  t.push_back(command(PENDING("dreamina_session_delete", Async), arg<I64>("sessionId")));
  // Sets the pattern for the generation rows: the inputs first, then the optional settings, with
  // sessionId and pollSeconds closing the list. Rows below drop or add settings but keep those two
  // at the end.
  t.push_back(command(PENDING("dreamina_text2image", Async), arg<Text>("prompt"),
                      arg<OptText>("modelVersion"), arg<OptText>("ratio"),
                      arg<OptText>("resolutionType"), arg<OptI64>("sessionId"),
                      arg<OptU32>("pollSeconds")));
  t.push_back(command(PENDING("dreamina_image2image", Async), arg<Text>("prompt"),
                      arg<TextList>("imagePaths"), arg<OptText>("modelVersion"),
                      arg<OptText>("ratio"), arg<OptText>("resolutionType"),
                      arg<OptI64>("sessionId"), arg<OptU32>("pollSeconds")));
  // Works from one required image path, with no prompt and no model version.
  t.push_back(command(PENDING("dreamina_image_upscale", Async), arg<Text>("imagePath"),
                      arg<OptText>("resolutionType"), arg<OptI64>("sessionId"),
                      arg<OptU32>("pollSeconds")));
  // The video rows use videoResolution where the image rows use resolutionType; the keys are not
  // interchangeable. Duration is a whole number here.
  t.push_back(command(PENDING("dreamina_text2video", Async), arg<Text>("prompt"),
                      arg<OptText>("modelVersion"), arg<OptText>("ratio"), arg<OptU32>("duration"),
                      arg<OptText>("videoResolution"), arg<OptI64>("sessionId"),
                      arg<OptU32>("pollSeconds")));
  t.push_back(command(PENDING("dreamina_image2video", Async), arg<Text>("prompt"),
                      arg<Text>("imagePath"), arg<OptText>("modelVersion"), arg<OptU32>("duration"),
                      arg<OptText>("videoResolution"), arg<OptI64>("sessionId"),
                      arg<OptU32>("pollSeconds")));
  // Both frame paths are required strings of the same type, so only their order and keys separate
  // the first frame from the last.
  t.push_back(command(PENDING("dreamina_frames2video", Async), arg<Text>("prompt"),
                      arg<Text>("firstPath"), arg<Text>("lastPath"), arg<OptText>("modelVersion"),
                      arg<OptU32>("duration"), arg<OptText>("videoResolution"),
                      arg<OptI64>("sessionId"), arg<OptU32>("pollSeconds")));
  // Breaks the pattern in several ways: the image list comes first, the prompt is optional, the
  // duration may be fractional, and videoResolution is required. The transition durations travel
  // as a list of strings, not numbers, so a value such as 2.5 has to be sent as "2.5".
  t.push_back(command(PENDING("dreamina_multiframe2video", Async), arg<TextList>("imagePaths"),
                      arg<OptText>("prompt"), arg<OptNumber>("duration"),
                      arg<OptTextList>("transitionPrompts"),
                      arg<OptTextList>("transitionDurations"), arg<Text>("videoResolution"),
                      arg<OptI64>("sessionId"), arg<OptU32>("pollSeconds")));
  // The three media lists are plain lists, not optional ones, unlike the settings after them. A
  // call without audio is therefore described by an empty list, not by a missing value.
  t.push_back(command(
      PENDING("dreamina_multimodal2video", Async), arg<Text>("prompt"), arg<TextList>("imagePaths"),
      arg<TextList>("videoPaths"), arg<TextList>("audioPaths"), arg<OptText>("modelVersion"),
      arg<OptText>("ratio"), arg<OptU32>("duration"), arg<OptText>("videoResolution"),
      arg<OptI64>("sessionId"), arg<OptU32>("pollSeconds")));
  t.push_back(command(PENDING("dreamina_query_result", Async), arg<Text>("submitId"),
                      arg<OptText>("downloadDir")));
  // Here submitId is an optional filter, whereas dreamina_query_result above cannot do without it.
  t.push_back(command(PENDING("dreamina_list_task", Async), arg<OptText>("submitId")));
  t.push_back(command(PENDING("dreamina_stage_reference_image", Async), arg<Text>("dataUrl")));
  t.push_back(command(PENDING("dreamina_stage_reference_media", Async), arg<Text>("dataUrl"),
                      arg<OptText>("extension")));
  t.push_back(command(PENDING("dreamina_network_diagnose", Async)));

  // Project bundles and JianYing export.
  t.push_back(command(PENDING("export_project_bundle", Blocking), arg<Text>("projectId"),
                      arg<Text>("destinationPath"), arg<Text>("jobId"), app));
  // Export, inspect and import are the only Blocking rows. All three carry a jobId, the key that
  // the cancel row below also takes.
  t.push_back(command(PENDING("inspect_project_bundle", Blocking), arg<Text>("path"),
                      arg<Text>("jobId"), app));
  // Mode is an opaque record type, so this table does not say which modes exist. The suffix is a
  // required string even though the row does not show when it is used.
  t.push_back(command(PENDING("import_project_bundle", Blocking), arg<Text>("path"),
                      arg<ProjectImportMode>("mode"), arg<Text>("importedSuffix"),
                      arg<Text>("jobId"), app));
  // Sync, unlike the three bundle operations above, and it needs only the jobId to say which one
  // is meant.
  t.push_back(command(PENDING("cancel_portability_operation", Sync), arg<Text>("jobId"), app));
  t.push_back(command(PENDING("read_portability_text_file", Sync), arg<Text>("path")));
  t.push_back(command(PENDING("write_portability_text_file", Sync), arg<Text>("path"),
                      arg<Text>("content")));
  // Materials is a list of opaque records, so the table fixes the list but not the fields of its
  // elements.
  t.push_back(command(PENDING("prepare_jianying_draft", Async), arg<Text>("draftRootDir"),
                      arg<Text>("draftName"), arg<Text>("jobId"),
                      arg<std::vector<JianyingMaterialRequest>>("materials"), app));
  // Three strings in a row: the folder, then the content JSON, then the meta information JSON.
  // Their types cannot catch a swap.
  t.push_back(command(PENDING("write_jianying_draft_files", Sync), arg<Text>("draftFolderPath"),
                      arg<Text>("draftContentJson"), arg<Text>("draftMetaInfoJson")));
  t.push_back(command(PENDING("detect_jianying_draft_root", Sync)));

  // HTTP bridge and updates.
  t.push_back(command(PENDING("custom_http_request", Async), arg<HttpRequestDto>("request")));
  // Shares the request type of custom_http_request and adds a streamId, so that parts of one
  // stream can be told from those of another, plus app.
  t.push_back(command(PENDING("custom_http_stream_request", Async), arg<HttpRequestDto>("request"),
                      arg<Text>("streamId"), app));
  t.push_back(command(PENDING("fetch_server_config", Async)));
  t.push_back(command(PENDING("download_and_install_update", Async), arg<Text>("downloadUrl")));

  return t;
}

#undef PENDING
#undef AGENT_PENDING

}  // namespace

// Gives out a view, not a copy. Callers may keep the span for the life of the process, because the
// rows behind it are never changed or moved.
std::span<const CommandSpec> command_table() {
  // Built on the first call and kept until exit; the language makes that first build happen once
  // even when threads race. A plain local would leave the returned span dangling.
  static const std::vector<CommandSpec> table = build_table();
  return table;
}

}  // namespace velmora
