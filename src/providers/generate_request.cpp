/*
 * Reads a request from JSON through one static table of four required texts and two optional
 * members. The table must keep the struct's member order, because array input is matched to the
 * fields by position.
 */
#include "providers/generate_request.hpp"

#include "util/record_table.hpp"

namespace velmora::providers {

std::expected<GenerateRequestDto, std::string> GenerateRequestDto::read(const Json& value) {
  static constexpr record::Table kRecord{
      "GenerateRequestDto",
      record::required("prompt", &GenerateRequestDto::prompt),
      record::required("model", &GenerateRequestDto::model),
      record::required("size", &GenerateRequestDto::size),
      record::required("aspect_ratio", &GenerateRequestDto::aspect_ratio),
      record::optional("reference_images", &GenerateRequestDto::reference_images),
      record::optional("extra_params", &GenerateRequestDto::extra_params),
  };
  return kRecord.read(value);
}

}  // namespace velmora::providers
