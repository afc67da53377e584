// The connection descriptor as the MCP bridge reads it at its start: a file of the input's bytes,
// read through every check at a fixed time. Round trip: a descriptor the bridge accepts, written
// again by the descriptor writer's text, is read back to the same connection.
#include <cstdint>
#include <fstream>

#include "commands/external_agent/broker/descriptor.hpp"
#include "support/fuzz_support.hpp"

namespace {

constexpr std::uint64_t kNow = 1'700'000'000'000;

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  velmora::fuzz::check(out.good(), "the descriptor file cannot be written");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  const auto path = fuzz::scratch_folder() / "canvas-mcp-fuzz.json";
  write_file(path, fuzz::as_text(data, size));
  auto config = agent::read_connection_descriptor(path, kNow);
  if (!config) {
    fuzz::check(!config.error().empty(), "a refusal without a message");
    return 0;
  }
  agent::ExternalAgentConnectionDescriptor again{
      1, config->broker_address, config->capability_token, config->session_id, kNow + 1};
  write_file(path, agent::descriptor_text(again));
  auto read = agent::read_connection_descriptor(path, kNow);
  fuzz::check(read && read->broker_address == config->broker_address &&
                  read->capability_token == config->capability_token &&
                  read->session_id == config->session_id,
              "the written descriptor reads back otherwise", agent::descriptor_text(again));
  return 0;
}
