// The JSON parser: one pass over the bytes with an explicit stack of open containers, so that
// nesting costs no native stack and is bounded by a count. Long runs of plain ASCII inside strings
// are skipped a block at a time.
#include "core/json.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zelto::core::json {

namespace {

using Byte = std::uint8_t;

constexpr bool is_space(Byte c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool is_digit(Byte c) { return c >= '0' && c <= '9'; }
constexpr bool is_continuation(Byte c) { return (c & 0xC0) == 0x80; }

const Byte* skip_space(const Byte* p, const Byte* end) {
  while (p != end && is_space(*p)) ++p;
  return p;
}

// The value of four hexadecimal digits at `p` (the caller checked that four bytes remain).
bool hex4(const Byte* p, std::uint32_t& out) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const Byte c = p[i];
    std::uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    value = value << 4 | digit;
  }
  out = value;
  return true;
}

// The length of the well-formed UTF-8 sequence of more than one byte at `p`, and its code point;
// 0 when there is none (a stray or missing continuation, an overlong form, a surrogate, beyond
// U+10FFFF, cut by the end), as a strict decoder judges it.
std::size_t utf8_sequence(const Byte* p, const Byte* end, char32_t& code_point) {
  const Byte lead = p[0];
  const std::ptrdiff_t left = end - p;
  if (lead >= 0xC2 && lead <= 0xDF) {
    if (left < 2 || !is_continuation(p[1])) return 0;
    code_point = (char32_t{lead} & 0x1F) << 6 | (p[1] & 0x3F);
    return 2;
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    const Byte low = lead == 0xE0 ? 0xA0 : 0x80, high = lead == 0xED ? 0x9F : 0xBF;
    if (left < 3 || p[1] < low || p[1] > high || !is_continuation(p[2])) return 0;
    code_point = (char32_t{lead} & 0x0F) << 12 | (char32_t{p[1]} & 0x3F) << 6 | (p[2] & 0x3F);
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const Byte low = lead == 0xF0 ? 0x90 : 0x80, high = lead == 0xF4 ? 0x8F : 0xBF;
    if (left < 4 || p[1] < low || p[1] > high || !is_continuation(p[2]) || !is_continuation(p[3])) return 0;
    code_point = (char32_t{lead} & 0x07) << 18 | (char32_t{p[1]} & 0x3F) << 12 |
                 (char32_t{p[2]} & 0x3F) << 6 | (p[3] & 0x3F);
    return 4;
  }
  return 0;
}

// The code point of the \u escape at `p` (a backslash, "u" and four hexadecimal digits), joined
// with a \u escape of a low surrogate right after it when it is a high surrogate, as decoders of
// JSON join them; `size` is what the escape or the pair spans. False when it is no such escape.
bool unicode_escape(const Byte* p, const Byte* end, char32_t& code_point, std::size_t& size) {
  std::uint32_t unit;
  if (end - p < 6 || !hex4(p + 2, unit)) return false;
  code_point = unit;
  size = 6;
  std::uint32_t low;
  if (unit >= 0xD800 && unit <= 0xDBFF && end - p >= 12 && p[6] == '\\' && p[7] == 'u' && hex4(p + 8, low) &&
      low >= 0xDC00 && low <= 0xDFFF) {
    code_point = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    size = 12;
  }
  return true;
}

// The one-character escapes and what they stand for; 0 for any other byte.
constexpr Byte simple_escape(Byte c) {
  switch (c) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '/':
      return '/';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

void widen(Range& range, char32_t code_point) {
  const Range needed = code_point < 0x80      ? Range::Ascii
                       : code_point < 0x100   ? Range::Latin1
                       : code_point < 0x10000 ? Range::Bmp
                                              : Range::Full;
  if (needed > range) range = needed;
}

// The length of the run of plain ASCII (no quote, backslash, control character or byte beyond
// ASCII) that starts at `p`, in whole blocks: what a string's scan may skip without a look.
std::size_t plain_run(const Byte* p, const Byte* end) {
  const Byte* const begin = p;
#if defined(__SSE2__)
  // Signed, a byte beyond ASCII is below the space too.
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(' ');
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                      _mm_cmplt_epi8(x, space));
    if (_mm_movemask_epi8(stop) != 0) break;
    p += 16;
  }
#endif
  constexpr std::uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
  const auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  while (end - p >= 8) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    // A byte below the space or beyond ASCII sets its high bit in ((x - spaces) | x); a borrow
    // only follows a byte that does so itself.
    if ((((x - ones * ' ') | x) & highs) != 0 || has_zero(x ^ (ones * '"')) != 0 ||
        has_zero(x ^ (ones * '\\')) != 0)
      break;
    p += 8;
  }
  return static_cast<std::size_t>(p - begin);
}

// Reads a string whose opening quote lies just before `p`: where it ends (past its closing
// quote), or nullptr when it is not a valid string. Positions go by value, here and below, so that
// they stay in registers.
const Byte* scan_string(const Byte* p, const Byte* end, Text& text) {
  const Byte* const begin = p;
  std::size_t length = 0;
  Range range = Range::Ascii;
  bool escaped = false;
  for (;;) {
    const std::size_t plain = plain_run(p, end);
    p += plain;
    length += plain;
    if (p == end) return nullptr;
    const Byte c = *p;
    if (c == '"') break;
    if (c == '\\') {
      if (end - p < 2) return nullptr;
      escaped = true;
      if (p[1] == 'u') {
        char32_t code_point;
        std::size_t size;
        if (!unicode_escape(p, end, code_point, size)) return nullptr;
        widen(range, code_point);
        p += size;
      } else {
        if (simple_escape(p[1]) == 0) return nullptr;
        p += 2;
      }
    } else if (c < 0x20) {
      return nullptr;
    } else if (c < 0x80) {
      ++p;
    } else {
      char32_t code_point;
      const std::size_t size = utf8_sequence(p, end, code_point);
      if (size == 0) return nullptr;
      widen(range, code_point);
      p += size;
    }
    ++length;
  }
  text.raw = std::string_view(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(p - begin));
  text.length = length;
  text.range = range;
  text.escaped = escaped;
  return p + 1;
}

const Byte* skip_digits(const Byte* p, const Byte* end) {
  while (p != end && is_digit(*p)) ++p;
  return p;
}

// Reads a number at `p`, -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?: where it ends, or nullptr.
const Byte* scan_number(const Byte* p, const Byte* end, bool& real) {
  if (*p == '-') ++p;
  if (p == end || !is_digit(*p)) return nullptr;
  p = *p == '0' ? p + 1 : skip_digits(p, end);
  real = false;
  if (p != end && *p == '.') {
    ++p;
    if (p == end || !is_digit(*p)) return nullptr;
    p = skip_digits(p, end);
    real = true;
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !is_digit(*p)) return nullptr;
    p = skip_digits(p, end);
    real = true;
  }
  return p;
}

// Where `word` ends when it is written at `p`, or nullptr.
const Byte* literal(const Byte* p, const Byte* end, std::string_view word) {
  if (static_cast<std::size_t>(end - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0)
    return nullptr;
  return p + word.size();
}

// What validate() reports to: nothing.
struct Silent {
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool integer(std::string_view) { return true; }
  bool real(std::string_view) { return true; }
  bool constant(Constant) { return true; }
  bool string(const Text&) { return true; }
  bool key(const Text&) { return true; }
  bool begin_array() { return true; }
  bool end_array() { return true; }
  bool begin_object() { return true; }
  bool end_object() { return true; }
};

std::string_view between(const Byte* begin, const Byte* end) {
  return std::string_view(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin));
}

// A member's name and the colon after it, at `p` (whitespace before it already skipped): where
// its value starts, or nullptr, with `result` saying why.
template <class H>
const Byte* member_name(const Byte* p, const Byte* end, H& handler, Result& result) {
  Text name;
  result = Result::Invalid;
  if (p == end || *p != '"' || (p = scan_string(p + 1, end, name)) == nullptr) return nullptr;
  p = skip_space(p, end);
  if (p == end || *p != ':') return nullptr;
  if (!handler.key(name)) {
    result = Result::Stopped;
    return nullptr;
  }
  return skip_space(p + 1, end);
}

template <class H>
Result run(std::string_view input, H& handler, const Options& options) {
  const Byte* p = reinterpret_cast<const Byte*>(input.data());
  const Byte* const end = p + input.size();
  // The kinds of the open containers (true: an object), innermost last; a deep bound beyond what
  // lives inline is given room once, up front.
  std::array<bool, 256> shallow;
  std::size_t depth = 0;
  bool* open = shallow.data();
  std::unique_ptr<bool[]> room;
  if (options.max_depth > shallow.size()) {
    room = std::make_unique<bool[]>(options.max_depth);
    open = room.get();
  }
  Result result;
  p = skip_space(p, end);
  for (;;) {
    // A value starts at `p`.
    if (p == end) return Result::Invalid;
    bool reported;
    const Byte c = *p;
    switch (c) {
      case '{':
      case '[': {
        const bool object = c == '{';
        if (depth == options.max_depth) return Result::TooDeep;
        open[depth++] = object;
        if (!(object ? handler.begin_object() : handler.begin_array())) return Result::Stopped;
        p = skip_space(p + 1, end);
        if (p != end && *p == (object ? '}' : ']')) {
          ++p;
          --depth;
          reported = object ? handler.end_object() : handler.end_array();
          break;
        }
        if (object && (p = member_name(p, end, handler, result)) == nullptr) return result;
        continue;
      }
      case '"': {
        Text text;
        if ((p = scan_string(p + 1, end, text)) == nullptr) return Result::Invalid;
        reported = handler.string(text);
        break;
      }
      case 't':
        if ((p = literal(p, end, "true")) == nullptr) return Result::Invalid;
        reported = handler.boolean(true);
        break;
      case 'f':
        if ((p = literal(p, end, "false")) == nullptr) return Result::Invalid;
        reported = handler.boolean(false);
        break;
      case 'n':
        if ((p = literal(p, end, "null")) == nullptr) return Result::Invalid;
        reported = handler.null();
        break;
      case 'N':
        if (!options.constants || (p = literal(p, end, "NaN")) == nullptr) return Result::Invalid;
        reported = handler.constant(Constant::NaN);
        break;
      case 'I':
        if (!options.constants || (p = literal(p, end, "Infinity")) == nullptr) return Result::Invalid;
        reported = handler.constant(Constant::Infinity);
        break;
      default: {
        const Byte* after;
        if (c == '-' && options.constants && (after = literal(p, end, "-Infinity")) != nullptr) {
          p = after;
          reported = handler.constant(Constant::MinusInfinity);
          break;
        }
        if (c != '-' && !is_digit(c)) return Result::Invalid;
        bool real;
        if ((after = scan_number(p, end, real)) == nullptr) return Result::Invalid;
        const std::string_view text = between(p, after);
        p = after;
        reported = real ? handler.real(text) : handler.integer(text);
        break;
      }
    }
    if (!reported) return Result::Stopped;
    // After a value: the end of the text, a separator, or the end of containers.
    for (;;) {
      p = skip_space(p, end);
      if (depth == 0) return p == end ? Result::Ok : Result::Invalid;
      if (p == end) return Result::Invalid;
      const bool object = open[depth - 1];
      const Byte next = *p++;
      if (next == ',') {
        p = skip_space(p, end);
        if (object && (p = member_name(p, end, handler, result)) == nullptr) return result;
        break;
      }
      if (next != (object ? '}' : ']')) return Result::Invalid;
      --depth;
      if (!(object ? handler.end_object() : handler.end_array())) return Result::Stopped;
    }
  }
}

template <class Unit>
void decode_into(const Text& text, Unit* out) {
  const Byte* p = reinterpret_cast<const Byte*>(text.raw.data());
  const Byte* const end = p + text.raw.size();
  if (!text.escaped && text.range == Range::Ascii) {
    const std::size_t count = std::min(text.length, text.raw.size());
    for (std::size_t i = 0; i < count; ++i) out[i] = p[i];
    return;
  }
  // Bounded by both the text and the count, whatever `text` holds.
  for (std::size_t left = text.length; left != 0 && p != end; --left) {
    const Byte c = *p;
    char32_t code_point;
    if (c == '\\' && end - p >= 2) {
      if (p[1] == 'u') {
        std::size_t size;
        if (!unicode_escape(p, end, code_point, size)) return;
        p += size;
      } else {
        code_point = simple_escape(p[1]);
        p += 2;
      }
    } else if (c < 0x80) {
      code_point = c;
      ++p;
    } else {
      const std::size_t size = utf8_sequence(p, end, code_point);
      if (size == 0) return;
      p += size;
    }
    *out++ = static_cast<Unit>(code_point);
  }
}

}  // namespace

Result parse(std::string_view input, Handler& handler, const Options& options) {
  return run(input, handler, options);
}

Result validate(std::string_view input, const Options& options) {
  Silent silent;
  return run(input, silent, options);
}

void decode(const Text& text, std::uint8_t* out) {
  if (!text.escaped && text.range == Range::Ascii) {
    std::memcpy(out, text.raw.data(), std::min(text.length, text.raw.size()));
    return;
  }
  decode_into(text, out);
}
void decode(const Text& text, std::uint16_t* out) { decode_into(text, out); }
void decode(const Text& text, std::uint32_t* out) { decode_into(text, out); }

}  // namespace zelto::core::json
