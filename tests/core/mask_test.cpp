// Tests of the secret finders: secrets by exact value and by place (URL passwords in every
// spelling, object-store queries, secret members of reply pieces cut anywhere), the merge of
// overlapping ranges, and masking that keeps offsets.
#include "core/mask.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "naive_forms.hpp"

namespace zelto::core::mask {
namespace {

struct Case {
  const char* name;
  std::string text;
  Rules rules;
  std::string expected;
};

class MaskTest : public ::testing::TestWithParam<Case> {};

TEST_P(MaskTest, MasksWhatItMust) { EXPECT_EQ(mask(GetParam().text, GetParam().rules), GetParam().expected); }

const std::string_view kForms[] = {"s3cret-value", "s3cret"};
const Forms kFormSet{kForms};

Rules forms() { return Rules{&kFormSet}; }
Rules store() { return Rules{{}, true}; }
Rules log_line() { return Rules{{}, false, true}; }
Rules reply() { return Rules{{}, false, false, true}; }

INSTANTIATE_TEST_SUITE_P(
    Cases, MaskTest,
    ::testing::Values(
        // Exact values: every occurrence, the longer form whole, overlapping ones merged.
        Case{"forms", "a s3cret-value and s3cret, s3cret-values", forms(),
             "a ******** and ********, ********s"},
        Case{"adjacent-forms", "s3crets3cret", forms(), "********"},
        // URL passwords, whatever their spelling and wherever the URL stands.
        Case{"password-reencoded", "Forbidden for url: http://reader:P%C3%A4$$word!@127.0.0.1:8080/x?a=1",
             Rules{}, "Forbidden for url: http://reader:********@127.0.0.1:8080/x?a=1"},
        Case{"password-with-at", "GET https://u:pa55@w0rd@host/p", Rules{}, "GET https://u:********@host/p"},
        Case{"password-with-hash", "GET http://reader:pa#ss@host/events?x=1", Rules{},
             "GET http://reader:********@host/events?x=1"},
        Case{"password-with-query-mark", "'http://u:a?b@host'", Rules{}, "'http://u:********@host'"},
        Case{"password-in-json", R"({"url": "http:\/\/u:pw1234@host\/p"})", Rules{},
             R"({"url": "http:\/\/u:********@host\/p"})"},
        Case{"two-urls", "http://a:one1@h/ then ftp://b:two2@k", Rules{},
             "http://a:********@h/ then ftp://b:********@k"},
        Case{"user-without-password", "http://user@host/p and http://h:8080/a@b", Rules{},
             "http://user@host/p and http://h:8080/a@b"},
        Case{"no-scheme", "://u:p@h and x ://u:p@h", Rules{}, "://u:p@h and x ://u:p@h"},
        // An IPv6 host's colons are its own: an "@" in the query after it is no user information's.
        Case{"ipv6-host", "to http://[::1]?next=a@b:c and http://u:pw12@[::1]:80/x", Rules{},
             "to http://[::1]?next=a@b:c and http://u:********@[::1]:80/x"},
        // An object store's queries, whole, wherever a URL shows one.
        Case{"store-query", "403 for url: http://h/b2?sv=1&sig=NEW+/= and more", store(),
             "403 for url: http://h/b2?******** and more"},
        Case{"store-query-path-only", "with url: /blob?X-Amz-Signature=abc (Caused by X)", store(),
             "with url: /blob?******** (Caused by X)"},
        Case{"store-query-quoted", R"(url='/b?q=1' "GET /c?k=2 HTTP/1.1" <a href=/d?e=3>)", store(),
             R"(url='/b?********' "GET /c?******** HTTP/1.1" <a href=/d?********>)"},
        Case{"store-query-fragment", "/b?q=1#frag", store(), "/b?********#frag"},
        Case{"store-query-in-parentheses", "Failed (url=http://h/b?sig=a1): [Defect()] and (/c?d=2)", store(),
             "Failed (url=http://h/b?********): [Defect()] and (/c?********)"},
        Case{"store-query-escaped-quote", R"({\"u\": \"/b?q=1\"})", store(), R"({\"u\": \"/b?********\"})"},
        Case{"question-in-prose", "Is it down? No.", store(), "Is it down? No."},
        // Query members by name, for log lines.
        Case{"query-members", "/login?userId=u&authKeyIndex=0&challenge=c&verification=MGUC%2B", log_line(),
             "/login?userId=u&authKeyIndex=********&challenge=c&verification=********"},
        Case{"query-text-start", "token=abc&x=1", log_line(), "token=********&x=1"},
        // Secret members of reply pieces, cut anywhere, in any quoting.
        Case{"reply-token", R"({"token": "tok-1234", "expiration": "2030"})", reply(),
             R"({"token": "********", "expiration": "2030"})"},
        Case{"reply-cut-in-value", R"({"token": "tok-12)", reply(), R"({"token": "********)"},
        Case{"reply-cut-after-colon", R"({"token":)", reply(), R"({"token":)"},
        Case{"reply-wallet-object", R"({"wallet": {"data": "abc", "ver": 1}, "id": 2})", reply(),
             R"({"wallet": ********, "id": 2})"},
        Case{"reply-wallet-cut", R"({"wallet": {"data": "abc", "ver)", reply(), R"({"wallet": ********)"},
        Case{"reply-in-bytes-repr",
             R"(InvalidChunkLength(got length b'{"token": "tok-1234", "e": 1}', 0 bytes read))", reply(),
             R"(InvalidChunkLength(got length b'{"token": "********", "e": 1}', 0 bytes read))"},
        Case{"reply-python-repr", "{'token': 'tok-1234', 'n': 1}", reply(), "{'token': '********', 'n': 1}"},
        Case{"reply-escaped-json", R"(bad body {\"wallet\": {\"data\": \"abc\"}, \"reminder\": \"r1\"})",
             reply(), R"(bad body {\"wallet\": ********, \"reminder\": \"********\"})"},
        Case{"reply-escaped-quote-in-value", R"({"token": "a\"b", "x": 1})", reply(),
             R"({"token": "********", "x": 1})"},
        Case{"reply-trailing-backslash", R"({"token": "ab\\", "x": "y"})", reply(),
             R"({"token": "********", "x": "y"})"},
        Case{"reply-bare-value", R"({"authKeyIndex": 0, "apiKey": null})", reply(),
             R"({"authKeyIndex": ********, "apiKey": ********})"},
        Case{"reply-plain-members", R"({"message": "request accepted", "id": "7"})", reply(),
             R"({"message": "request accepted", "id": "7"})"},
        Case{"reply-name-in-prose", R"(the "token": "abc" and time: 10:30)", reply(),
             R"(the "token": "********" and time: 10:30)"}),
    [](const ::testing::TestParamInfo<Case>& info) {
      std::string name = info.param.name;
      for (char& c : name) c = c == '-' ? '_' : c;
      return name;
    });

TEST(Mask, InPlaceKeepsEveryCharacterWhereItWas) {
  const std::string text = "k\xC3\xA4y=s3cr\xE2\x82\xACt!";  // "käy=s3cr€t!"
  const std::string_view form[] = {"s3cr\xE2\x82\xACt"};
  const Forms forms(form);
  Spans spans = find(text, Rules{&forms});
  ASSERT_EQ(spans, (Spans{{5, 13}}));
  EXPECT_EQ(masked_keeping_length(text, spans, true), "k\xC3\xA4y=******!");     // six characters
  EXPECT_EQ(masked_keeping_length(text, spans, false), "k\xC3\xA4y=********!");  // eight bytes
}

TEST(Mask, PasswordSpanOfAUrl) {
  struct Row {
    std::string_view url;
    std::string_view password;  // empty: none
  };
  const Row rows[] = {
      {"http://reader:Pa55#word@host:1/p?q", "Pa55#word"},
      {"http://reader:s3cret pass!@host/p", "s3cret pass!"},  // a blank, as given
      {"http://u:pa55@w0rd@host/p?mail=a@b", "pa55@w0rd"},
      // A "/" in the password (Base64 holds it): the URL is read up to the host after its "@".
      {"http://user:ab/cdPassw0rd@host/o", "ab/cdPassw0rd"},
      {"http://user:ab/cd/ef@gh@host?x=a@b#c@d", "ab/cd/ef@gh"},
      {"https://user:ab/cd@host", "ab/cd"},
      {"http:\\/\\/user:ab\\/cd@host\\/o", "ab\\/cd"},
      // Without a scheme, or scheme-relative.
      {"user:pw12345@host/o", "pw12345"},
      {"//user:pw12345@host/o", "pw12345"},
      {"//user:ab/cd@host/o", "ab/cd"},
      {"user:pw12345@host/o?next=http://x", "pw12345"},
      // A host and port before the first "/": an "@" after it is the path's.
      {"http://host:8080/a@b:c", ""},
      {"http://127.0.0.1:9000/bucket/reader@example.com/o?X-Amz-Signature=ab", ""},
      {"http://[::1]:9000/bucket/a@b:c", ""},
      {"http://host/a@b:c", ""},
      {"http://host/a:bcde@h/o", ""},
      {"http://user:@host/", ""},
      {"http://host:8080/path?q=1", ""},
      // An IPv6 host, with a port or without, is no user information whatever follows it.
      {"http://[::1]/users/alice@example.com/", ""},
      {"http://[::1]:8080/a@b:c", ""},
      {"http://[fe80::1%25eth0]/a:bc@d/", ""},
      {"http://[::1]?next=a@b:c", ""},
      {"http://[::1]#a@b:c", ""},
      {"http://user:pw12345@[::1]/", "pw12345"},
      {"http://user:pw12345@[::1]:8080/a@b", "pw12345"},
      {"http://user:ab/cd@[::1]/", "ab/cd"},
      // Blanks that the HTTP library strips before it reads the URL.
      {" https://user:secret@host/", "secret"},
      {"\t\r\n\v\f\x1c\x1f https://user:secret@host/", "secret"},
      {"\xC2\x85\xC2\xA0\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xAF\xE3\x80\x80"  // U+0085, U+00A0, U+2000, ...
       "https://user:secret@host/",
       "secret"},
      {" //user:secret@host/", "secret"},
      {"\n user:ab/cd@host/", "ab/cd"},
      {"//host/a", ""},
      {"no url here", ""},
  };
  for (const Row& row : rows) {
    Span span{};
    const bool found = password_span(row.url, span);
    EXPECT_EQ(found, !row.password.empty()) << row.url;
    if (found && !row.password.empty()) {
      EXPECT_EQ(row.url.substr(span.begin, span.end - span.begin), row.password) << row.url;
    }
  }
}

using reference::naive_forms;  // what one pass must give

TEST(Mask, FormsFoundInOnePassAsEachOnItsOwn) {
  struct Row {
    std::vector<std::string_view> forms;
    std::string_view text;
  };
  const Row rows[] = {
      // Nested, overlapping, a form inside another, a suffix of another, repeats.
      {{"he", "she", "his", "hers"}, "ushers and his shehers"},
      {{"abcd", "bc", "bcdx", "cdx"}, "abcdx abcx bcbcd"},
      {{"aaaa", "aa", "aaaa"}, "aaaaaaa baab aa"},
      {{"long-secret-value", "secret"}, "secret-value long-secret-value secre"},
      // A shorter form reached only through a failure link, far back from where it ends.
      {{"xyz", "abcdexy"}, "abcdexyz"},
      {{"ab", "bcd"}, "abcd"},
      {{"ab", "cd"}, "abcd ab-cd"},  // touching ranges merge
      // Bytes of every value, an empty form among them.
      {{"\xFF\x00\x80", "", "\x00\x80\x7F"}, std::string_view("a\xFF\x00\x80\x7F b", 7)},
      {{"s3cret"}, ""},
      {{}, "nothing to find"},
  };
  // Held whole, and held by their first bytes alone (then compared whole where those show).
  for (std::size_t prefix : {std::size_t{16}, std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    for (const Row& row : rows) {
      const Forms forms(std::span<const std::string_view>(row.forms), FormLimits{.prefix = prefix});
      Spans spans;
      forms.find(row.text, spans);
      EXPECT_EQ(spans, naive_forms(row.text, row.forms)) << row.text << " prefix " << prefix;
      EXPECT_EQ(find(row.text, Rules{&forms}), naive_forms(row.text, row.forms)) << row.text;
    }
  }
  // Ranges already in the list stay as they are: a later find only merges its own.
  const std::string_view one[] = {"key1"};
  const Forms forms(one);
  Spans spans{{0, 10}};
  forms.find("key1", spans);
  EXPECT_EQ(spans, (Spans{{0, 10}, {0, 4}}));
}

// A form made on demand, in pieces of `piece` bytes, as the matcher compares it.
class PiecesOf final : public FormSource {
 public:
  PiecesOf(std::string text, std::size_t piece) : text_(std::move(text)), piece_(piece) {}
  void write(const std::function<bool(std::string_view)>& sink) const override {
    for (std::size_t at = 0; at < text_.size(); at += piece_) {
      if (!sink(std::string_view(text_).substr(at, piece_))) return;
    }
  }
  std::size_t size_bound() const override { return text_.size(); }

 private:
  std::string text_;
  std::size_t piece_;
};

TEST(Mask, FormsMadeOnDemandAreFoundAsFormsGivenWhole) {
  const std::vector<std::string_view> given = {"long-secret-value", "value-2", "alue"};
  const std::string text = "a long-secret-valu long-secret-value-2 value-3 long-secret-value";
  for (std::size_t piece : {std::size_t{1}, std::size_t{4}, std::size_t{100}}) {
    std::vector<std::shared_ptr<const FormSource>> sources;
    for (std::string_view form : given) sources.push_back(std::make_shared<PiecesOf>(std::string(form), piece));
    const Forms forms({}, std::move(sources), FormLimits{.prefix = 4});
    Spans spans;
    forms.find(text, spans);
    EXPECT_EQ(spans, naive_forms(text, given)) << piece;
  }
}

TEST(Mask, FormsKeepWithinTheirLimits) {
  // Past the bytes the automaton may hold, the forms given first are kept and the matcher says it
  // is not whole.
  const std::string_view forms[] = {"first-secret", "second-secret", "third-secret"};
  const Forms some(forms, FormLimits{.prefix = 4, .held = 8});
  EXPECT_FALSE(some.whole());
  Spans spans;
  some.find("first-secret second-secret third-secret", spans);
  EXPECT_EQ(spans, (Spans{{0, 12}, {13, 26}}));
  EXPECT_TRUE(Forms(forms, FormLimits{.prefix = 4, .held = 12}).whole());
  // Comparing long forms is bounded by the text: a periodic form over a periodic text, compared
  // at every place, would cost the text's length squared. Past the bound more is masked, never
  // less.
  const std::string period(200000, 'a');
  const std::string_view periodic[] = {period, "ab"};
  const std::string text = std::string(1000000, 'a') + "b" + std::string(300000, 'a') + "xyz";
  const auto start = std::chrono::steady_clock::now();
  const Forms bounded(periodic, FormLimits{.compared_per_byte = 1, .compared_floor = 0});
  Spans found;
  bounded.find(text, found);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  const Spans exact = naive_forms(text, {periodic[0], periodic[1]});
  for (const Span& span : exact) {
    EXPECT_TRUE(std::any_of(found.begin(), found.end(),
                            [&](const Span& f) { return f.begin <= span.begin && span.end <= f.end; }));
  }
  EXPECT_EQ(found.back().end, text.size());  // masked as far as the form could reach
}

TEST(Mask, SecretMemberTextsLeaveNamesOut) {
  std::vector<std::string> seen;
  for_each_secret_member_text(R"({"token": "t1", "wallet": {"data": "d1", "v": [1, "x2"]}, "n": "plain"})",
                              [&](std::string_view text) { seen.emplace_back(text); });
  EXPECT_EQ(seen, (std::vector<std::string>{"t1", "d1", "x2"}));
  seen.clear();
  for_each_secret_member_text(R"({"wallet": {"data": "cut sh)",
                              [&](std::string_view text) { seen.emplace_back(text); });
  EXPECT_EQ(seen, (std::vector<std::string>{"cut sh"}));
}

TEST(Mask, PercentCoding) {
  EXPECT_EQ(percent_encoded("a b/\xC3\xA4~"), "a%20b%2F%C3%A4~");
  EXPECT_EQ(percent_decoded("a%20b%2f%zz%4"), "a b/%zz%4");
  EXPECT_EQ(percent_decoded("a+b%2B", true), "a b+");
}

TEST(Mask, ScansStayLinearOnHostileText) {
  // Many colons after quotes, many separators and question marks, and 64 K secrets of 16 bytes
  // that share long prefixes and suffixes with the text and with each other. Linear scans take
  // milliseconds; one scan per form, or a look back to the start of the text, takes minutes.
  std::string text;
  for (int i = 0; i < 200000; ++i) text += "\"k\":://?";
  std::vector<std::string> secrets;
  for (int i = 0; i < 65536; ++i) {
    std::string secret = "\"k\":://?" + std::to_string(i);
    secret.resize(16, 'a');
    secrets.push_back(secret);
    text += secrets.back();
  }
  text += std::string(200000, 'a');
  const auto start = std::chrono::steady_clock::now();
  const Forms forms(secrets);
  Rules all{&forms, true, true, true};
  Spans spans = find(text, all);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LT(elapsed, std::chrono::seconds(5));
  for (std::size_t i = 1; i < spans.size(); ++i) EXPECT_LT(spans[i - 1].end, spans[i].begin);
  Spans found;
  forms.find(text, found);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], (Span{200000 * 8, 200000 * 8 + 65536 * 16}));
}

}  // namespace
}  // namespace zelto::core::mask
