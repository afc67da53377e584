/*
 * Reads JSON values into the create and update requests through two compile-time tables, each
 * tying a camelCase key to a member of the request struct. The read functions only hand the value
 * to their table, so accepting another key means adding an entry there, and a refusal reaches the
 * caller as the table's own error text.
 */
#include "commands/generation/generation_job_requests.hpp"

#include "util/record_table.hpp"

namespace velmora {
namespace {

// A longer array is read as far as the record goes and then refused for what is left over.
constexpr record::Rules kRules{.longer_array = record::LongerArray::RefusedAfterMembers};

using Create = CreateGenerationJobDto;
// Only mediaType and providerId are required: {"mediaType":"image"} alone is refused for lack of
// providerId. As kRules also covers records given as arrays, keep the order of the entries stable.
constexpr record::Table kCreate{
    "CreateGenerationJobDto",
    kRules,
    record::optional("jobId", &Create::job_id),
    record::required("mediaType", &Create::media_type),
    record::required("providerId", &Create::provider_id),
    record::optional("modelId", &Create::model_id),
    record::optional("configFingerprint", &Create::config_fingerprint),
    record::optional("status", &Create::status),
    record::optional("phase", &Create::phase),
    record::optional("externalTaskId", &Create::external_task_id),
    record::optional("pollDescriptor", &Create::poll_descriptor),
    record::optional("resultUrl", &Create::result_url),
    record::optional("error", &Create::error),
    record::optional("errorCategory", &Create::error_category),
    record::optional("networkRoute", &Create::network_route),
    record::optional("resumable", &Create::resumable),
};

using Update = UpdateGenerationJobDto;
// Only jobId is required. Unlike kCreate, this table has result, lastPollAt and
// consecutiveNetworkErrors, but no mediaType, providerId, modelId or configFingerprint, so an
// update request has no way to carry new values for those four.
constexpr record::Table kUpdate{
    "UpdateGenerationJobDto",
    kRules,
    record::required("jobId", &Update::job_id),
    record::optional("status", &Update::status),
    record::optional("phase", &Update::phase),
    record::optional("externalTaskId", &Update::external_task_id),
    record::optional("pollDescriptor", &Update::poll_descriptor),
    record::optional("result", &Update::result),
    record::optional("resultUrl", &Update::result_url),
    record::optional("error", &Update::error),
    record::optional("errorCategory", &Update::error_category),
    record::optional("networkRoute", &Update::network_route),
    record::optional("resumable", &Update::resumable),
    record::optional("lastPollAt", &Update::last_poll_at),
    record::optional("consecutiveNetworkErrors", &Update::consecutive_network_errors),
};

}  // namespace

std::expected<CreateGenerationJobDto, std::string> CreateGenerationJobDto::read(const Json& value) {
  return kCreate.read(value);
}

std::expected<UpdateGenerationJobDto, std::string> UpdateGenerationJobDto::read(const Json& value) {
  return kUpdate.read(value);
}

}  // namespace velmora
