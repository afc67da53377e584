// A project bundle as the inspection reads it: the archive's bytes (held in memory, opened by
// path as the program opens a chosen file) through every check, the manifest and the project
// record. Then the writer's round trip: the entries read from the archive, written by the ZIP
// writer, read back as the same names and bytes.
#include <fcntl.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "commands/portability/bundle_inspect.hpp"
#include "commands/portability/portability_jobs.hpp"
#include "commands/portability/zip_reader.hpp"
#include "commands/portability/zip_writer.hpp"
#include "platform/process/process_tree.hpp"
#include "support/fuzz_app.hpp"
#include "support/fuzz_support.hpp"

namespace {

// Entries larger than this are left out of the round trip (the inspection caps its own reads).
constexpr std::uint64_t kRoundTripBytes = 1 << 20;

using Entries = std::vector<std::pair<std::string, std::string>>;

std::optional<Entries> read_entries(const velmora::ZipReader& archive) {
  Entries entries;
  for (std::uint64_t i = 0; i < archive.entry_count(); ++i) {
    auto info = archive.entry(i);
    if (!info || info->size > kRoundTripBytes) return std::nullopt;
    auto bytes = archive.read(i, kRoundTripBytes + 1);
    if (!bytes) return std::nullopt;
    entries.emplace_back(info->name, std::move(*bytes));
  }
  return entries;
}

void check_round_trip(const Entries& entries) {
  using namespace velmora;
  const auto path = fuzz::scratch_folder() / "round-trip.zip";
  // The writer writes into a file that its caller opened, and the caller closes it.
  const process::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  fuzz::check(static_cast<bool>(fd), "the round trip's file cannot be made");
  {
    auto writer = ZipWriter::create(fd.get());
    fuzz::check(writer.has_value(), "the writer cannot start");
    for (const auto& [name, bytes] : entries)
      if (!writer->add_bytes(name, bytes)) return;  // a name the writer refuses (a repeat, say)
    if (!writer->commit()) return;
  }
  auto again = ZipReader::open(path);
  fuzz::check(again.has_value(), "the written archive does not open");
  auto read_back = read_entries(*again);
  fuzz::check(read_back.has_value(), "the written archive's entries do not read");
  fuzz::check(*read_back == entries, "the written archive holds other entries");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  static PortabilityJobs jobs;
  fuzz::MemoryFile file(fuzz::as_text(data, size));
  auto inspected =
      inspect_project_bundle_archive(fuzz::FuzzApp::get(), jobs, file.path().string(), "fuzz");
  if (inspected) (void)summarize_inspected_bundle(*inspected);

  auto archive = ZipReader::open(file.path());
  if (!archive) return 0;
  // An archive of no entries is never written (the library leaves no file), and no bundle is empty.
  if (auto entries = read_entries(*archive); entries && !entries->empty())
    check_round_trip(*entries);
  return 0;
}
