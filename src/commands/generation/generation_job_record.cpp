/*
 * Turns a stored job row into its reply in two steps: the row is copied into a record, with its
 * descriptor text parsed on the way, and the record is then written out under snake_case keys. The
 * row is only read, so it can still be used afterwards.
 */
#include "commands/generation/generation_job_record.hpp"

#include "util/record.hpp"

namespace velmora {

Json GenerationJobRecord::to_json() const {
  Json out = Json::object();
  out["job_id"] = job_id;
  out["status"] = status;
  out["result"] = record::optional_json(result);
  out["error"] = record::optional_json(error);
  out["media_type"] = media_type;
  out["provider_id"] = provider_id;
  out["model_id"] = record::optional_json(model_id);
  out["config_fingerprint"] = record::optional_json(config_fingerprint);
  out["phase"] = phase;
  out["external_task_id"] = record::optional_json(external_task_id);
  // Assigned directly, since this member is already a JSON value whose null means absent: stored
  // text {"a":1} is answered as an object, not as a quoted string.
  out["poll_descriptor"] = poll_descriptor;
  out["result_url"] = record::optional_json(result_url);
  out["error_category"] = record::optional_json(error_category);
  out["network_route"] = network_route;
  out["submit_attempts"] = submit_attempts;
  out["consecutive_network_errors"] = consecutive_network_errors;
  out["last_poll_at"] = record::optional_json(last_poll_at);
  out["resumable"] = resumable;
  out["created_at"] = created_at;
  out["updated_at"] = updated_at;
  return out;
}

GenerationJobRecord to_generation_job_record(const GenerationJobRow& row) {
  // Stays null both when the row has no descriptor and when its text does not parse; the parse
  // error is dropped, so the reply cannot tell the two cases apart.
  Json descriptor = nullptr;
  if (row.poll_descriptor_json) {
    if (auto parsed = parse_json(*row.poll_descriptor_json)) descriptor = std::move(*parsed);
  }
  // Designated initializers must follow the declaration order of GenerationJobRecord, so moving a
  // field there means moving it here too.
  return GenerationJobRecord{
      .job_id = row.job_id,
      .status = row.status,
      .result = row.result,
      .error = row.error,
      .media_type = row.media_type,
      .provider_id = row.provider_id,
      .model_id = row.model_id,
      .config_fingerprint = row.config_fingerprint,
      .phase = row.phase,
      .external_task_id = row.external_task_id,
      .poll_descriptor = std::move(descriptor),
      .result_url = row.result_url,
      .error_category = row.error_category,
      .network_route = row.network_route,
      .submit_attempts = row.submit_attempts,
      .consecutive_network_errors = row.consecutive_network_errors,
      .last_poll_at = row.last_poll_at,
      .resumable = row.resumable,
      .created_at = row.created_at,
      .updated_at = row.updated_at,
  };
}

}  // namespace velmora
