#pragma once
// Inputs that nest a value of a JSON text far deeper than the fuzzer's mutations reach alone: a
// depth of a few hundred levels takes a run of hundreds of brackets, each balanced, which the
// fuzzer seldom builds from a text of a few levels. The harnesses of the readers that take texts
// at any depth let the input ask for such a nest instead.
//
// An input that holds a byte from 0x80 on outside its strings (where no JSON text holds one; a
// byte order mark at its start aside) stands for the text without that byte, the first such,
// with a deep nest spliced in where the byte stood: around the first value that begins there or
// later (a string that is no member name, or a container), or around the whole text when none
// does. The nest is of arrays when the byte is even and of objects ({"x":...}) when it is odd,
// and 120 + 8 k levels deep for k the byte's six bits above the lowest (120 to 624 levels). One
// byte inserted anywhere between the tokens of a text of the corpus makes such an input; an input
// without one is the text as it is.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::fuzz {

namespace deep_nest_detail {

// Where each string value and each container of a text begins and ends (past its last byte), in
// the order they begin; a text that does not parse gives what its brackets and quotes make.
inline std::vector<std::pair<std::size_t, std::size_t>> value_spans(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::vector<std::size_t> open;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '"') {
      std::size_t end = at + 1;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      if (end >= text.size()) break;  // an open string runs to the end
      std::size_t next = text.find_first_not_of(" \t\r\n", end + 1);
      if (next == std::string_view::npos || text[next] != ':') spans.emplace_back(at, end + 1);
      at = end;
    } else if (c == '[' || c == '{') {
      open.push_back(at);
    } else if ((c == ']' || c == '}') && !open.empty()) {
      spans.emplace_back(open.back(), at + 1);
      open.pop_back();
    }
  }
  std::sort(spans.begin(), spans.end());
  return spans;
}

}  // namespace deep_nest_detail

// The text an input stands for (see above).
inline std::string deep_nest_text(std::string_view input) {
  std::size_t mark = input.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  for (bool quoted = false; mark < input.size(); ++mark) {
    const auto c = static_cast<unsigned char>(input[mark]);
    if (quoted && c == '\\')
      ++mark;  // the byte it escapes
    else if (c == '"')
      quoted = !quoted;
    else if (!quoted && c >= 0x80)
      break;
  }
  if (mark >= input.size()) return std::string(input);
  const auto byte = static_cast<unsigned char>(input[mark]);
  const std::size_t depth = 120 + 8 * ((byte >> 1) & 0x3F);
  const bool objects = byte & 1;
  std::string text(input.substr(0, mark));
  text.append(input.substr(mark + 1));

  std::size_t begin = 0, end = text.size();
  for (const auto& [from, to] : deep_nest_detail::value_spans(text))
    if (from >= mark) {
      begin = from;
      end = to;
      break;
    }
  const std::string_view opening = objects ? std::string_view(R"({"x":)") : "[";
  const char closing = objects ? '}' : ']';
  std::string out;
  out.reserve(text.size() + depth * (opening.size() + 1));
  out.append(text, 0, begin);
  for (std::size_t i = 0; i < depth; ++i) out.append(opening);
  out.append(text, begin, end - begin);
  out.append(depth, closing);
  out.append(text, end);
  return out;
}

}  // namespace velmora::fuzz
