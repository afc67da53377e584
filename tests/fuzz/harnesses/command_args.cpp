// Argument extraction of the command surface: a page's body, parsed as the headless server parses
// it, given to the argument extraction of one of the program's own commands (its handler never
// runs). The input's first line names the command; when no command has that name, its first byte
// chooses one of those that take supplied arguments. Extraction either gives its values or fails
// with the surface's "invalid args" text. The server reads a byte list straight into bytes while
// it parses; the same body parsed as plain JSON must give the same outcome, so the byte path
// agrees with the ordinary one.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatch.hpp"
#include "support/fuzz_app.hpp"
#include "support/fuzz_support.hpp"

namespace {

using namespace velmora;

// The commands whose extraction reads the body: those with a supplied argument.
const std::vector<const CommandSpec*>& rows_under_test() {
  static const std::vector<const CommandSpec*> rows = [] {
    std::vector<const CommandSpec*> out;
    for (const auto& spec : command_table())
      if (std::any_of(spec.params.begin(), spec.params.end(),
                      [](const ParamInfo& p) { return !p.injected; }))
        out.push_back(&spec);
    fuzz::check(!out.empty(), "no command takes arguments");
    return out;
  }();
  return rows;
}

// Nothing when extraction succeeded, else its error text.
std::optional<std::string> extract(const CommandSpec& spec, Json body) {
  InvokeBody invoke = std::move(body);
  auto error = spec.check_args(CallContext{spec.name, invoke, fuzz::FuzzApp::get()});
  if (error)
    fuzz::check(error->starts_with("invalid args `"),
                "an extraction failure without the surface's text", *error);
  return error;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  const auto& rows = rows_under_test();
  fuzz::Cursor lines(input);
  const std::string_view name = lines.until('\n');
  const CommandSpec* spec = find_command(name);
  std::string_view body_text = lines.rest();
  if (spec == nullptr || std::find(rows.begin(), rows.end(), spec) == rows.end()) {
    fuzz::Cursor bytes(input);
    spec = rows[bytes.byte() % rows.size()];
    body_text = bytes.rest();
  }
  auto body = parse_json_text(body_text, {.byte_array_members = byte_list_keys(*spec)});
  auto plain = parse_json(body_text);
  fuzz::check(body.has_value() == plain.has_value(), "reading byte lists changes what parses");
  if (!body) return 0;
  auto outcome = extract(*spec, std::move(*body));
  fuzz::check(outcome == extract(*spec, std::move(*plain)),
              "a byte list read as bytes is extracted otherwise than as JSON");
  return 0;
}
