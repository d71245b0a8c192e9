// Tests of the JSON parser: what it reports for each kind of value (every escape, surrogates
// joined or kept, UTF-8 of every length, numbers as written, nesting to the bound), what it
// refuses (every kind of grammar error, bad UTF-8, control characters, a byte order mark,
// constants when not taken, depth beyond the bound), and that it never reads past its input.
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace zelto::core::json {
namespace {

// The events of a parse as one line: i:<int> r:<real> s"<text>" k"<name>" [ ] { } t f n NaN Inf -Inf.
// Decoded texts show printable ASCII as it is and any other code point as <hex>. Each text's
// length and range are checked against what it decodes to.
class Trace final : public Handler {
 public:
  std::string out;
  int stop_after = -1;  // events before the handler stops the parse (-1: never)

  bool null() override { return event("n"); }
  bool boolean(bool value) override { return event(value ? "t" : "f"); }
  bool integer(std::string_view text) override { return event("i:" + std::string(text)); }
  bool real(std::string_view text) override { return event("r:" + std::string(text)); }
  bool constant(Constant value) override {
    return event(value == Constant::NaN ? "NaN" : value == Constant::Infinity ? "Inf" : "-Inf");
  }
  bool string(const Text& text) override { return event("s" + shown(text)); }
  bool key(const Text& text) override { return event("k" + shown(text)); }
  bool begin_array() override { return event("["); }
  bool end_array() override { return event("]"); }
  bool begin_object() override { return event("{"); }
  bool end_object() override { return event("}"); }

 private:
  bool event(const std::string& text) {
    if (!out.empty()) out += ' ';
    out += text;
    return stop_after < 0 || --stop_after > 0;
  }

  static std::string shown(const Text& text) {
    std::vector<std::uint32_t> wide(text.length);
    decode(text, wide.data());
    const std::uint32_t top = wide.empty() ? 0 : *std::max_element(wide.begin(), wide.end());
    const Range range = top < 0x80      ? Range::Ascii
                        : top < 0x100   ? Range::Latin1
                        : top < 0x10000 ? Range::Bmp
                                        : Range::Full;
    EXPECT_EQ(text.range, range) << "the range of " << text.raw;
    // The narrow forms agree with the wide one wherever the range allows them.
    if (range <= Range::Latin1) {
      std::vector<std::uint8_t> narrow(text.length);
      decode(text, narrow.data());
      EXPECT_TRUE(std::equal(narrow.begin(), narrow.end(), wide.begin())) << text.raw;
    }
    if (range <= Range::Bmp) {
      std::vector<std::uint16_t> narrow(text.length);
      decode(text, narrow.data());
      EXPECT_TRUE(std::equal(narrow.begin(), narrow.end(), wide.begin())) << text.raw;
    }
    std::string out = "\"";
    for (std::uint32_t c : wide) {
      if (c >= 0x20 && c < 0x7F) {
        out += static_cast<char>(c);
      } else {
        char hex[16];
        std::snprintf(hex, sizeof hex, "<%X>", c);
        out += hex;
      }
    }
    return out + "\"";
  }
};

struct Case {
  const char* name;
  std::string input;
  std::string events;  // for Result::Ok
  Result result = Result::Ok;
};

std::string nested(std::size_t depth, const char* open, const char* close, const char* inner = "") {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

std::string repeated(std::size_t count, const std::string& event) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += (out.empty() ? "" : " ") + event;
  return out;
}

const Case kAccepted[] = {
    {"scalars", R"([0, -0, 12, -7, true, false, null, "", "a"])",
     "[ i:0 i:-0 i:12 i:-7 t f n s\"\" s\"a\" ]"},
    {"object-order-and-repeats", R"({"b": 1, "a": {}, "b": [2]})",
     "{ k\"b\" i:1 k\"a\" { } k\"b\" [ i:2 ] }"},
    {"whitespace-everywhere", " \t\r\n{ \"a\" \n:\t[ 1 , 2 ] }\r\n ", "{ k\"a\" [ i:1 i:2 ] }"},
    {"numbers-as-written", "[1.5, -0.0, 1e5, 1E+400, 2.5e-3, 10, 123456789012345678901234567890]",
     "[ r:1.5 r:-0.0 r:1e5 r:1E+400 r:2.5e-3 i:10 i:123456789012345678901234567890 ]"},
    {"every-simple-escape", R"("\"\\\/\b\f\n\r\t")", "s\"\"\\/<8><C><A><D><9>\""},
    {"unicode-escapes", R"("\u0041\u00e9\u20AC\u0000")", "s\"A<E9><20AC><0>\""},
    {"surrogate-pair-joined", R"("\ud83d\ude00x")", "s\"<1F600>x\""},
    {"lone-surrogates-kept", R"(["\ud800", "\udc00\ud800", "\ud800\u0041", "\ud800\n", "\ud800x"])",
     "[ s\"<D800>\" s\"<DC00><D800>\" s\"<D800>A\" s\"<D800><A>\" s\"<D800>x\" ]"},
    {"utf8-of-every-length", "\"a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbb\xbf\"",
     "s\"a<E9><20AC><1F600><FEFF>\""},
    {"utf8-bounds",
     "[\"\xc2\x80\", \"\xdf\xbf\", \"\xe0\xa0\x80\", \"\xed\x9f\xbf\", \"\xee\x80\x80\", "
     "\"\xf0\x90\x80\x80\", \"\xf4\x8f\xbf\xbf\", \"\x7f\"]",
     "[ s\"<80>\" s\"<7FF>\" s\"<800>\" s\"<D7FF>\" s\"<E000>\" s\"<10000>\" s\"<10FFFF>\" s\"<7F>\" ]"},
    {"long-ascii-runs", "\"" + std::string(37, 'x') + "\\n" + std::string(17, 'y') + "\"",
     "s\"" + std::string(37, 'x') + "<A>" + std::string(17, 'y') + "\""},
    {"escape-keys", R"({"\u0041": 1, "a\"b": 2})", "{ k\"A\" i:1 k\"a\"b\" i:2 }"},
    {"constants", "[NaN, Infinity, -Infinity]", "[ NaN Inf -Inf ]"},
    {"depth-at-the-bound", nested(kMaxDepth, "[", "]"),
     repeated(kMaxDepth, "[") + " " + repeated(kMaxDepth, "]")},
    {"objects-at-the-bound", nested(kMaxDepth - 1, "{\"a\":", "}", "[]"),
     repeated(kMaxDepth - 1, "{ k\"a\"") + " [ ] " + repeated(kMaxDepth - 1, "}")},
};

const Case kRefused[] = {
    {"empty", "", "", Result::Invalid},
    {"whitespace-only", " \n\t", "", Result::Invalid},
    {"other-whitespace", "\f1", "", Result::Invalid},
    {"byte-order-mark", "\xef\xbb\xbf{}", "", Result::Invalid},
    {"trailing-value", "1 2", "", Result::Invalid},
    {"trailing-garbage", "{} x", "", Result::Invalid},
    {"trailing-comma-array", "[1,]", "", Result::Invalid},
    {"trailing-comma-object", R"({"a":1,})", "", Result::Invalid},
    {"missing-comma", "[1 2]", "", Result::Invalid},
    {"missing-colon", R"({"a" 1})", "", Result::Invalid},
    {"name-not-text", "{1: 2}", "", Result::Invalid},
    {"single-quotes", "['a']", "", Result::Invalid},
    {"unclosed", "[1, [2]", "", Result::Invalid},
    {"closed-twice", "[1]]", "", Result::Invalid},
    {"mismatched", "[1}", "", Result::Invalid},
    {"leading-zero", "01", "", Result::Invalid},
    {"plus", "+1", "", Result::Invalid},
    {"bare-fraction", ".5", "", Result::Invalid},
    {"empty-fraction", "1.", "", Result::Invalid},
    {"empty-exponent", "1e+", "", Result::Invalid},
    {"minus-alone", "-", "", Result::Invalid},
    {"hex", "0x10", "", Result::Invalid},
    {"short-literal", "tru", "", Result::Invalid},
    {"long-literal", "nulls", "", Result::Invalid},
    {"capital-literal", "True", "", Result::Invalid},
    {"minus-nan", "-NaN", "", Result::Invalid},
    {"unterminated-string", "\"abc", "", Result::Invalid},
    {"raw-control-character", "\"a\x01\"", "", Result::Invalid},
    {"raw-line-feed", "\"a\nb\"", "", Result::Invalid},
    {"raw-nul", std::string("\"a\0\"", 4), "", Result::Invalid},
    {"unknown-escape", R"("\x41")", "", Result::Invalid},
    {"short-unicode-escape", R"("\u12")", "", Result::Invalid},
    {"bad-hex", R"("\u12G4")", "", Result::Invalid},
    {"bad-hex-after-high-surrogate", R"("\ud800\u12G4")", "", Result::Invalid},
    {"escape-at-end", "\"\\", "", Result::Invalid},
    {"stray-continuation", "\"\x80\"", "", Result::Invalid},
    {"overlong-two", "\"\xc0\x80\"", "", Result::Invalid},
    {"overlong-three", "\"\xe0\x80\xaf\"", "", Result::Invalid},
    {"overlong-four", "\"\xf0\x80\x80\x80\"", "", Result::Invalid},
    {"encoded-surrogate", "\"\xed\xa0\x80\"", "", Result::Invalid},
    {"beyond-unicode", "\"\xf4\x90\x80\x80\"", "", Result::Invalid},
    {"lead-f5", "\"\xf5\x80\x80\x80\"", "", Result::Invalid},
    {"cut-sequence", "\"\xe2\x82\"", "", Result::Invalid},
    {"latin1-byte", "\"caf\xe9\"", "", Result::Invalid},
    {"bytes-beyond-ascii-outside-strings", "[1]\xc2\xa0", "", Result::Invalid},
    {"depth-beyond-the-bound", nested(kMaxDepth + 1, "[", "]"), "", Result::TooDeep},
    {"objects-beyond-the-bound", nested(kMaxDepth + 1, "{\"a\":", "}", "1"), "", Result::TooDeep},
};

class AcceptedTest : public ::testing::TestWithParam<Case> {};
class RefusedTest : public ::testing::TestWithParam<Case> {};

TEST_P(AcceptedTest, ReportsEveryValueInOrder) {
  Trace trace;
  ASSERT_EQ(parse(GetParam().input, trace), Result::Ok);
  EXPECT_EQ(trace.out, GetParam().events);
  EXPECT_EQ(validate(GetParam().input), Result::Ok);
}

TEST_P(RefusedTest, RefusesAsTheValidatorDoes) {
  Trace trace;
  EXPECT_EQ(parse(GetParam().input, trace), GetParam().result);
  EXPECT_EQ(validate(GetParam().input), GetParam().result);
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  std::string name = info.param.name;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, AcceptedTest, ::testing::ValuesIn(kAccepted), case_name);
INSTANTIATE_TEST_SUITE_P(Cases, RefusedTest, ::testing::ValuesIn(kRefused), case_name);

TEST(OptionsTest, ConstantsOnlyWhenTaken) {
  Options strict;
  strict.constants = false;
  for (const char* input : {"NaN", "Infinity", "-Infinity", "[1, NaN]"}) {
    Trace trace;
    EXPECT_EQ(parse(input, trace, strict), Result::Invalid) << input;
    EXPECT_EQ(validate(input, strict), Result::Invalid) << input;
  }
  Trace trace;
  EXPECT_EQ(parse("[-1, -0.5]", trace, strict), Result::Ok);
  EXPECT_EQ(trace.out, "[ i:-1 r:-0.5 ]");
}

TEST(OptionsTest, DepthBoundIsTheCallersAndMayExceedTheInlineStack) {
  Options shallow;
  shallow.max_depth = 2;
  EXPECT_EQ(validate("[[1]]", shallow), Result::Ok);
  EXPECT_EQ(validate("[[[1]]]", shallow), Result::TooDeep);
  Options deep;
  deep.max_depth = 1000;
  Trace trace;
  EXPECT_EQ(parse(nested(1000, "[", "]", "{\"a\":[1]}"), trace, deep), Result::TooDeep);
  EXPECT_EQ(validate(nested(999, "[", "]"), deep), Result::Ok);
  // Past the inline part of the stack, closing brackets are still matched to their kind.
  EXPECT_EQ(validate(nested(300, "[", "]", "{\"a\":[1]}"), deep), Result::Ok);
  EXPECT_EQ(validate(nested(300, "[", "}"), deep), Result::Invalid);
}

TEST(HandlerTest, StopsWhereTheHandlerSays) {
  for (int after = 1; after <= 6; ++after) {
    Trace trace;
    trace.stop_after = after;
    EXPECT_EQ(parse(R"({"a": [1, "x"]})", trace), Result::Stopped) << after;
    EXPECT_EQ(std::count(trace.out.begin(), trace.out.end(), ' '), after - 1) << trace.out;
  }
}

// Each input is a prefix of a longer text that would be valid: a parser reading past the end of
// its input would accept it.
TEST(BoundsTest, NeverReadsPastTheEnd) {
  const std::string whole = R"(["abc\u00e9", true, null, 125, 1.5e3, NaN, -Infinity, {"k": false}])";
  for (std::size_t size = 0; size < whole.size(); ++size) {
    const std::string_view prefix(whole.data(), size);
    Trace trace;
    EXPECT_NE(parse(prefix, trace), Result::Ok) << prefix;
  }
  // A number is cut where its input ends.
  const std::string number = "125";
  Trace trace;
  ASSERT_EQ(parse(std::string_view(number.data(), 2), trace), Result::Ok);
  EXPECT_EQ(trace.out, "i:12");
  // A multi-byte sequence or an escape cut by the end of the input.
  const std::string text = "\"\xe2\x82\xac\\u0041\"";
  for (std::size_t size : {2u, 3u, 5u, 7u, 9u})
    EXPECT_EQ(validate(std::string_view(text.data(), size)), Result::Invalid);
}

}  // namespace
}  // namespace zelto::core::json
