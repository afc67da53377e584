// The daily counters of the friendly media names, read from whatever the counters file holds:
// the input is the file (in the application data folder of the fuzzing application), then one
// number is drawn for the kind the first byte names, on a fixed clock. A file that does not read
// as counters counts as fresh; the draw never fails on it, answers the next number of today, and
// writes back counters that read strictly, with the other kind's counter kept as it was.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>

#include "commands/image/media/friendly_names.hpp"
#include "support/fuzz_app.hpp"
#include "support/fuzz_support.hpp"
#include "util/atomic_file.hpp"
#include "util/named_file.hpp"
#include "util/json.hpp"

namespace {

using namespace velmora;
using media::DailyGeneratedMediaCounter;
using media::GeneratedMediaCounters;

bool same(const DailyGeneratedMediaCounter& a, const DailyGeneratedMediaCounter& b) {
  return a.date == b.date && a.sequence == b.sequence;
}

std::optional<GeneratedMediaCounters> counters_in(std::string_view text) {
  auto parsed = parse_json_text(text);
  if (!parsed) return std::nullopt;
  auto counters = GeneratedMediaCounters::read(*parsed);
  if (!counters) return std::nullopt;
  return *counters;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzApp& app = fuzz::FuzzApp::get();
  fuzz::Cursor input(fuzz::as_text(data, size));
  const auto kind = input.byte() % 2 ? media::MediaKind::Video : media::MediaKind::Image;
  const std::string_view text = input.rest();

  const auto folder = *app.paths().app_data_dir();
  std::filesystem::create_directories(folder);
  const auto path = folder / media::kMediaCountersFileName;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  const GeneratedMediaCounters before = counters_in(text).value_or(GeneratedMediaCounters{});

  // A counters record reads back as itself once written.
  if (auto read_back = counters_in(before.to_text()))
    fuzz::check(same(read_back->image, before.image) && same(read_back->video, before.video),
                "the counters read back otherwise");
  else
    fuzz::fail("written counters do not read", before.to_text());

  // 2025-01-01 12:00 UTC.
  const auto noon = std::chrono::system_clock::time_point(std::chrono::seconds(1735732800));
  auto drawn = media::update_generated_media_counters(app, kind, [noon] { return noon; });
  fuzz::check(drawn.has_value(), "a number is not drawn", drawn ? "" : drawn.error());

  const auto& old = kind == media::MediaKind::Image ? before.image : before.video;
  const auto& other = kind == media::MediaKind::Image ? before.video : before.image;
  std::uint32_t next = 1;
  if (old.date == "20250101")
    next = old.sequence == std::numeric_limits<std::uint32_t>::max() ? old.sequence
                                                                     : old.sequence + 1;
  fuzz::check(*drawn == media::friendly_media_name(kind, "20250101", next),
              "the drawn name is not today's next number", *drawn);

  auto written = read_named_file(path, 1 << 20);
  fuzz::check(written.has_value(), "the counters file is gone");
  auto after = counters_in(*written);
  fuzz::check(after.has_value(), "the written counters do not read", *written);
  const auto& now = kind == media::MediaKind::Image ? after->image : after->video;
  const auto& kept = kind == media::MediaKind::Image ? after->video : after->image;
  fuzz::check(now.date == "20250101" && now.sequence == next, "the drawn number is not stored");
  fuzz::check(same(kept, other), "the other kind's counter changed");
  return 0;
}
