/*
 * Turns bytes in a web encoding into UTF-8 in two steps: a label is looked up to give an encoding
 * name, and that name picks the decoder. UTF-16, x-user-defined and replacement are handled here,
 * UTF-8 goes to the utf8 helper, and the rest go to an ICU converter found in a second table. The
 * UTF-16 and ICU paths both build UTF-16 units first and share one conversion to UTF-8. When ICU
 * can't supply a decoder the bytes are read as UTF-8, so decode has no failure result. Nothing is
 * kept between calls.
 */
#include "util/text_encoding.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

#include <array>
#include <memory>
#include <vector>

#include "util/ascii_case.hpp"
#include "util/utf8.hpp"

namespace velmora::text_encoding {
namespace {

// One row of a lookup table. In kLabels `label` is the key and `encoding` the name it stands for;
// kConverters reuses the type with the encoding name as the key and ICU's converter name as the
// value. Keys in kLabels must be in lower case, because the lookup lowers its input and then
// compares exactly.
struct Label {
  std::string_view label;
  std::string_view encoding;
};

// The labels of the web's Encoding Standard.
constexpr Label kLabels[] = {
    {"unicode-1-1-utf-8", "UTF-8"},
    {"unicode11utf8", "UTF-8"},
    {"unicode20utf8", "UTF-8"},
    {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"},
    {"x-unicode20utf8", "UTF-8"},
    {"866", "IBM866"},
    {"cp866", "IBM866"},
    {"csibm866", "IBM866"},
    {"ibm866", "IBM866"},
    {"csisolatin2", "ISO-8859-2"},
    {"iso-8859-2", "ISO-8859-2"},
    {"iso-ir-101", "ISO-8859-2"},
    {"iso8859-2", "ISO-8859-2"},
    {"iso88592", "ISO-8859-2"},
    {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"},
    {"l2", "ISO-8859-2"},
    {"latin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"},
    {"iso-8859-3", "ISO-8859-3"},
    {"iso-ir-109", "ISO-8859-3"},
    {"iso8859-3", "ISO-8859-3"},
    {"iso88593", "ISO-8859-3"},
    {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"},
    {"l3", "ISO-8859-3"},
    {"latin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"},
    {"iso-8859-4", "ISO-8859-4"},
    {"iso-ir-110", "ISO-8859-4"},
    {"iso8859-4", "ISO-8859-4"},
    {"iso88594", "ISO-8859-4"},
    {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"},
    {"l4", "ISO-8859-4"},
    {"latin4", "ISO-8859-4"},
    {"csisolatincyrillic", "ISO-8859-5"},
    {"cyrillic", "ISO-8859-5"},
    {"iso-8859-5", "ISO-8859-5"},
    {"iso-ir-144", "ISO-8859-5"},
    {"iso8859-5", "ISO-8859-5"},
    {"iso88595", "ISO-8859-5"},
    {"iso_8859-5", "ISO-8859-5"},
    {"iso_8859-5:1988", "ISO-8859-5"},
    {"arabic", "ISO-8859-6"},
    {"asmo-708", "ISO-8859-6"},
    {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"},
    {"csisolatinarabic", "ISO-8859-6"},
    {"ecma-114", "ISO-8859-6"},
    {"iso-8859-6", "ISO-8859-6"},
    {"iso-8859-6-e", "ISO-8859-6"},
    {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-ir-127", "ISO-8859-6"},
    {"iso8859-6", "ISO-8859-6"},
    {"iso88596", "ISO-8859-6"},
    {"iso_8859-6", "ISO-8859-6"},
    {"iso_8859-6:1987", "ISO-8859-6"},
    {"csisolatingreek", "ISO-8859-7"},
    {"ecma-118", "ISO-8859-7"},
    {"elot_928", "ISO-8859-7"},
    {"greek", "ISO-8859-7"},
    {"greek8", "ISO-8859-7"},
    {"iso-8859-7", "ISO-8859-7"},
    {"iso-ir-126", "ISO-8859-7"},
    {"iso8859-7", "ISO-8859-7"},
    {"iso88597", "ISO-8859-7"},
    {"iso_8859-7", "ISO-8859-7"},
    {"iso_8859-7:1987", "ISO-8859-7"},
    {"sun_eu_greek", "ISO-8859-7"},
    {"csiso88598e", "ISO-8859-8"},
    {"csisolatinhebrew", "ISO-8859-8"},
    {"hebrew", "ISO-8859-8"},
    {"iso-8859-8", "ISO-8859-8"},
    {"iso-8859-8-e", "ISO-8859-8"},
    {"iso-ir-138", "ISO-8859-8"},
    {"iso8859-8", "ISO-8859-8"},
    {"iso88598", "ISO-8859-8"},
    {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"},
    {"visual", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8-I"},
    {"iso-8859-8-i", "ISO-8859-8-I"},
    {"logical", "ISO-8859-8-I"},
    {"csisolatin6", "ISO-8859-10"},
    {"iso-8859-10", "ISO-8859-10"},
    {"iso-ir-157", "ISO-8859-10"},
    {"iso8859-10", "ISO-8859-10"},
    {"iso885910", "ISO-8859-10"},
    {"l6", "ISO-8859-10"},
    {"latin6", "ISO-8859-10"},
    {"iso-8859-13", "ISO-8859-13"},
    {"iso8859-13", "ISO-8859-13"},
    {"iso885913", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"},
    {"iso8859-14", "ISO-8859-14"},
    {"iso885914", "ISO-8859-14"},
    {"csisolatin9", "ISO-8859-15"},
    {"iso-8859-15", "ISO-8859-15"},
    {"iso8859-15", "ISO-8859-15"},
    {"iso885915", "ISO-8859-15"},
    {"iso_8859-15", "ISO-8859-15"},
    {"l9", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"cskoi8r", "KOI8-R"},
    {"koi", "KOI8-R"},
    {"koi8", "KOI8-R"},
    {"koi8-r", "KOI8-R"},
    {"koi8_r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"},
    {"koi8-u", "KOI8-U"},
    {"csmacintosh", "macintosh"},
    {"mac", "macintosh"},
    {"macintosh", "macintosh"},
    {"x-mac-roman", "macintosh"},
    {"dos-874", "windows-874"},
    {"iso-8859-11", "windows-874"},
    {"iso8859-11", "windows-874"},
    {"iso885911", "windows-874"},
    {"tis-620", "windows-874"},
    {"windows-874", "windows-874"},
    {"cp1250", "windows-1250"},
    {"windows-1250", "windows-1250"},
    {"x-cp1250", "windows-1250"},
    {"cp1251", "windows-1251"},
    {"windows-1251", "windows-1251"},
    {"x-cp1251", "windows-1251"},
    {"ansi_x3.4-1968", "windows-1252"},
    {"ascii", "windows-1252"},
    {"cp1252", "windows-1252"},
    {"cp819", "windows-1252"},
    {"csisolatin1", "windows-1252"},
    {"ibm819", "windows-1252"},
    {"iso-8859-1", "windows-1252"},
    {"iso-ir-100", "windows-1252"},
    {"iso8859-1", "windows-1252"},
    {"iso88591", "windows-1252"},
    {"iso_8859-1", "windows-1252"},
    {"iso_8859-1:1987", "windows-1252"},
    {"l1", "windows-1252"},
    {"latin1", "windows-1252"},
    {"us-ascii", "windows-1252"},
    {"windows-1252", "windows-1252"},
    {"x-cp1252", "windows-1252"},
    {"cp1253", "windows-1253"},
    {"windows-1253", "windows-1253"},
    {"x-cp1253", "windows-1253"},
    {"cp1254", "windows-1254"},
    {"csisolatin5", "windows-1254"},
    {"iso-8859-9", "windows-1254"},
    {"iso-ir-148", "windows-1254"},
    {"iso8859-9", "windows-1254"},
    {"iso88599", "windows-1254"},
    {"iso_8859-9", "windows-1254"},
    {"iso_8859-9:1989", "windows-1254"},
    {"l5", "windows-1254"},
    {"latin5", "windows-1254"},
    {"windows-1254", "windows-1254"},
    {"x-cp1254", "windows-1254"},
    {"cp1255", "windows-1255"},
    {"windows-1255", "windows-1255"},
    {"x-cp1255", "windows-1255"},
    {"cp1256", "windows-1256"},
    {"windows-1256", "windows-1256"},
    {"x-cp1256", "windows-1256"},
    {"cp1257", "windows-1257"},
    {"windows-1257", "windows-1257"},
    {"x-cp1257", "windows-1257"},
    {"cp1258", "windows-1258"},
    {"windows-1258", "windows-1258"},
    {"x-cp1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
    {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"chinese", "GBK"},
    {"csgb2312", "GBK"},
    {"csiso58gb231280", "GBK"},
    {"gb2312", "GBK"},
    {"gb_2312", "GBK"},
    {"gb_2312-80", "GBK"},
    {"gbk", "GBK"},
    {"iso-ir-58", "GBK"},
    {"x-gbk", "GBK"},
    {"gb18030", "gb18030"},
    {"big5", "Big5"},
    {"big5-hkscs", "Big5"},
    {"cn-big5", "Big5"},
    {"csbig5", "Big5"},
    {"x-x-big5", "Big5"},
    {"cseucpkdfmtjapanese", "EUC-JP"},
    {"euc-jp", "EUC-JP"},
    {"x-euc-jp", "EUC-JP"},
    {"csiso2022jp", "ISO-2022-JP"},
    {"iso-2022-jp", "ISO-2022-JP"},
    {"csshiftjis", "Shift_JIS"},
    {"ms932", "Shift_JIS"},
    {"ms_kanji", "Shift_JIS"},
    {"shift-jis", "Shift_JIS"},
    {"shift_jis", "Shift_JIS"},
    {"sjis", "Shift_JIS"},
    {"windows-31j", "Shift_JIS"},
    {"x-sjis", "Shift_JIS"},
    {"cseuckr", "EUC-KR"},
    {"csksc56011987", "EUC-KR"},
    {"euc-kr", "EUC-KR"},
    {"iso-ir-149", "EUC-KR"},
    {"korean", "EUC-KR"},
    {"ks_c_5601-1987", "EUC-KR"},
    {"ks_c_5601-1989", "EUC-KR"},
    {"ksc5601", "EUC-KR"},
    {"ksc_5601", "EUC-KR"},
    {"windows-949", "EUC-KR"},
    {"csiso2022kr", "replacement"},
    {"hz-gb-2312", "replacement"},
    {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"},
    {"iso-2022-kr", "replacement"},
    {"replacement", "replacement"},
    {"unicodefffe", "UTF-16BE"},
    {"utf-16be", "UTF-16BE"},
    {"csunicode", "UTF-16LE"},
    {"iso-10646-ucs-2", "UTF-16LE"},
    {"ucs-2", "UTF-16LE"},
    {"unicode", "UTF-16LE"},
    {"unicodefeff", "UTF-16LE"},
    {"utf-16", "UTF-16LE"},
    {"utf-16le", "UTF-16LE"},
    {"x-user-defined", "x-user-defined"},
};

// The ICU converter that decodes each encoding that is not decoded here.
constexpr Label kConverters[] = {
    {"IBM866", "ibm-866"},
    {"ISO-8859-2", "ISO-8859-2"},
    {"ISO-8859-3", "ISO-8859-3"},
    {"ISO-8859-4", "ISO-8859-4"},
    {"ISO-8859-5", "ISO-8859-5"},
    {"ISO-8859-6", "ISO-8859-6"},
    {"ISO-8859-7", "ISO-8859-7"},
    {"ISO-8859-8", "ISO-8859-8"},
    {"ISO-8859-8-I", "ISO-8859-8"},
    {"ISO-8859-10", "ISO-8859-10"},
    {"ISO-8859-13", "ISO-8859-13"},
    {"ISO-8859-14", "ISO-8859-14"},
    {"ISO-8859-15", "ISO-8859-15"},
    {"ISO-8859-16", "ISO-8859-16"},
    {"KOI8-R", "KOI8-R"},
    {"KOI8-U", "KOI8-U"},
    {"macintosh", "macintosh"},
    {"windows-874", "windows-874"},
    {"windows-1250", "windows-1250"},
    {"windows-1251", "windows-1251"},
    {"windows-1252", "windows-1252"},
    {"windows-1253", "windows-1253"},
    {"windows-1254", "windows-1254"},
    {"windows-1255", "windows-1255"},
    {"windows-1256", "windows-1256"},
    {"windows-1257", "windows-1257"},
    {"windows-1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
    // The web decodes GBK as gb18030, of which it is a subset.
    {"GBK", "GB18030"},
    {"gb18030", "GB18030"},
    {"Big5", "Big5-HKSCS"},
    {"EUC-JP", "EUC-JP"},
    {"ISO-2022-JP", "ISO-2022-JP"},
    {"Shift_JIS", "windows-31j"},
    {"EUC-KR", "windows-949"},
};

// Vertical tab is not in the set, so a label with one at its edge keeps it and matches no row.
bool is_label_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// U+FFFD fits in one UTF-16 unit, so it can be pushed into a unit buffer or handed to ICU without
// a surrogate pair.
constexpr char16_t kReplacement = 0xFFFD;

// Every malformed or unmappable sequence becomes one U+FFFD (ICU would write U+001A for some
// single-byte tables).
void write_replacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                       UConverterCallbackReason reason, UErrorCode* error) {
  // ICU also calls this when a converter is reset, cloned or closed. Those calls carry no bad
  // sequence and must not write a character.
  if (reason != UCNV_UNASSIGNED && reason != UCNV_ILLEGAL && reason != UCNV_IRREGULAR) return;
  *error = U_ZERO_ERROR;
  const UChar replacement = kReplacement;
  // The error was cleared above so that ICU goes on after the bad sequence; left set, it would end
  // the conversion there. If the target is full, ICU keeps the character in the converter and
  // reports an overflow, which the loop in decode_with_icu answers with a larger buffer.
  ucnv_cbToUWriteUChars(args, &replacement, 1, 0, error);
}

// Joins surrogate pairs and replaces a surrogate without its partner, so no surrogate is passed on
// to be written as UTF-8.
std::string utf16_to_utf8(const std::u16string& units) {
  std::string out;
  // One byte per unit is exact for ASCII text; other text makes the string grow.
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      // Each half carries ten bits. For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      // The low half is used up with the pair. A high surrogate without a partner consumes only
      // itself, so the unit after it is still decoded on its own.
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;
    }
    utf8::append_code_point(out, c);
  }
  return out;
}

// Builds units from byte pairs in the given order: 41 00 is U+0041 in little-endian and U+4100 in
// big-endian. A byte-order mark is not removed here; decode_with_bom_sniffing cuts it off before
// the call.
std::string decode_utf16(std::string_view bytes, bool little_endian) {
  std::u16string units;
  // The extra unit leaves room for the replacement of an odd last byte.
  units.reserve(bytes.size() / 2 + 1);
  // The test on i + 1 stops before a byte that has no partner: 41 00 42 in little-endian gives "A"
  // from the loop and U+FFFD from the check after it.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    auto lo = static_cast<unsigned char>(bytes[i + (little_endian ? 0 : 1)]);
    auto hi = static_cast<unsigned char>(bytes[i + (little_endian ? 1 : 0)]);
    units.push_back(static_cast<char16_t>((hi << 8) | lo));
  }
  if (bytes.size() % 2 != 0) units.push_back(kReplacement);  // a lone last byte
  return utf16_to_utf8(units);
}

// No byte is malformed in this encoding: ASCII stays as it is and 0x80 to 0xFF map to the
// private-use range U+F780 to U+F7FF, so the original bytes can be recovered from the text.
std::string decode_user_defined(std::string_view bytes) {
  std::string out;
  for (char ch : bytes) {
    // Where char is signed, a byte from 0x80 up would be negative and pass for ASCII without this
    // cast.
    auto c = static_cast<unsigned char>(ch);
    utf8::append_code_point(out, c < 0x80 ? c : 0xF780 + (c - 0x80));
  }
  return out;
}

// Lets unique_ptr close the converter on every way out of decode_with_icu, the early returns
// included.
struct ConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};

// Gives nothing when the encoding has no row in kConverters, the converter can't be opened or set
// up, or ICU reports an error other than a full buffer. The caller then falls back to UTF-8, so
// text converted up to that point is dropped.
std::optional<std::string> decode_with_icu(std::string_view bytes, std::string_view encoding) {
  std::string_view name;
  // The scan doesn't stop at a match, so a repeated key would make the later row win; the keys are
  // distinct now.
  for (const auto& entry : kConverters)
    if (entry.label == encoding) name = entry.encoding;
  if (name.empty()) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> converter(
      ucnv_open(std::string(name).c_str(), &status));
  if (U_FAILURE(status) || !converter) return std::nullopt;  // a table missing from ICU's data
  ucnv_setToUCallBack(converter.get(), &write_replacement, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;

  // One unit per byte is a first guess. The 16 spare units also keep the buffer from having size
  // zero on empty input, which doubling could not enlarge.
  std::u16string units(bytes.size() + 16, u'\0');
  const char* source = bytes.data();
  const char* source_end = bytes.data() + bytes.size();
  std::size_t written = 0;
  // Each round goes on where the last one stopped: ICU moves `source` forward and keeps pending
  // state in the converter, and `written` marks the end of the output so far.
  for (;;) {
    // Computed anew in each round, because the resize below may move the buffer and leave old
    // pointers dangling.
    UChar* target = reinterpret_cast<UChar*>(units.data()) + written;
    UChar* target_end = reinterpret_cast<UChar*>(units.data()) + units.size();
    // ICU functions return at once when they are entered with an error, so the overflow of the
    // last round has to be cleared.
    status = U_ZERO_ERROR;
    // All the input is present, so flush is set: a sequence cut off by the end is then reported to
    // the callback and becomes U+FFFD. Without it ICU would hold those bytes back, waiting for
    // more.
    ucnv_toUnicode(converter.get(), &target, target_end, &source, source_end, nullptr,
                   /*flush=*/true, &status);
    written = static_cast<std::size_t>(target - reinterpret_cast<UChar*>(units.data()));
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // Ten bytes start with 26 units and go to 52 on the first overflow; what is already written
      // is kept by resize.
      units.resize(units.size() * 2);
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    break;
  }
  // Drops the unused zero units, which would otherwise become NUL characters in the result.
  units.resize(written);
  return utf16_to_utf8(units);
}

}  // namespace

// The returned view points into the static table, not into `label`, so it stays valid after the
// caller's string is gone. An empty or all-blank label finds no row.
std::optional<std::string_view> encoding_for_label(std::string_view label) {
  while (!label.empty() && is_label_space(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_label_space(label.back())) label.remove_suffix(1);
  std::string wanted = ascii_lower(label);
  for (const auto& entry : kLabels)
    if (entry.label == wanted) return entry.encoding;
  return std::nullopt;
}

// Names are compared exactly as kLabels spells them: "utf-16le" in lower case matches no branch
// and would be decoded as UTF-8. Pass labels through encoding_for_label first.
std::string decode(std::string_view bytes, std::string_view encoding) {
  if (encoding == "UTF-16LE") return decode_utf16(bytes, true);
  if (encoding == "UTF-16BE") return decode_utf16(bytes, false);
  if (encoding == "x-user-defined") return decode_user_defined(bytes);
  // The whole input becomes a single U+FFFD, however long it is, so none of its bytes show up as
  // text.
  if (encoding == "replacement") return bytes.empty() ? std::string() : "\xEF\xBF\xBD";
  if (encoding != "UTF-8") {
    if (auto text = decode_with_icu(bytes, encoding)) return std::move(*text);
  }
  // Reached for UTF-8, for an unknown name and for an encoding that ICU failed to decode.
  return utf8::decode_lossy(bytes);
}

// The mark outranks `encoding`: FF FE 41 00 gives "A" even when the caller passes "GBK".
std::string decode_with_bom_sniffing(std::string_view bytes, std::string_view encoding) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return utf8::decode_lossy(bytes.substr(3));
  if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), true);
  if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), false);
  return decode(bytes, encoding);
}

}  // namespace velmora::text_encoding
