// Finding secrets in text: the one list of secret member names, percent-coding, and the finders
// that say where a text shows a secret, by its exact value or by its place (a URL's password, an
// object-store URL's query, the value of a secret member in a piece of a reply). Finders report
// byte ranges; masking replaces them. Every text comes from outside (a reply, an error message, a
// log record), so the scans are linear, never read past the end and take any bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::core::mask {

// The text shown in place of a secret.
inline constexpr std::string_view kMask = "********";

// A byte range [begin, end) of a text.
struct Span {
  std::size_t begin;
  std::size_t end;
  bool operator==(const Span&) const = default;
};
using Spans = std::vector<Span>;

// Whether a query member, header or body member named `name` carries a secret: its name holds
// signature, credential, token, key, password, passphrase, verification, secret, wallet or
// reminder, in any letter case. The one list of secret names.
bool is_secret_name(std::string_view name);
// Headers whose whole value is a credential: Authorization, Proxy-Authorization, Cookie,
// Set-Cookie and secret-named ones, in any letter case.
bool is_credential_header(std::string_view name);

// Percent-encoded as a query encodes a value (everything but unreserved characters), and decoded
// (with `plus`, "+" stands for a blank as in a form-encoded query).
std::string percent_encoded(std::string_view value);
std::string percent_decoded(std::string_view value, bool plus = false);

// Where the password of the URL `url` (a URL on its own, not running text, read past the blanks
// that the HTTP library strips from its start) lies ("scheme://user:password@host...", also
// "//user:password@host..." and "user:password@host..." without a scheme): false when it has none.
// As the HTTP library reads it, the user information ends at the authority's last "@"; a password
// may hold "#", "?" or "@" (a URL parser then refuses or misreads the URL, but its text still shows
// the password). Read whole, a password may hold "/" too (Base64 passwords do): when the authority
// up to the first "/" has no user information and is no host and port, the user information runs
// to the last "@" before the host that follows the first "@" past it. An IPv6 host in brackets
// ("[::1]", with a port or none) is a host: its colons part no user from a password, and an "@" in
// the path, query or fragment after it is theirs.
bool password_span(std::string_view url, Span& out);
// The query of a URL: what lies between its first "?" and its fragment. Empty when it has none.
std::string_view query_of(std::string_view url);
// Calls `member(name, value)` for each "name=value" of a query, both as written.
void for_each_query_member(std::string_view query,
                           const std::function<void(std::string_view name, std::string_view value)>& member);

// A form too long to be held whole by the matcher (a wallet, a long token of a reply in its
// escaped spellings): its bytes made on demand, in order, from a value held once.
class FormSource {
 public:
  virtual ~FormSource() = default;
  // Hands the form's bytes to `sink` a piece at a time, in order, until the form ends or `sink`
  // returns false.
  virtual void write(const std::function<bool(std::string_view)>& sink) const = 0;
  // A length the form never exceeds.
  virtual std::size_t size_bound() const = 0;
};

// What a matcher may cost, so that its memory and time follow the texts it serves.
struct FormLimits {
  // Bytes of each form held in the automaton; a longer form is found by its first bytes and then
  // compared whole.
  std::size_t prefix = 16;
  // Bytes held in the automaton at most, over all forms in the order given; past it the forms left
  // out make the matcher not whole().
  std::size_t held = std::size_t{1} << 21;
  // Bytes compared while confirming long forms, for each byte of a text and once per text; past it
  // a long form whose first bytes show is taken as shown (more is masked, never less).
  std::size_t compared_per_byte = 4;
  std::size_t compared_floor = std::size_t{1} << 20;
};

// A set of exact values (a call's secrets in their forms), all found in one pass over a text: an
// Aho-Corasick automaton over bytes holding each form's first bytes, built once in time linear in
// those, so a text costs time linear in its length however many forms there are. A longer form is
// compared whole where its first bytes show.
class Forms {
 public:
  Forms() = default;
  // Empty forms and repeats are ignored.
  explicit Forms(std::span<const std::string_view> forms, FormLimits limits = {});
  explicit Forms(std::span<const std::string> forms, FormLimits limits = {});
  // The same, with forms made on demand beside those given whole.
  Forms(std::span<const std::string_view> forms, std::vector<std::shared_ptr<const FormSource>> sources,
        FormLimits limits = {});
  Forms(Forms&&) = default;
  Forms& operator=(Forms&&) = default;
  bool empty() const { return nodes_.size() <= 1; }
  // False when forms were left out to keep within the limits: a text may then show a secret.
  bool whole() const { return whole_; }
  // Appends the ranges where forms show in `text`, sorted and merged as merged() merges them.
  void find(std::string_view text, Spans& out) const;

 private:
  struct Node {
    std::uint32_t first_edge;  // its edges: [first_edge, next node's first_edge), by byte
    std::uint32_t fail;        // the longest proper suffix of its text that is a node
    std::uint32_t longest;     // the longest whole form ending here (0: none)
    std::uint32_t group;       // 1 + the index of the long forms that begin with its text (0: none)
  };
  struct Long {
    std::shared_ptr<const FormSource> source;
    std::size_t bound;
  };
  void build(std::vector<std::string_view> forms, std::vector<std::shared_ptr<const FormSource>> sources);
  std::uint32_t next(std::uint32_t state, unsigned char byte) const;
  // The length of the long form when `text` shows it at `at`, 0 otherwise; `spent` counts bytes.
  std::size_t confirm(const Long& form, std::string_view text, std::size_t at, std::size_t& spent) const;

  FormLimits limits_;
  bool whole_ = true;
  std::vector<Node> nodes_;                // node 0 is the root; one more at the end closes the edges
  std::vector<unsigned char> labels_;      // the byte of each edge, sorted within a node
  std::vector<std::uint32_t> targets_;     // the node each edge leads to
  std::vector<std::uint32_t> root_;        // the root's move for every byte
  std::vector<Long> longs_;                // the long forms, those of one group side by side
  std::vector<std::uint32_t> groups_;      // group i: longs_[groups_[i], groups_[i + 1])
  std::vector<std::size_t> group_bounds_;  // the longest a form of group i can be
};

// Finders: each appends the ranges it finds to `out`.
// The password of every URL the text shows ("://" or JSON's ":\/\/" after a scheme).
void find_url_passwords(std::string_view text, Spans& out);
// Every query the text shows: what follows a "?" up to the end of the URL it ends (a blank, a
// quote, an angle bracket, a fragment, the end of the text).
void find_queries(std::string_view text, Spans& out);
// The value of every query member whose name is secret ("?name=value", "&name=value", or a text
// that starts with "name=value").
void find_secret_query_values(std::string_view text, Spans& out);
// The value of every member with a secret name in a text that may hold pieces of JSON or of a
// Python repr, read leniently: a name in double or single quotes, escaped quotes included, then a
// colon, then the value: a quoted text, an object or array (masked whole), or a bare word. A piece
// cut anywhere still gives up the value it began.
void find_secret_members(std::string_view text, Spans& out);
// The same values as find_secret_members finds, each text as written (without its quotes): a
// quoted value, or each quoted text inside an object or array.
void for_each_secret_member_text(std::string_view text, const std::function<void(std::string_view)>& each);

// What a text loses. URL passwords always go.
struct Rules {
  const Forms* forms = nullptr;                // exact values
  bool whole_queries = false;                  // every query (an object store's credential)
  bool secret_query_values = false;            // query members by name (log lines)
  bool secret_members = false;                 // secret members of reply pieces (a server's replies)
  std::span<const Forms* const> more_forms{};  // exact values of other calls
};
// The ranges a text loses under `rules`, sorted and merged.
Spans find(std::string_view text, const Rules& rules);
// The ranges sorted, overlapping and touching ones merged.
Spans merged(Spans spans);
// `text` with every range of sorted, apart `spans` replaced by the mask.
std::string masked(std::string_view text, const Spans& spans);
// `text` with every character of every range replaced by "*", so that offsets into it stay right.
// With `utf8`, a character is a UTF-8 sequence; otherwise a byte.
std::string masked_keeping_length(std::string_view text, const Spans& spans, bool utf8);
// masked(text, find(text, rules)).
std::string mask(std::string_view text, const Rules& rules);

}  // namespace zelto::core::mask
