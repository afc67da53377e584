#pragma once
// What the harnesses of the broker's peers know of a broker reply.
#include <string>
#include <string_view>

#include "commands/external_agent/protocol/guards.hpp"
#include "util/json.hpp"

namespace velmora::fuzz {

// True when the reply's first line, read as the bridge reads it, refuses with an error whose
// message is the empty text: the bridge passes that message on as it stands. A reply whose "ok" is
// true is an answer, whatever error it also holds.
inline bool refuses_with_empty_message(std::string_view reply) {
  auto line = agent::reject_utf16_output(std::string(reply.substr(0, reply.find('\n'))));
  if (!line) return false;
  auto value = parse_json_text(*line);
  if (!value || !value->is_object()) return false;
  auto ok = value->find("ok");
  if (ok != value->end() && ok->is_boolean() && ok->get<bool>()) return false;
  auto error = value->find("error");
  if (error == value->end() || !error->is_object()) return false;
  auto message = error->find("message");
  return message != error->end() && message->is_string() &&
         message->get_ref<const std::string&>().empty();
}

}  // namespace velmora::fuzz
