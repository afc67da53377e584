#pragma once
// The JSON value type by name only, for headers that pass values along without looking inside;
// util/json.hpp has the whole type.
#include <nlohmann/json_fwd.hpp>

namespace velmora {

using Json = nlohmann::ordered_json;

}  // namespace velmora
