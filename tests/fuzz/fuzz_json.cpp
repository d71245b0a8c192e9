// libFuzzer target for the JSON parser, which reads replies from the network: the parse and the
// validator agree, every reported text lies inside the input and decodes to exactly its announced
// length and range, containers and member names come balanced within the depth bound, and what
// parsed, written again in a canonical form (every text escaped), parses to the same canonical form.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace zelto::core::json {
namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// Writes what it is told as canonical JSON: no whitespace, texts with every character beyond
// printable ASCII escaped (a code point beyond the BMP as a surrogate pair).
class Canonical final : public Handler {
 public:
  Canonical(std::string_view input, std::size_t max_depth) : input_(input), max_depth_(max_depth) {}
  std::string out;

  bool null() override { return value("null"); }
  bool boolean(bool v) override { return value(v ? "true" : "false"); }
  bool integer(std::string_view text) override { return value(text); }
  bool real(std::string_view text) override { return value(text); }
  bool constant(Constant c) override {
    return value(c == Constant::NaN ? "NaN" : c == Constant::Infinity ? "Infinity" : "-Infinity");
  }
  bool string(const Text& text) override { return value(quoted(text)); }
  bool key(const Text& text) override {
    check(!kinds_.empty() && kinds_.back() == 'o' && !named_);
    separate();
    out += quoted(text) + ":";
    named_ = true;
    return true;
  }
  bool begin_array() override { return begin('a', "["); }
  bool begin_object() override { return begin('o', "{"); }
  bool end_array() override { return end('a', "]"); }
  bool end_object() override { return end('o', "}"); }
  bool balanced() const { return kinds_.empty() && !named_; }

 private:
  void separate() {
    if (!first_) out += ",";
    first_ = false;
  }
  bool value(std::string_view text) {
    if (!kinds_.empty()) {
      if (kinds_.back() == 'o') {
        check(named_);
        named_ = false;
      } else {
        separate();
      }
    }
    out += text;
    return true;
  }
  bool begin(char kind, const char* text) {
    value(text);
    kinds_.push_back(kind);
    check(kinds_.size() <= max_depth_);
    first_ = true;
    return true;
  }
  bool end(char kind, const char* text) {
    check(!kinds_.empty() && kinds_.back() == kind && !named_);
    kinds_.pop_back();
    out += text;
    first_ = false;
    return true;
  }

  std::string quoted(const Text& text) {
    check(text.raw.data() >= input_.data() &&
          text.raw.data() + text.raw.size() <= input_.data() + input_.size());
    check(text.length <= text.raw.size());
    std::vector<std::uint32_t> wide(text.length, 0xFFFFFFFF);
    decode(text, wide.data());
    std::uint32_t top = 0;
    std::string shown = "\"";
    for (std::uint32_t c : wide) {
      check(c <= 0x10FFFF);
      top = c > top ? c : top;
      if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
        shown += static_cast<char>(c);
      } else if (c >= 0x10000) {
        shown += escaped(0xD800 + ((c - 0x10000) >> 10)) + escaped(0xDC00 + ((c - 0x10000) & 0x3FF));
      } else {
        shown += escaped(c);
      }
    }
    const Range range = top < 0x80      ? Range::Ascii
                        : top < 0x100   ? Range::Latin1
                        : top < 0x10000 ? Range::Bmp
                                        : Range::Full;
    check(range == text.range);
    if (range <= Range::Bmp) {
      std::vector<std::uint16_t> narrow(text.length);
      decode(text, narrow.data());
      for (std::size_t i = 0; i < narrow.size(); ++i) check(narrow[i] == wide[i]);
    }
    return shown + "\"";
  }
  static std::string escaped(std::uint32_t unit) {
    static const char kHex[] = "0123456789abcdef";
    return std::string("\\u") + kHex[unit >> 12 & 0xF] + kHex[unit >> 8 & 0xF] + kHex[unit >> 4 & 0xF] +
           kHex[unit & 0xF];
  }

  std::string_view input_;
  std::size_t max_depth_;
  std::vector<char> kinds_;
  bool named_ = false;
  bool first_ = true;
};

void run(std::string_view input) {
  Options options;
  options.constants = input.size() % 2 == 0;
  options.max_depth = input.size() % 3 == 0 ? 3 : kMaxDepth;
  Canonical canonical(input, options.max_depth);
  const Result result = parse(input, canonical, options);
  check(result != Result::Stopped);
  check(validate(input, options) == result);
  if (result != Result::Ok) return;
  check(canonical.balanced());
  Canonical again(canonical.out, options.max_depth);
  check(parse(canonical.out, again, options) == Result::Ok);
  check(again.out == canonical.out);
}

}  // namespace
}  // namespace zelto::core::json

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zelto::core::json::run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
