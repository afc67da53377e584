#include "commands/generation/generation_job_requests.hpp"

#include "util/record.hpp"

namespace velmora {
namespace {

// A longer array is read as far as the record goes and then refused for what is left over.
template <class T, class ReadMembers>
std::expected<T, std::string> read_record(const Json& value, std::size_t members,
                                          ReadMembers read_members) {
  if (value.is_array() && value.size() > members) {
    Json head(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(members));
    auto read = read_members(head);
    if (!read) return read;
    return std::unexpected(record::invalid_length(value.size(), "fewer elements in array"));
  }
  return read_members(value);
}

}  // namespace

std::expected<CreateGenerationJobDto, std::string> CreateGenerationJobDto::read(const Json& value) {
  return read_record<CreateGenerationJobDto>(value, 14, [](const Json& v) {
    CreateGenerationJobDto r;
    record::RecordReader reader(v, "CreateGenerationJobDto", 14);
    reader.optional("jobId", r.job_id)
        .required("mediaType", r.media_type)
        .required("providerId", r.provider_id)
        .optional("modelId", r.model_id)
        .optional("configFingerprint", r.config_fingerprint)
        .optional("status", r.status)
        .optional("phase", r.phase)
        .optional("externalTaskId", r.external_task_id)
        .optional("pollDescriptor", r.poll_descriptor)
        .optional("resultUrl", r.result_url)
        .optional("error", r.error)
        .optional("errorCategory", r.error_category)
        .optional("networkRoute", r.network_route)
        .optional("resumable", r.resumable);
    return reader.finish(std::move(r));
  });
}

std::expected<UpdateGenerationJobDto, std::string> UpdateGenerationJobDto::read(const Json& value) {
  return read_record<UpdateGenerationJobDto>(value, 13, [](const Json& v) {
    UpdateGenerationJobDto r;
    record::RecordReader reader(v, "UpdateGenerationJobDto", 13);
    reader.required("jobId", r.job_id)
        .optional("status", r.status)
        .optional("phase", r.phase)
        .optional("externalTaskId", r.external_task_id)
        .optional("pollDescriptor", r.poll_descriptor)
        .optional("result", r.result)
        .optional("resultUrl", r.result_url)
        .optional("error", r.error)
        .optional("errorCategory", r.error_category)
        .optional("networkRoute", r.network_route)
        .optional("resumable", r.resumable)
        .optional("lastPollAt", r.last_poll_at)
        .optional("consecutiveNetworkErrors", r.consecutive_network_errors);
    return reader.finish(std::move(r));
  });
}

}  // namespace velmora
