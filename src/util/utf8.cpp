#include "util/utf8.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace velmora::utf8 {
namespace {

// Length of the well-formed sequence starting at `pos`, or 0 when it is not well formed. The
// second byte ranges follow the Unicode table of well-formed byte sequences.
std::size_t sequence_length(std::string_view s, std::size_t pos, char32_t* out) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(pos);
  if (c < 0x80) {
    *out = c;
    return 1;
  }
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xbf;
  char32_t cp;
  if (c >= 0xc2 && c <= 0xdf)
    len = 2, cp = c & 0x1f;
  else if (c == 0xe0)
    len = 3, lo = 0xa0, cp = c & 0x0f;
  else if ((c >= 0xe1 && c <= 0xec) || c == 0xee || c == 0xef)
    len = 3, cp = c & 0x0f;
  else if (c == 0xed)
    len = 3, hi = 0x9f, cp = c & 0x0f;
  else if (c == 0xf0)
    len = 4, lo = 0x90, cp = c & 0x07;
  else if (c >= 0xf1 && c <= 0xf3)
    len = 4, cp = c & 0x07;
  else if (c == 0xf4)
    len = 4, hi = 0x8f, cp = c & 0x07;
  else
    return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if (pos + i >= s.size()) return 0;
    unsigned char cc = b(pos + i);
    unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xbf;
    if (cc < l || cc > h) return 0;
    cp = (cp << 6) | (cc & 0x3f);
  }
  *out = cp;
  return len;
}

// Length of the maximal subpart of an ill-formed sequence at `pos` (at least 1): the longest
// prefix of a well-formed sequence that is present.
std::size_t maximal_subpart(std::string_view s, std::size_t pos) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(pos);
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf)
    len = 2;
  else if (c == 0xe0)
    len = 3, lo = 0xa0;
  else if ((c >= 0xe1 && c <= 0xec) || c == 0xee || c == 0xef)
    len = 3;
  else if (c == 0xed)
    len = 3, hi = 0x9f;
  else if (c == 0xf0)
    len = 4, lo = 0x90;
  else if (c >= 0xf1 && c <= 0xf3)
    len = 4;
  else if (c == 0xf4)
    len = 4, hi = 0x8f;
  else
    return 1;
  std::size_t i = 1;
  for (; i < len && pos + i < s.size(); ++i) {
    unsigned char cc = b(pos + i);
    unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xbf;
    if (cc < l || cc > h) break;
  }
  return i;
}

}  // namespace

std::size_t well_formed_length(std::string_view bytes, std::size_t pos) {
  char32_t cp;
  return sequence_length(bytes, pos, &cp);
}

std::size_t unfinished_tail_length(std::string_view bytes) {
  // Only a lead byte begins a character, and a later lead byte would end it: of the last three
  // bytes at most one begins such a character.
  char32_t cp;
  for (std::size_t from = bytes.size() > 3 ? bytes.size() - 3 : 0; from < bytes.size(); ++from) {
    const auto c = static_cast<unsigned char>(bytes[from]);
    if (c < 0xc2 || c > 0xf4) continue;
    if (sequence_length(bytes, from, &cp) == 0 &&
        from + maximal_subpart(bytes, from) == bytes.size())
      return bytes.size() - from;
  }
  return 0;
}

bool is_valid(std::string_view bytes) {
  std::size_t pos = 0;
  char32_t cp;
  while (pos < bytes.size()) {
    // Runs of ASCII, which make up most large texts (a data URL is nothing else), go eight bytes
    // at a time.
    while (bytes.size() - pos >= 8) {
      std::uint64_t eight;
      std::memcpy(&eight, bytes.data() + pos, 8);
      if ((eight & 0x8080808080808080u) != 0) break;
      pos += 8;
    }
    if (pos == bytes.size()) break;
    std::size_t n = sequence_length(bytes, pos, &cp);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  char32_t cp;
  while (pos < bytes.size()) {
    std::size_t n = sequence_length(bytes, pos, &cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      pos += maximal_subpart(bytes, pos);
    } else {
      out.append(bytes.substr(pos, n));
      pos += n;
    }
  }
  return out;
}

char32_t next_code_point(std::string_view text, std::size_t& pos) {
  char32_t cp;
  std::size_t n = sequence_length(text, pos, &cp);
  if (n == 0) {
    pos += 1;
    return 0xFFFD;
  }
  pos += n;
  return cp;
}

void append_code_point(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

std::size_t count_code_points(std::string_view text) {
  std::size_t count = 0, pos = 0;
  while (pos < text.size()) {
    next_code_point(text, pos);
    ++count;
  }
  return count;
}

std::string_view take_code_points(std::string_view text, std::size_t max_code_points) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < max_code_points && pos < text.size(); ++i) next_code_point(text, pos);
  return text.substr(0, pos);
}

std::string_view cut_to_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  return text.substr(0, end);
}

std::string cut_with_ellipsis(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::string out(cut_to_boundary(text, max_bytes >= 3 ? max_bytes - 3 : 0));
  out += "...";
  return out;
}

bool is_white_space(char32_t c) {
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

std::string_view trim_white_space(std::string_view text) {
  return trim_if(text, is_white_space);
}

std::string without_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    if (!is_white_space(next_code_point(text, pos))) out.append(text.substr(start, pos - start));
  }
  return out;
}

bool is_control(char32_t c) {
  return c <= 0x1f || (c >= 0x7f && c <= 0x9f);
}

bool has_control(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();)
    if (is_control(next_code_point(text, pos))) return true;
  return false;
}

namespace {

// Full case mapping through UTF-16 with ICU's root locale; the input made valid first.
using CaseMapping = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

std::string map_case(std::string_view text, CaseMapping mapping) {
  std::string valid = decode_lossy(text);
  UErrorCode status = U_ZERO_ERROR;
  int32_t needed = 0;
  u_strFromUTF8(nullptr, 0, &needed, valid.data(), static_cast<int32_t>(valid.size()), &status);
  status = U_ZERO_ERROR;
  std::vector<UChar> utf16(static_cast<std::size_t>(needed) + 1);
  u_strFromUTF8(utf16.data(), needed + 1, nullptr, valid.data(), static_cast<int32_t>(valid.size()),
                &status);
  if (U_FAILURE(status)) return valid;
  status = U_ZERO_ERROR;
  int32_t mapped_len = mapping(nullptr, 0, utf16.data(), needed, "", &status);
  status = U_ZERO_ERROR;
  std::vector<UChar> mapped(static_cast<std::size_t>(mapped_len) + 1);
  mapping(mapped.data(), mapped_len + 1, utf16.data(), needed, "", &status);
  if (U_FAILURE(status)) return valid;
  status = U_ZERO_ERROR;
  int32_t out_len = 0;
  u_strToUTF8(nullptr, 0, &out_len, mapped.data(), mapped_len, &status);
  status = U_ZERO_ERROR;
  std::string out(static_cast<std::size_t>(out_len), '\0');
  u_strToUTF8(out.data(), out_len, nullptr, mapped.data(), mapped_len, &status);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return valid;
  return out;
}

}  // namespace

std::string to_lower(std::string_view text) {
  return map_case(text, &u_strToLower);
}

std::string to_upper(std::string_view text) {
  return map_case(text, &u_strToUpper);
}

}  // namespace velmora::utf8
