// The facts kept of a Codex program in the application's cache folder, as a session start reads
// them back. The input: one byte, the identity of the running program, "\n%%\n", then the kept
// file. With the byte's lowest bit clear the file is the input's bytes, in which the first "$ID"
// stands for the identity written as a JSON string (only the first: an identity as long as the
// input, written as often as "$ID" fits in it, would make a file of gigabytes). With it set the
// file is an object built from the input that names the running program first, so that the
// identity check passes and what varies is the rest: each further part, after "\n%%\n", is a
// member "<name>=<JSON value>", written in turn when its value parses (an "identity" among them
// names another program, or the same again).
//
// Facts are taken only from a JSON object that names this identity and holds a yes-or-no
// approval-mode answer and a catalog member; a catalog that is there (not null) is one that a
// printed catalog would give. Taken facts, written again, read back as the same facts for the
// same identity and as none for any other.
#include <cstdint>
#include <string>

#include "commands/external_agent/codex/arguments.hpp"
#include "commands/external_agent/codex/program_facts.hpp"
#include "support/fuzz_support.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace {

using namespace velmora;
using namespace velmora::agent;

bool same_facts(const CodexProgramFacts& a, const CodexProgramFacts& b) {
  if (a.takes_tool_approval_mode != b.takes_tool_approval_mode) return false;
  if (a.catalog.has_value() != b.catalog.has_value()) return false;
  // Read back, a repeated member's second entry moves to its object's end: order aside.
  return !a.catalog || sort_keys(*a.catalog) == sort_keys(*b.catalog);
}

// The kept file of an input that is the file's bytes.
std::string file_of_bytes(const std::string& identity, std::string_view bytes) {
  std::string file(bytes);
  if (auto at = file.find("$ID"); at != std::string::npos)
    file.replace(at, 3, dump_json(Json(identity)));
  return file;
}

// The kept file of an input whose members are given one by one.
std::string built_file(const std::string& identity, fuzz::Cursor& members) {
  std::string file = "{\"identity\":" + dump_json(Json(identity));
  while (!members.empty()) {
    fuzz::Cursor member(members.until(fuzz::kPartSeparator));
    const std::string name = utf8::decode_lossy(member.until('='));
    auto value = parse_json(member.rest());
    if (value) file += "," + dump_json(Json(name)) + ":" + dump_json(*value);
  }
  return file + "}";
}

void check_written(const CodexProgramFacts& facts, const std::string& identity) {
  const std::string written = write_codex_program_facts(facts, identity);
  auto again = read_codex_program_facts(written, identity);
  fuzz::check(again && same_facts(*again, facts), "written facts do not read back", written);
  fuzz::check(!read_codex_program_facts(written, identity + "\n"),
              "facts were taken for another program");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Cursor input(fuzz::as_text(data, size));
  const bool built = input.byte() & 1;
  // An identity is made of decoded texts (codex_program_identity).
  const std::string identity = utf8::decode_lossy(input.until(fuzz::kPartSeparator));
  const std::string file =
      built ? built_file(identity, input) : file_of_bytes(identity, input.rest());
  const std::string_view bytes = file;
  auto facts = read_codex_program_facts(bytes, identity);

  auto kept = parse_json(bytes);
  const bool names_identity =
      kept && kept->is_object() && kept->contains("identity") && kept->at("identity") == identity;
  if (!names_identity) {
    fuzz::check(!facts, "facts were taken from a file that does not name the program");
    return 0;
  }
  const bool has_answer =
      kept->contains("takesToolApprovalMode") && kept->at("takesToolApprovalMode").is_boolean();
  const bool has_catalog = kept->contains("catalog") && !kept->at("catalog").is_null();
  std::optional<Json> catalog;
  if (has_catalog) catalog = canvas_model_catalog(kept->at("catalog"));
  const bool takeable = has_answer && kept->contains("catalog") && (!has_catalog || catalog);
  fuzz::check(facts.has_value() == takeable,
              facts ? "facts were taken from a file that lacks them" : "kept facts were not taken");
  if (!facts) {
    if (catalog) check_written({catalog, true}, identity);
    return 0;
  }
  fuzz::check(facts->takes_tool_approval_mode == kept->at("takesToolApprovalMode").get<bool>(),
              "the approval-mode answer is not the file's");
  fuzz::check(facts->catalog.has_value() == has_catalog &&
                  (!has_catalog || sort_keys(*facts->catalog) == sort_keys(*catalog)),
              "the catalog taken is not the one a printed catalog would give");
  check_written(*facts, identity);
  return 0;
}
