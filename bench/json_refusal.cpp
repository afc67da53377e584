// The time to refuse a large JSON text that is wrong only in its last byte: the refusal's words
// are those of the JSON library, made from where the event reader found the fault, so that the
// text is read once, as for a text that is right. Two shapes of 200 MiB whose values fit their
// budget: texts of 1 MiB in objects, and one long text in an array. Prints the median of a few
// runs of the refusal, of the parse of the same text with its last byte right, of the reader
// alone (building nothing) and of the library's own reading. Target: the refusal of the 1 MiB
// texts takes at most 2 times the parse of the right text; the last line is the ratio.
//
//   bench_json_refusal [MiB] [runs]   (default 200 and 3)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "util/json.hpp"
#include "util/json_events.hpp"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

constexpr double kTarget = 2.0;

// A reader that wants nothing, as parse_json_text reads (it is told the scalars too).
class Passing final : public json_events::Sink {
 public:
  bool begin(bool) override { return true; }
  bool end(bool) override { return true; }
  bool wants_string() override { return false; }
  bool key(std::string_view) override { return true; }
  bool string(std::string_view) override { return true; }
};

// Passes over every value, as the library is asked for its words.
struct LibraryPass {
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
  bool string(Json::string_t&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(Json::string_t&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }
};

// Texts of 1 MiB each (a project's image data, say), so that the value fits its budget and the
// whole text is read before its fault.
std::string many_texts(std::size_t bytes) {
  std::string text = R"({"images":[)";
  text.reserve(bytes + 256);
  for (int i = 0; text.size() < bytes; ++i) {
    if (i > 0) text += ',';
    text += fmt::format(R"({{"id":"image-{}","width":{},"data":")", i, 640 + i);
    text.append(std::size_t{1} << 20, 'A' + i % 26);
    text += "\"}";
  }
  text += "]}";
  text.back() = ']';  // wrong in its last byte only
  return text;
}

std::string long_text(std::size_t bytes) {
  std::string text = "[\"";
  text.append(bytes, 'a');
  text += "\"]";
  text.back() = '}';
  return text;
}

template <class F>
double median_ms(int runs, F&& f) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    f();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  double ratio = 0;
  bool failed = false;
  for (const bool many : {true, false}) {
    std::string text = many ? many_texts(mib << 20) : long_text(mib << 20);
    const char wrong = text.back();
    text.back() = many ? '}' : ']';
    const double accepted = median_ms(runs, [&] { failed |= !parse_json_text(text).has_value(); });
    text.back() = wrong;
    Passing passing;
    const json_events::ReadOptions reading{.max_depth = 1 << 30, .scalars = true};
    const double reader = median_ms(runs, [&] {
      failed |= json_events::read(text, passing, reading) != json_events::Outcome::Invalid;
    });
    std::size_t words = 0;
    const double refused = median_ms(runs, [&] {
      auto parsed = parse_json_text(text);
      failed |= parsed.has_value() || parsed.error().fault != JsonParseFault::Syntax;
      if (!parsed) words = parsed.error().message.size();
    });
    const double library = median_ms(runs, [&] {
      LibraryPass pass;
      failed |= Json::sax_parse(text.begin(), text.end(), &pass);
    });
    std::printf(
        "%-8s %zu MiB: refused in %.0f ms (words of %zu bytes), accepted when right in %.0f ms; "
        "the reader alone %.0f ms, the library's reading %.0f ms\n",
        many ? "texts" : "one text", mib, refused, words, accepted, reader, library);
    if (many) ratio = refused / accepted;
  }
  std::printf("json refusal: refused / accepted = %.2f (target <= %.1f)\n", ratio, kTarget);
  return failed ? 1 : 0;
}
