#pragma once
// The poll descriptor of a job: a small JSON value that tells how to ask the outside service about
// its task again. It is checked before it is stored and again whenever a row is read, so it never
// carries credentials, request contents or unbounded data.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "commands/generation/limits.hpp"
#include "util/json.hpp"

namespace velmora {

// A validated copy of `value` (at nesting `depth`, 0 for the top value): containers keep their
// first 32 entries (object members in ascending byte order of their names), or the first fault
// met in a depth-first walk.
std::expected<Json, std::string> validate_poll_descriptor(const Json& value, std::size_t depth);

// The storage form: the validated copy as compact JSON text with sorted member names.
std::expected<std::optional<std::string>, std::string> serialize_poll_descriptor(
    const std::optional<Json>& value);

// The storage form of a stored or received text: text that is not JSON counts as absent, and so
// does a value the check refuses (the refusal is dropped).
std::optional<std::string> revalidate_poll_descriptor_text(const std::optional<std::string>& text);

}  // namespace velmora
