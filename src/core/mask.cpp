// Finding secrets in text. Every scan moves forward through the text once (a look back never
// passes the previous colon or a bounded number of bytes), so a reply of any size costs time in
// proportion to its length.
#include "core/mask.hpp"

#include <algorithm>
#include <utility>

namespace zelto::core::mask {

namespace {

// A query member, header or body member whose name holds one of these words, in any letter case,
// carries a secret: the login's `verification`, a pre-signed URL's X-Amz-Signature,
// X-Amz-Credential and X-Amz-Security-Token, the API key, tokens, wallets and reminders.
constexpr std::string_view kSecretWords[] = {"signature",  "credential",   "token",  "key",    "password",
                                             "passphrase", "verification", "secret", "wallet", "reminder"};
// The blanks beyond ASCII that the HTTP library strips from the start of a URL (a text's
// lstrip()), in UTF-8: U+0085, U+00A0, U+1680, U+2028, U+2029, U+202F, U+205F and U+3000; the
// run U+2000 to U+200A is told by its first two bytes.
constexpr std::string_view kWideSpaces[] = {"\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\xA8",
                                            "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
// A member name is looked for at most this far before its colon.
constexpr std::size_t kLongestName = 128;

constexpr std::size_t npos = std::string_view::npos;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

bool is_quote(char c) { return c == '"' || c == '\''; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Characters that end a query value in running text (a log line, a repr): the next member, a
// blank, a quote, a fragment, an angle bracket or a backslash.
bool ends_query_value(char c) {
  switch (c) {
    case '&':
    case '"':
    case '\'':
    case '#':
    case '<':
    case '>':
    case '\\':
      return true;
    default:
      return is_blank(c);
  }
}

// Whether the URL that text[at] continues ends there: a blank, a quote, an angle bracket, a
// fragment, a backslash that escapes a quote or a blank as a repr or JSON writes them, or a
// closing bracket that ends a parenthesis around it.
bool ends_url(std::string_view text, std::size_t at) {
  char c = text[at];
  switch (c) {
    case '"':
    case '\'':
    case '`':
    case '<':
    case '>':
    case '#':
      return true;
    case '\\': {
      if (at + 1 >= text.size()) return true;
      char next = text[at + 1];
      return is_quote(next) || next == 'n' || next == 'r' || next == 't';
    }
    case ')': {
      // A URL in parentheses, "(url=...): ...": what follows the bracket is no part of it.
      if (at + 1 >= text.size()) return true;
      char next = text[at + 1];
      return is_blank(next) || next == ':' || next == ',' || next == ')' || next == ';';
    }
    default:
      return is_blank(c);
  }
}

// The end of a URL's authority that starts at `start`: the path's "/" (or JSON's "\/"), or the end
// of the URL. "?" and "#" do not end it: a password that holds them still shows up to its "@".
std::size_t authority_end(std::string_view text, std::size_t start) {
  std::size_t at = start;
  while (at < text.size()) {
    char c = text[at];
    if (c == '/' || c == '\\' || c == '"' || c == '\'' || c == '`' || c == '<' || c == '>' || is_blank(c))
      break;
    ++at;
  }
  return at;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// The length of the IPv6 host in brackets, with the port after it if any, that `text` begins with
// ("[::1]", "[fe80::1%25eth0]:8080"); 0 when it begins with none.
std::size_t ipv6_host_length(std::string_view text) {
  if (text.empty() || text[0] != '[') return 0;
  std::size_t at = 1;
  bool colon = false;
  while (at < text.size() && (hex_value(text[at]) >= 0 || text[at] == ':' || text[at] == '.')) {
    colon = colon || text[at] == ':';
    ++at;
  }
  if (at < text.size() && text[at] == '%') {  // a zone ("%25eth0")
    ++at;
    while (at < text.size() &&
           (is_scheme_char(text[at]) || text[at] == '%' || text[at] == '_' || text[at] == '~'))
      ++at;
  }
  if (!colon || at == text.size() || text[at] != ']') return 0;
  ++at;
  if (at < text.size() && text[at] == ':') {
    ++at;
    while (at < text.size() && is_digit(text[at])) ++at;
  }
  return at;
}

// Where the HTTP library begins to read a URL it is given: past the blanks it strips from its
// start, as a text's lstrip() strips them (ASCII blanks, the separators 0x1C to 0x1F, kWideSpaces).
std::size_t url_start(std::string_view url) {
  std::size_t at = 0;
  while (at < url.size()) {
    const auto c = static_cast<unsigned char>(url[at]);
    if ((c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20)) {
      ++at;
      continue;
    }
    const std::string_view rest = url.substr(at);
    const auto wide = std::find_if(std::begin(kWideSpaces), std::end(kWideSpaces),
                                   [&](std::string_view space) { return rest.starts_with(space); });
    if (wide != std::end(kWideSpaces)) {
      at += wide->size();
    } else if (rest.size() >= 3 && rest.starts_with("\xE2\x80") &&
               static_cast<unsigned char>(rest[2]) <= 0x8A) {
      at += 3;  // U+2000 to U+200A
    } else {
      break;
    }
  }
  return at;
}

// The password inside the authority text[start, end), when it has user information with one.
bool password_in(std::string_view text, std::size_t start, std::size_t end, Span& out) {
  std::string_view authority = text.substr(start, end - start);
  // An IPv6 host that a path, a query or a fragment follows ends the authority as a parser reads
  // it: its colons part no user from a password, and an "@" after it is no longer the authority's.
  const std::size_t host = ipv6_host_length(authority);
  if (host != 0 && (host == authority.size() || std::string_view("/\\?#").find(authority[host]) != npos))
    return false;
  std::size_t at = authority.rfind('@');
  if (at == npos) return false;
  std::size_t colon = authority.substr(0, at).find(':');
  if (colon == npos || colon + 1 == at) return false;
  out = {start + colon + 1, start + at};
  return true;
}

// Whether `text` is a URL scheme: a letter, then letters, digits, "+", "-" or ".".
bool is_scheme(std::string_view text) {
  if (text.empty() || !((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z')))
    return false;
  return std::all_of(text.begin(), text.end(), is_scheme_char);
}

// The number of backslashes right before text[at], not looking before `from`.
std::size_t backslashes_before(std::string_view text, std::size_t at, std::size_t from = 0) {
  std::size_t count = 0;
  while (at > from + count && text[at - count - 1] == '\\') ++count;
  return count;
}

// Where the quoted text that starts at `start` ends: its closing `quote`, written with `escapes`
// backslashes before it as its opening quote was (none: any even number, the quote then being
// no escaped one). The end of the text for a text cut short.
std::size_t closing_quote(std::string_view text, std::size_t start, char quote, std::size_t escapes) {
  std::size_t run = 0;
  for (std::size_t at = start; at < text.size(); ++at) {
    char c = text[at];
    if (c == quote) {
      // Unescaped, the backslashes before the quote are the text's own; escaped, they escape it.
      if (escapes == 0 && run % 2 == 0) return at;
      if (escapes != 0 && run == escapes) return at - run;
    }
    run = c == '\\' ? run + 1 : 0;
  }
  return text.size();
}

// Where the object or array that opens at text[open] ends (just past its closing bracket), its
// quoted texts passed over; the end of the text for one cut short.
std::size_t container_end(std::string_view text, std::size_t open) {
  std::size_t depth = 0;
  char quote = 0;
  std::size_t run = 0;
  for (std::size_t at = open; at < text.size(); ++at) {
    char c = text[at];
    if (quote != 0) {
      if (c == quote && run % 2 == 0) quote = 0;
    } else if (is_quote(c) && run % 2 == 0) {
      quote = c;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return at + 1;
    }
    run = c == '\\' ? run + 1 : 0;
  }
  return text.size();
}

// Calls `each(value, container)` for the value of every member with a secret name (see
// find_secret_members): the text inside its quotes, or the whole object or array, or a bare word.
template <class F>
void for_each_secret_member(std::string_view text, F&& each) {
  const std::size_t size = text.size();
  std::size_t from = 0;  // where the previous colon's look stopped: names are looked for after it
  std::size_t at = 0;
  while ((at = text.find(':', at)) != npos) {
    const std::size_t colon = at++;
    const std::size_t floor = from;
    from = colon + 1;
    // The name: a quoted text right before the colon (blanks between allowed).
    std::size_t close = colon;
    while (close > floor && is_blank(text[close - 1])) --close;
    if (close == floor || !is_quote(text[close - 1])) continue;
    const char quote = text[--close];
    const std::size_t name_end = close - backslashes_before(text, close, floor);
    const std::size_t lowest = name_end > floor + kLongestName ? name_end - kLongestName : floor;
    std::size_t open = name_end;
    while (open > lowest && text[open - 1] != quote && text[open - 1] != ':') --open;
    if (open == lowest || text[open - 1] != quote) continue;
    if (!is_secret_name(text.substr(open, name_end - open))) continue;
    // The value.
    std::size_t value = colon + 1;
    while (value < size && is_blank(text[value])) ++value;
    if (value == size) continue;
    std::size_t quoted = value;
    while (quoted < size && text[quoted] == '\\') ++quoted;
    std::size_t end;
    if (quoted < size && is_quote(text[quoted])) {
      const std::size_t start = quoted + 1;
      end = closing_quote(text, start, text[quoted], quoted - value);
      each(Span{start, end}, false);
    } else if (text[value] == '{' || text[value] == '[') {
      end = container_end(text, value);
      each(Span{value, end}, true);
    } else {
      end = value;
      while (end < size && !is_blank(text[end]) && text[end] != ',' && text[end] != '}' && text[end] != ']' &&
             !is_quote(text[end])) {
        ++end;
      }
      if (end == value) continue;
      each(Span{value, end}, false);
    }
    at = std::max(at, end);
    from = at;
  }
}

}  // namespace

bool is_secret_name(std::string_view name) {
  // Every member name of a body is asked about: compared in place, without a lowered copy.
  for (std::string_view word : kSecretWords) {
    for (std::size_t at = 0; at + word.size() <= name.size(); ++at) {
      std::size_t i = 0;
      while (i < word.size() && lower(name[at + i]) == word[i]) ++i;
      if (i == word.size()) return true;
    }
  }
  return false;
}

bool is_credential_header(std::string_view name) {
  auto named = [&](std::string_view expected) {
    return name.size() == expected.size() && std::equal(name.begin(), name.end(), expected.begin(),
                                                        [](char a, char b) { return lower(a) == b; });
  };
  return named("authorization") || named("proxy-authorization") || named("cookie") || named("set-cookie") ||
         is_secret_name(name);
}

std::string percent_encoded(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string percent_decoded(std::string_view value, bool plus) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%' && i + 2 < value.size()) {
      int high = hex_value(value[i + 1]), low = hex_value(value[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(plus && value[i] == '+' ? ' ' : value[i]);
  }
  return out;
}

bool password_span(std::string_view url, Span& out) {
  // Where the authority begins: past the blanks the HTTP library strips, then past the scheme's
  // "://" (or JSON's ":\/\/"), past a leading "//", or there for a URL given without a scheme.
  std::size_t start = url_start(url);
  std::size_t separator = url.find("://", start), skip = 3;
  if (separator == npos) {
    separator = url.find(":\\/\\/", start);
    skip = 5;
  }
  if (separator != npos && is_scheme(url.substr(start, separator - start))) {
    start = separator + skip;
  } else if (url.substr(start, 2) == "//") {
    start += 2;
  }
  // A URL on its own, as a caller gives it: its authority ends only where its path begins, so a
  // password with a blank or a quote in it is found whole.
  const std::size_t slash = url.find('/', start);
  if (password_in(url, start, slash == npos ? url.size() : slash, out)) return true;
  // No user information before the first "/": a password may hold it, when what comes before is no
  // host and port ("user:ab/cd@host", which the HTTP library refuses; not "host:8080/a@b" nor
  // "[::1]/a@b", a path holding "@"). The host follows an "@" and holds no "/", "?" or "#"; the user
  // information ends at the last "@" before the first host.
  if (slash == npos) return false;
  const std::string_view before = url.substr(start, slash - start);
  const std::size_t colon = before.rfind(':');
  if (colon == npos || before.find_first_not_of("0123456789", colon + 1) == npos) return false;
  if (ipv6_host_length(before) == before.size()) return false;
  const std::size_t at = url.find('@', slash);
  if (at == npos) return false;
  const std::size_t host_end = url.find_first_of("/?#", at + 1);
  return password_in(url, start, host_end == npos ? url.size() : host_end, out);
}

std::string_view query_of(std::string_view url) {
  std::size_t at = url.find('?');
  if (at == npos) return {};
  std::string_view rest = url.substr(at + 1);
  return rest.substr(0, rest.find('#'));
}

void for_each_query_member(std::string_view query,
                           const std::function<void(std::string_view name, std::string_view value)>& member) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    std::size_t eq = item.find('=');
    if (eq != npos) member(item.substr(0, eq), item.substr(eq + 1));
    if (amp == npos) break;
    query.remove_prefix(amp + 1);
  }
}

namespace {

// A long form given whole: held as it is.
class HeldForm final : public FormSource {
 public:
  explicit HeldForm(std::string_view text) : text_(text) {}
  void write(const std::function<bool(std::string_view)>& sink) const override { sink(text_); }
  std::size_t size_bound() const override { return text_.size(); }

 private:
  std::string text_;
};

// The first `limit` bytes of a form (fewer when it is shorter) and whether more follow.
std::string first_bytes(const FormSource& source, std::size_t limit, bool& longer) {
  std::string out;
  longer = false;
  source.write([&](std::string_view piece) {
    const std::size_t room = limit - out.size();
    out.append(piece.substr(0, room));
    if (piece.size() > room) longer = true;
    return !longer;
  });
  return out;
}

}  // namespace

Forms::Forms(std::span<const std::string_view> forms, FormLimits limits) : limits_(limits) {
  build({forms.begin(), forms.end()}, {});
}

Forms::Forms(std::span<const std::string> forms, FormLimits limits) : limits_(limits) {
  build({forms.begin(), forms.end()}, {});
}

Forms::Forms(std::span<const std::string_view> forms, std::vector<std::shared_ptr<const FormSource>> sources,
             FormLimits limits)
    : limits_(limits) {
  build({forms.begin(), forms.end()}, std::move(sources));
}

void Forms::build(std::vector<std::string_view> forms,
                  std::vector<std::shared_ptr<const FormSource>> sources) {
  const std::size_t prefix = std::max<std::size_t>(limits_.prefix, 1);
  // What the automaton holds: each short form whole, each long one's first bytes (`which` says
  // which long form, -1 for a whole one). Forms beyond the held bytes' limit are left out, the
  // earliest given kept.
  struct Key {
    std::string_view bytes;
    std::int64_t which;
  };
  std::vector<Key> keys;
  std::vector<std::string> firsts;  // the first bytes of sources, which hold no text to point into
  firsts.reserve(sources.size());
  std::size_t held = 0;
  const auto fits = [&](std::size_t size) {
    if (held + size > limits_.held) {
      whole_ = false;
      return false;
    }
    held += size;
    return true;
  };
  for (std::string_view form : forms) {
    if (form.empty()) continue;
    if (form.size() <= prefix) {
      if (fits(form.size())) keys.push_back({form, -1});
    } else if (fits(prefix)) {
      auto source = std::make_shared<HeldForm>(form);
      keys.push_back({form.substr(0, prefix), static_cast<std::int64_t>(longs_.size())});
      longs_.push_back({std::move(source), form.size()});
    }
  }
  for (auto& source : sources) {
    if (!source) continue;
    bool longer = false;
    firsts.push_back(first_bytes(*source, prefix, longer));
    const std::string& first = firsts.back();
    if (first.empty() || !fits(first.size())) continue;
    if (!longer) {
      keys.push_back({first, -1});
    } else {
      keys.push_back({first, static_cast<std::int64_t>(longs_.size())});
      longs_.push_back({source, source->size_bound()});
    }
  }
  // The trie is laid out from the keys in byte order: a node's children then come in byte order,
  // each made when the first key through it comes, and repeats fall next to each other, the long
  // forms of one group among them.
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.bytes < b.bytes; });
  std::vector<std::uint32_t> parents{0};
  std::vector<unsigned char> bytes{0};
  std::vector<std::uint32_t> longest{0};
  std::vector<std::uint32_t> group_of{0};
  std::vector<std::uint32_t> path{0};  // the nodes of the previous key's prefixes, by length
  std::vector<Long> grouped;
  grouped.reserve(longs_.size());
  std::string_view previous;
  for (const Key& key : keys) {
    std::size_t common = 0;
    while (common < previous.size() && common < key.bytes.size() && previous[common] == key.bytes[common])
      ++common;
    path.resize(common + 1);
    for (std::size_t i = common; i < key.bytes.size(); ++i) {
      const auto node = static_cast<std::uint32_t>(parents.size());
      parents.push_back(path.back());
      bytes.push_back(static_cast<unsigned char>(key.bytes[i]));
      longest.push_back(0);
      group_of.push_back(0);
      path.push_back(node);
    }
    const std::uint32_t node = path.back();
    if (key.which < 0) {
      longest[node] = static_cast<std::uint32_t>(key.bytes.size());
    } else {
      // A group's long forms come one after another: the first opens it.
      if (group_of[node] == 0) {
        groups_.push_back(static_cast<std::uint32_t>(grouped.size()));
        group_of[node] = static_cast<std::uint32_t>(groups_.size());
      }
      grouped.push_back(std::move(longs_[static_cast<std::size_t>(key.which)]));
    }
    previous = key.bytes;
  }
  groups_.push_back(static_cast<std::uint32_t>(grouped.size()));
  longs_ = std::move(grouped);
  group_bounds_.assign(groups_.size() - 1, 0);
  for (std::size_t group = 0; group + 1 < groups_.size(); ++group) {
    for (std::uint32_t i = groups_[group]; i < groups_[group + 1]; ++i)
      group_bounds_[group] = std::max(group_bounds_[group], longs_[i].bound);
  }
  keys = {};
  firsts = {};
  const std::size_t count = parents.size();
  if (count == 1) return;
  // Each node's edges side by side, in the order the children were made: by byte.
  nodes_.assign(count + 1, Node{0, 0, 0, 0});
  for (std::size_t node = 1; node < count; ++node) ++nodes_[parents[node] + 1].first_edge;
  for (std::size_t node = 1; node <= count; ++node) nodes_[node].first_edge += nodes_[node - 1].first_edge;
  labels_.resize(count - 1);
  targets_.resize(count - 1);
  {
    std::vector<std::uint32_t> filled(count, 0);
    for (std::size_t node = 1; node < count; ++node) {
      const std::uint32_t edge = nodes_[parents[node]].first_edge + filled[parents[node]]++;
      labels_[edge] = bytes[node];
      targets_[edge] = static_cast<std::uint32_t>(node);
    }
  }
  parents = {};
  bytes = {};
  for (std::size_t node = 1; node < count; ++node) nodes_[node].group = group_of[node];
  group_of = {};
  root_.assign(256, 0);
  for (std::uint32_t edge = nodes_[0].first_edge; edge < nodes_[1].first_edge; ++edge)
    root_[labels_[edge]] = targets_[edge];
  // Failure links breadth first: a node's link is shallower than the node, so it is ready. The
  // longest whole form ending at a node is its own, or else the one ending at its link. A group
  // needs no link: its node is as deep as the automaton goes, so no deeper node ends where it does.
  std::vector<std::uint32_t> queue;
  queue.reserve(count);
  queue.push_back(0);
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::uint32_t node = queue[head];
    for (std::uint32_t edge = nodes_[node].first_edge; edge < nodes_[node + 1].first_edge; ++edge) {
      const std::uint32_t child = targets_[edge];
      const std::uint32_t fail = node == 0 ? 0 : next(nodes_[node].fail, labels_[edge]);
      nodes_[child].fail = fail;
      nodes_[child].longest = longest[child] != 0 ? longest[child] : nodes_[fail].longest;
      queue.push_back(child);
    }
  }
}

std::uint32_t Forms::next(std::uint32_t state, unsigned char byte) const {
  // Each failure link leads to a shallower node, and each byte goes one deeper at most: over a
  // text the links taken are no more than its bytes.
  while (state != 0) {
    const unsigned char* first = labels_.data() + nodes_[state].first_edge;
    const unsigned char* last = labels_.data() + nodes_[state + 1].first_edge;
    const unsigned char* edge = std::lower_bound(first, last, byte);
    if (edge != last && *edge == byte) return targets_[edge - labels_.data()];
    state = nodes_[state].fail;
  }
  return root_[byte];
}

std::size_t Forms::confirm(const Long& form, std::string_view text, std::size_t at,
                           std::size_t& spent) const {
  std::size_t length = 0;
  bool same = true;
  form.source->write([&](std::string_view piece) {
    const std::size_t left = text.size() - at - length;
    const std::size_t compared = std::min(piece.size(), left);
    spent += compared;
    same = piece.size() <= left && text.compare(at + length, compared, piece) == 0;
    length += compared;
    return same;
  });
  return same ? length : 0;
}

void Forms::find(std::string_view text, Spans& out) const {
  if (empty()) return;
  const std::size_t first = out.size();
  const std::size_t depth = std::max<std::size_t>(limits_.prefix, 1);
  // Comparing long forms whole is bounded by the text's length: past the bound, a long form whose
  // first bytes show is masked as far as it could reach.
  const std::size_t allowance = limits_.compared_floor + limits_.compared_per_byte * text.size();
  std::size_t spent = 0;
  Spans longs;
  std::uint32_t state = 0;
  const std::uint32_t* root = root_.data();
  // A long text that repeats itself (a run of one byte, a pattern) takes the same moves again and
  // again, each a chain of look-ups through failure links: the last moves are remembered.
  constexpr std::size_t kMoves = 1024;
  const bool remember = text.size() >= 16 * kMoves;
  std::vector<std::uint64_t> moves(remember ? kMoves : 0, ~std::uint64_t{0});  // state << 8 | byte
  std::vector<std::uint32_t> moved(remember ? kMoves : 0, 0);
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    // Most bytes of most texts lead from the root back to it: one look-up each.
    if (state == 0) {
      state = root[byte];
    } else if (remember) {
      const std::uint64_t key = std::uint64_t{state} << 8 | byte;
      const std::size_t slot = (state * 2654435761u ^ byte) & (kMoves - 1);
      if (moves[slot] == key) {
        state = moved[slot];
      } else {
        moves[slot] = key;
        state = moved[slot] = next(state, byte);
      }
    } else {
      state = next(state, byte);
    }
    if (state == 0) continue;
    const Node& node = nodes_[state];
    const std::size_t begin = at + 1 - depth;
    const std::size_t reach = longs.empty() ? 0 : longs.back().end;
    // A group whose every form would end inside what is masked already is passed over at once: a
    // run of one byte, masked as far as it goes, costs a step a byte.
    if (node.group != 0 && std::min(text.size(), begin + group_bounds_[node.group - 1]) > reach) {
      for (std::uint32_t i = groups_[node.group - 1]; i < groups_[node.group]; ++i) {
        const Long& form = longs_[i];
        const std::size_t most = std::min(text.size(), begin + form.bound);
        if (most <= reach) continue;  // whatever it finds lies inside what is masked already
        const std::size_t length = spent > allowance ? most - begin : confirm(form, text, begin, spent);
        if (length == 0) continue;
        if (!longs.empty() && longs.back().end >= begin) {
          longs.back().end = std::max(longs.back().end, begin + length);
        } else {
          longs.push_back({begin, begin + length});
        }
      }
    }
    const std::uint32_t length = node.longest;
    if (length == 0) continue;
    // Ranges end in order; a longer form may reach back over earlier ones, which it takes in.
    Span span{at + 1 - length, at + 1};
    while (out.size() > first && out.back().end >= span.begin) {
      span.begin = std::min(span.begin, out.back().begin);
      out.pop_back();
    }
    out.push_back(span);
  }
  if (longs.empty()) return;
  Spans mine(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
  mine.insert(mine.end(), longs.begin(), longs.end());
  out.resize(first);
  for (const Span& span : merged(std::move(mine))) out.push_back(span);
}

void find_url_passwords(std::string_view text, Spans& out) {
  // A scheme's separator holds the "/" that ends the authority before it, so authorities never
  // overlap and each byte is looked at a bounded number of times.
  for (std::string_view separator : {std::string_view("://"), std::string_view(":\\/\\/")}) {
    for (std::size_t at = text.find(separator); at != npos; at = text.find(separator, at + 1)) {
      if (at == 0 || !is_scheme_char(text[at - 1])) continue;
      const std::size_t start = at + separator.size();
      Span password{};
      if (password_in(text, start, authority_end(text, start), password)) out.push_back(password);
    }
  }
}

void find_queries(std::string_view text, Spans& out) {
  std::size_t at = 0;
  while ((at = text.find('?', at)) != npos) {
    std::size_t end = ++at;
    while (end < text.size() && !ends_url(text, end)) ++end;
    if (end > at) out.push_back({at, end});
    at = end;
  }
}

void find_secret_query_values(std::string_view text, Spans& out) {
  std::size_t i = 0;
  bool member_start = true;  // the text may begin with a member
  while (i <= text.size()) {
    if (member_start) {
      member_start = false;
      std::size_t name_end = i;
      while (name_end < text.size() && text[name_end] != '=' && !ends_query_value(text[name_end]) &&
             text[name_end] != '?') {
        ++name_end;
      }
      if (name_end < text.size() && text[name_end] == '=' && name_end > i &&
          is_secret_name(text.substr(i, name_end - i))) {
        std::size_t value_end = name_end + 1;
        while (value_end < text.size() && !ends_query_value(text[value_end])) ++value_end;
        if (value_end > name_end + 1) out.push_back({name_end + 1, value_end});
        i = value_end;
        continue;
      }
    }
    if (i == text.size()) break;
    char c = text[i++];
    member_start = c == '?' || c == '&';
  }
}

void find_secret_members(std::string_view text, Spans& out) {
  for_each_secret_member(text, [&](Span value, bool) {
    if (value.end > value.begin) out.push_back(value);
  });
}

void for_each_secret_member_text(std::string_view text, const std::function<void(std::string_view)>& each) {
  for_each_secret_member(text, [&](Span value, bool container) {
    std::string_view shown = text.substr(value.begin, value.end - value.begin);
    if (!container) {
      each(shown);
      return;
    }
    // Each quoted text inside that is no member name.
    std::size_t at = 0;
    while (at < shown.size()) {
      if (!is_quote(shown[at]) || backslashes_before(shown, at) % 2 != 0) {
        ++at;
        continue;
      }
      const std::size_t start = at + 1;
      const std::size_t end = closing_quote(shown, start, shown[at], 0);
      std::size_t next = end < shown.size() ? end + 1 : end;
      while (next < shown.size() && is_blank(shown[next])) ++next;
      if (next >= shown.size() || shown[next] != ':') each(shown.substr(start, end - start));
      at = end < shown.size() ? end + 1 : end;
    }
  });
}

Spans find(std::string_view text, const Rules& rules) {
  Spans spans;
  if (rules.forms != nullptr) rules.forms->find(text, spans);
  for (const Forms* forms : rules.more_forms) forms->find(text, spans);
  find_url_passwords(text, spans);
  if (rules.whole_queries) find_queries(text, spans);
  if (rules.secret_query_values) find_secret_query_values(text, spans);
  if (rules.secret_members) find_secret_members(text, spans);
  return merged(std::move(spans));
}

Spans merged(Spans spans) {
  if (spans.size() < 2) return spans;
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  Spans out{spans.front()};
  for (std::size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].begin <= out.back().end) {
      out.back().end = std::max(out.back().end, spans[i].end);
    } else {
      out.push_back(spans[i]);
    }
  }
  return out;
}

std::string masked(std::string_view text, const Spans& spans) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (const Span& span : spans) {
    out.append(text.substr(at, span.begin - at));
    out.append(kMask);
    at = span.end;
  }
  out.append(text.substr(at));
  return out;
}

std::string masked_keeping_length(std::string_view text, const Spans& spans, bool utf8) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (const Span& span : spans) {
    out.append(text.substr(at, span.begin - at));
    for (std::size_t i = span.begin; i < span.end; ++i) {
      bool continues = utf8 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
      if (!continues) out.push_back('*');
    }
    at = span.end;
  }
  out.append(text.substr(at));
  return out;
}

std::string mask(std::string_view text, const Rules& rules) { return masked(text, find(text, rules)); }

}  // namespace zelto::core::mask
