// The facts kept of a Codex program in the application's cache folder, as a session start reads
// them back: the input is the identity of the running program, "\n%%\n", then the bytes of the
// kept file.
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
  // An identity is made of decoded texts (codex_program_identity).
  const std::string identity = utf8::decode_lossy(input.until(fuzz::kPartSeparator));
  const std::string_view bytes = input.rest();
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
