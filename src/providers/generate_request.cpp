#include "providers/generate_request.hpp"
#include "util/json.hpp"

#include "util/record.hpp"

namespace velmora::providers {

std::expected<GenerateRequestDto, std::string> GenerateRequestDto::read(const Json& value) {
  GenerateRequestDto r;
  record::RecordReader reader(value, "GenerateRequestDto", 6);
  reader.required("prompt", r.prompt)
      .required("model", r.model)
      .required("size", r.size)
      .required("aspect_ratio", r.aspect_ratio)
      .optional("reference_images", r.reference_images)
      .optional("extra_params", r.extra_params);
  return reader.finish(std::move(r));
}

}  // namespace velmora::providers
