#pragma once
// A JSON text read as a stream of events, in place: parse_json_text builds its values from them,
// and walks that look for a few things in a large text (the image references of a project) read
// them without building a value, which for a text of many small values would cost many times
// the text.
//
// It accepts exactly the texts that the JSON library's own parser accepts (the same grammar, the
// same check of UTF-8 and of escaped surrogates, numbers that overflow refused, an optional byte
// order mark, what follows a zero byte after the value ignored), nested at most `max_depth`
// levels, and tells its events in the library's order. Events are told as the text is read, so a
// text found not to be acceptable further on has told some: a sink keeps what it learns until the
// outcome is known. Strings are copied only when wanted and hold an escape; others are views of
// the text.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "util/limits.hpp"

namespace velmora::json_events {

// What the reader tells as it goes; each call but the questions may stop the reading by answering
// false.
class Sink {
 public:
  virtual ~Sink() = default;
  // An object or an array begins, in the place the events so far make, or ends.
  virtual bool begin(bool object) = 0;
  virtual bool end(bool object) = 0;
  // Asked before each member name and string value: whether its decoded text is wanted. A text
  // that is not wanted is still checked, but not decoded.
  virtual bool wants_key() { return true; }
  virtual bool wants_string() = 0;
  // The decoded text, valid during the call only. A member name the sink did not want is told
  // as an empty text, so that the sink knows a member begins.
  virtual bool key(std::string_view name) = 0;
  virtual bool string(std::string_view text) = 0;
  // The same for a wanted text that held an escape, decoded into the reader's own storage: the
  // sink may take it (move from it) rather than copy it.
  virtual bool key_decoded(std::string& name) { return key(name); }
  virtual bool string_decoded(std::string& text) { return string(text); }
  // The other scalars, told only when the reading asks for them (ReadOptions::scalars): a
  // number as its text, which the grammar has checked and whose value is finite.
  virtual bool null() { return true; }
  virtual bool boolean(bool) { return true; }
  virtual bool number(std::string_view) { return true; }
};

// Where a text that is not acceptable goes wrong, as the reading found it: the token that cannot
// stand where it stands (or that is not well formed itself), and what the reading expected there.
// Enough to word the fault as the JSON library does (see parse_json_text), whose words quote what
// its lexer read since the last string or number began.
struct Fault {
  enum class Place {
    Bom,         // the byte order mark at the start is not complete
    Value,       // a value
    Key,         // a member name
    Colon,       // the colon after a member name
    ArrayNext,   // a comma or the end, after an element
    ObjectNext,  // a comma or the end, after a member's value
    End,         // the end of the text, after the value
    Depth,       // a container that would nest deeper than max_depth
  };
  Place place = Place::Value;
  std::size_t token = 0;  // the token's offset in the text
  // The offset of the last string or number token that began before it, if any (else 0).
  std::size_t scalar = 0;
};

struct ReadOptions {
  int max_depth = kMaxJsonDepth;
  // Null, booleans and numbers are told; otherwise their places are passed over.
  bool scalars = false;
  // When given, asked every kJsonStopBytes characters, inside long strings too; true ends the
  // reading as stopped.
  const std::function<bool()>* stop = nullptr;
  // When given, set when the reading ends Invalid.
  Fault* fault = nullptr;
};

enum class Outcome {
  Done,     // the whole text is one JSON document and the sink never stopped
  Invalid,  // the text is not one acceptable JSON document (or nests too deeply)
  Stopped,  // the sink or the stop question stopped the reading
};

Outcome read(std::string_view text, Sink& sink, const ReadOptions& options = {});

// The value of a number's text as a double, converted as the library converts it (in the "C"
// locale, rounded to nearest).
double number_value(std::string_view number);

}  // namespace velmora::json_events
