// JSON over UTF-8 bytes, read without building a tree: the parser checks a text strictly (JSON's
// grammar, strict UTF-8, no control character inside a string, bounded nesting) and reports each
// value to a handler as it meets it, so that a caller builds its own objects straight from the
// bytes. It never trusts a length, never reads past the end, never recurses, and runs in linear time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zelto::core::json {

// Deeper nesting is given up rather than followed.
inline constexpr std::size_t kMaxDepth = 200;

// The smallest range that holds every code point of a string: what the storage of its decoded
// text needs.
enum class Range : std::uint8_t { Ascii, Latin1, Bmp, Full };

// A string as written between its quotes, with what decoding it needs to know beforehand.
struct Text {
  std::string_view raw;    // the bytes between the quotes, escapes as written
  std::size_t length = 0;  // code points once decoded (an escaped surrogate pair is one)
  Range range = Range::Ascii;
  bool escaped = false;  // raw holds at least one backslash escape
};

// The extensions of JSON that decoders commonly take: NaN, Infinity and -Infinity.
enum class Constant : std::uint8_t { NaN, Infinity, MinusInfinity };

// What the parser reports. Each call returns false to stop the parse where it stands.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool null() = 0;
  virtual bool boolean(bool value) = 0;
  // A number without fraction or exponent, as written: -?(0|[1-9][0-9]*).
  virtual bool integer(std::string_view text) = 0;
  // A number with a fraction, an exponent or both, as written.
  virtual bool real(std::string_view text) = 0;
  virtual bool constant(Constant value) = 0;
  virtual bool string(const Text& text) = 0;
  // The name of an object's member; its value follows.
  virtual bool key(const Text& text) = 0;
  virtual bool begin_array() = 0;
  virtual bool end_array() = 0;
  virtual bool begin_object() = 0;
  virtual bool end_object() = 0;
};

struct Options {
  // Containers nested deeper than this are refused (TooDeep).
  std::size_t max_depth = kMaxDepth;
  // Whether NaN, Infinity and -Infinity are taken; otherwise they are invalid.
  bool constants = true;
};

enum class Result : std::uint8_t {
  Ok,       // one whole value, with nothing but whitespace around it
  Invalid,  // not JSON: grammar, UTF-8, a control character in a string, nothing at all
  TooDeep,  // nested beyond Options::max_depth
  Stopped,  // the handler stopped it
};

// Parses `input`, one JSON value with optional whitespace (space, tab, line feed, carriage return)
// around it, reporting its values in document order. A handler may have been called before a
// result other than Ok.
Result parse(std::string_view input, Handler& handler, const Options& options = {});
// The same check without reporting anything.
Result validate(std::string_view input, const Options& options = {});

// Writes the code points of a string the parser reported: `text.length` of them, each in a unit
// of the width the caller chose, which must hold text.range (8 bits for Ascii and Latin1, 16 for
// Bmp, 32 for Full). An escaped surrogate pair becomes one code point; an escaped surrogate
// without its pair stays as it is.
void decode(const Text& text, std::uint8_t* out);
void decode(const Text& text, std::uint16_t* out);
void decode(const Text& text, std::uint32_t* out);

}  // namespace zelto::core::json
