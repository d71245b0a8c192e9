// A call's secrets: the one gathering of the exact values a call to the server or the object
// store knows (its URL's password and query, the API key, the token, credential headers, the
// secret members of what it sent and of the server's reply), each in every form a text may show
// it, and what every text of the call loses.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "py/masking.hpp"

namespace zelto::py {

namespace {

// Shorter values are not looked for in texts: they would match by chance and shred the message.
constexpr std::size_t kShortestSecret = 4;

constexpr char kHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// The code point of the UTF-8 sequence at text[at], as the interpreter's decoder reads it with
// "surrogatepass" (a lone surrogate is carried as its three bytes); `at` moves past it. False for
// bytes that begin no such sequence.
bool next_code_point(std::string_view text, std::size_t& at, std::uint32_t& out) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length;
  std::uint32_t lowest;
  if (lead < 0x80) {
    out = lead;
    ++at;
    return true;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, lowest = 0x80, out = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, lowest = 0x800, out = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, lowest = 0x10000, out = lead & 0x07;
  } else {
    return false;
  }
  if (text.size() - at < length) return false;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return false;
    out = (out << 6) | (byte(at + i) & 0x3F);
  }
  if (out < lowest || out > 0x10FFFF) return false;
  at += length;
  return true;
}

// Where a form's bytes go: a string, or pieces handed on to a sink (see FormPieces).
struct FormText {
  std::string text;
  void put(char c) { text.push_back(c); }
  void put(std::string_view piece) { text.append(piece); }
  bool stopped() const { return false; }
};

// A form's bytes handed to a sink in pieces of a few hundred bytes, until it wants no more.
class FormPieces {
 public:
  explicit FormPieces(const std::function<bool(std::string_view)>& sink) : sink_(sink) {}
  void put(char c) {
    buffer_.push_back(c);
    if (buffer_.size() >= kPiece) flush();
  }
  void put(std::string_view piece) {
    buffer_.append(piece);
    if (buffer_.size() >= kPiece) flush();
  }
  bool stopped() const { return stopped_; }
  void flush() {
    if (!stopped_ && !buffer_.empty()) stopped_ = !sink_(buffer_);
    buffer_.clear();
  }

 private:
  static constexpr std::size_t kPiece = 256;
  const std::function<bool(std::string_view)>& sink_;
  std::string buffer_;
  bool stopped_ = false;
};

template <class Out>
void put_escape(Out& out, char kind, std::uint32_t code, int digits) {
  out.put('\\');
  out.put(kind);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.put(kHex[(code >> shift) & 15]);
}

// The quote a repr puts around a text: a single one, unless the text holds one and no double one.
char repr_quote(std::string_view text) {
  return text.find('\'') != std::string_view::npos && text.find('"') == std::string_view::npos ? '"' : '\'';
}

// What the interpreter's repr of a text (`bytes`: of bytes) shows between its `quote`s. The text
// is UTF-8 (checked before) unless it is bytes.
template <class Out>
void write_repr(std::string_view text, bool bytes, char quote, Out& out) {
  std::size_t at = 0;
  while (at < text.size() && !out.stopped()) {
    const std::size_t begin = at;
    std::uint32_t code = static_cast<unsigned char>(text[at]);
    if (bytes || code < 0x80) {
      ++at;
    } else if (!next_code_point(text, at, code)) {
      return;
    }
    if (code == static_cast<unsigned char>(quote) || code == '\\') {
      out.put('\\');
      out.put(static_cast<char>(code));
    } else if (code == '\t' || code == '\n' || code == '\r') {
      out.put('\\');
      out.put(code == '\t' ? 't' : code == '\n' ? 'n' : 'r');
    } else if (code < 0x20 || code == 0x7F || (bytes && code >= 0x80)) {
      put_escape(out, 'x', code, 2);
    } else if (code < 0x7F || Py_UNICODE_ISPRINTABLE(code)) {
      out.put(text.substr(begin, at - begin));
    } else if (code <= 0xFF) {
      put_escape(out, 'x', code, 2);
    } else if (code <= 0xFFFF) {
      put_escape(out, 'u', code, 4);
    } else {
      put_escape(out, 'U', code, 8);
    }
  }
}

// The two-character escape JSON has for a code point, if any.
const char* json_short_escape(std::uint32_t code) {
  switch (code) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return nullptr;
  }
}

// What the standard JSON encoder writes between the quotes of a text (`ascii`: with ensure_ascii;
// `solidus`: "/" escaped, as some JSON writers show it). The text is UTF-8 (checked before).
template <class Out>
void write_json(std::string_view text, bool ascii, bool solidus, Out& out) {
  std::size_t at = 0;
  while (at < text.size() && !out.stopped()) {
    const std::size_t begin = at;
    std::uint32_t code = 0;
    if (!next_code_point(text, at, code)) return;
    if (const char* escape = json_short_escape(code)) {
      out.put(std::string_view(escape));
    } else if (solidus && code == '/') {
      out.put(std::string_view("\\/"));
    } else if (code < 0x20 || (ascii && code > 0x7E && code <= 0xFFFF)) {
      put_escape(out, 'u', code, 4);
    } else if (ascii && code > 0xFFFF) {
      code -= 0x10000;
      put_escape(out, 'u', 0xD800 | (code >> 10), 4);
      put_escape(out, 'u', 0xDC00 | (code & 0x3FF), 4);
    } else {
      out.put(text.substr(begin, at - begin));
    }
  }
}

constexpr bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The spellings a secret value may show in a text: as given; percent-encoded as a query encodes
// it; percent-decoded (`FormDecoded`: "+" a blank too); with "/" escaped; as a repr of a text or of
// bytes shows it; as JSON escapes it, with ensure_ascii or without, "/" escaped or not.
enum class Shape : std::uint8_t {
  Raw,
  PercentEncoded,
  PercentDecoded,
  FormDecoded,
  Solidus,
  Repr,
  BytesRepr,
  Json,
  JsonSolidus,
  AsciiJson,
  AsciiJsonSolidus,
};
constexpr std::size_t kShapes = 11;

template <class Out>
void write_shape(std::string_view text, Shape shape, char quote, Out& out) {
  switch (shape) {
    case Shape::Raw:
      out.put(text);
      return;
    case Shape::PercentEncoded:
      for (std::size_t at = 0; at < text.size() && !out.stopped(); ++at) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (is_unreserved(c)) {
          out.put(static_cast<char>(c));
        } else {
          out.put('%');
          out.put(kUpperHex[c >> 4]);
          out.put(kUpperHex[c & 15]);
        }
      }
      return;
    case Shape::PercentDecoded:
    case Shape::FormDecoded:
      for (std::size_t at = 0; at < text.size() && !out.stopped(); ++at) {
        if (text[at] == '%' && at + 2 < text.size()) {
          const int high = hex_digit(text[at + 1]), low = hex_digit(text[at + 2]);
          if (high >= 0 && low >= 0) {
            out.put(static_cast<char>(high * 16 + low));
            at += 2;
            continue;
          }
        }
        out.put(shape == Shape::FormDecoded && text[at] == '+' ? ' ' : text[at]);
      }
      return;
    case Shape::Solidus:
      for (std::size_t at = 0; at < text.size() && !out.stopped(); ++at) {
        if (text[at] == '/') out.put('\\');
        out.put(text[at]);
      }
      return;
    case Shape::Repr:
    case Shape::BytesRepr:
      write_repr(text, shape == Shape::BytesRepr, quote, out);
      return;
    case Shape::Json:
    case Shape::JsonSolidus:
    case Shape::AsciiJson:
    case Shape::AsciiJsonSolidus:
      write_json(text, shape == Shape::AsciiJson || shape == Shape::AsciiJsonSolidus,
                 shape == Shape::JsonSolidus || shape == Shape::AsciiJsonSolidus, out);
      return;
  }
}

// How long a shape of `size` bytes can grow: an escape is at most six bytes for one.
std::size_t shape_bound(Shape shape, std::size_t size) {
  switch (shape) {
    case Shape::Raw:
    case Shape::PercentDecoded:
    case Shape::FormDecoded:
      return size;
    case Shape::Solidus:
      return 2 * size;
    case Shape::PercentEncoded:
      return 3 * size;
    case Shape::Repr:
    case Shape::BytesRepr:
      return 4 * size;
    default:
      return 6 * size;
  }
}

// What a byte tells of the shapes of a value that holds it, a bit each.
enum ByteClass : std::uint8_t {
  kReserved = 1,      // percent-encoded otherwise
  kPercent = 2,       // may begin an escape
  kPlus = 4,          // a blank once form-decoded
  kSlash = 8,         // escaped by some JSON writers
  kNotAscii = 16,     // escaped with ensure_ascii (DEL too)
  kJsonEscaped = 32,  // escaped by JSON: a control character, a double quote, a backslash
  kNotPlain = 64,     // shown otherwise in a repr or JSON: beyond printable ASCII, a quote, a backslash
};

constexpr std::array<std::uint8_t, 256> kByteClasses = [] {
  std::array<std::uint8_t, 256> classes{};
  for (unsigned c = 0; c < 256; ++c) {
    std::uint8_t bits = 0;
    if (!is_unreserved(static_cast<unsigned char>(c))) bits |= kReserved;
    if (c == '%') bits |= kPercent;
    if (c == '+') bits |= kPlus;
    if (c == '/') bits |= kSlash;
    if (c >= 0x7F) bits |= kNotAscii;
    if (c < 0x20 || c == '"' || c == '\\') bits |= kJsonEscaped;
    if (c < 0x20 || c > 0x7E || c == '\\' || c == '\'' || c == '"') bits |= kNotPlain;
    classes[c] = bits;
  }
  return classes;
}();

// The shapes of a value in which it shows otherwise than in another of its shapes, as a bit set.
// Values are megabytes at times (a wallet sent, a reply's token): one look-up a byte.
std::uint16_t shapes_of(std::string_view text, bool as_text, bool as_bytes) {
  const auto bit = [](Shape shape) { return static_cast<std::uint16_t>(1u << static_cast<unsigned>(shape)); };
  std::uint8_t seen = 0;
  for (char c : text) seen |= kByteClasses[static_cast<unsigned char>(c)];
  bool escaped = false;
  if ((seen & kPercent) != 0) {
    for (std::size_t at = text.find('%'); !escaped && at != std::string_view::npos;
         at = text.find('%', at + 1)) {
      escaped = at + 2 < text.size() && hex_digit(text[at + 1]) >= 0 && hex_digit(text[at + 2]) >= 0;
    }
  }
  const bool slash = (seen & kSlash) != 0;
  std::uint16_t shapes = bit(Shape::Raw);
  if ((seen & kReserved) != 0) shapes |= bit(Shape::PercentEncoded);
  if (escaped) shapes |= bit(Shape::PercentDecoded);
  if ((seen & kPlus) != 0) shapes |= bit(Shape::FormDecoded);
  // Printable ASCII without quotes or backslashes (an API key, a token, Base64) shows as it is in
  // a repr and in JSON: only the escaped solidus is another form.
  if ((seen & kNotPlain) == 0) return slash ? shapes | bit(Shape::Solidus) : shapes;
  if (as_bytes) shapes |= bit(Shape::BytesRepr);
  bool utf8 = true;
  for (std::size_t at = 0; utf8 && at < text.size();) {
    std::uint32_t code = 0;
    utf8 = next_code_point(text, at, code);
  }
  if (!utf8) return shapes;
  if (as_text) shapes |= bit(Shape::Repr);
  if ((seen & kJsonEscaped) != 0) shapes |= bit(Shape::Json);
  if (slash) shapes |= bit(Shape::JsonSolidus);
  if ((seen & kNotAscii) != 0) shapes |= bit(Shape::AsciiJson) | (slash ? bit(Shape::AsciiJsonSolidus) : 0);
  return shapes;
}

// A long form of a secret value, made from the value whenever the matcher compares it.
class ValueForm final : public mask::FormSource {
 public:
  ValueForm(std::shared_ptr<const HeldText> value, Shape shape, char quote)
      : value_(std::move(value)), shape_(shape), quote_(quote) {}
  void write(const std::function<bool(std::string_view)>& sink) const override {
    if (shape_ == Shape::Raw) {
      sink(value_->text);
      return;
    }
    FormPieces out(sink);
    write_shape(value_->text, shape_, quote_, out);
    out.flush();
  }
  std::size_t size_bound() const override { return shape_bound(shape_, value_->text.size()); }

 private:
  std::shared_ptr<const HeldText> value_;
  Shape shape_;
  char quote_;
};

std::string base64(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  for (std::size_t at = 0; at < data.size(); at += 3) {
    const std::size_t left = std::min<std::size_t>(3, data.size() - at);
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < 3; ++i)
      group = (group << 8) | (i < left ? static_cast<unsigned char>(data[at + i]) : 0);
    for (std::size_t i = 0; i < 4; ++i)
      out.push_back(i <= left ? kAlphabet[(group >> (18 - 6 * i)) & 63] : '=');
  }
  return out;
}

// Gathering: the texts under secret members, at any depth.
struct CollectPolicy {
  static constexpr bool kStrict = false, kCopies = false, kKeys = false;
  Secrets& secrets;
  Member member(py::handle name) const { return is_secret_key(name) ? Member::Secret : Member::Walked; }
  py::object text(py::handle item, bool secret) const {
    if (secret) secrets.add(item);
    return py::reinterpret_borrow<py::object>(item);
  }
  py::object other(py::handle item) const { return py::reinterpret_borrow<py::object>(item); }
};

void add_members(Secrets& secrets, py::handle body, bool secret = false) {
  if (missing(body)) return;
  CollectPolicy policy{secrets};
  Walk<CollectPolicy> walk(policy);
  secret ? walk.secret(body) : walk(body);
}

void add_text(Secrets& secrets, std::string_view text) { secrets.add(text); }

// A query's secrets: of an object-store URL the whole query and every value in it, of a server
// URL the values of its secret members.
void add_query(Secrets& secrets, std::string_view query, bool whole) {
  if (query.empty()) return;
  if (whole) add_text(secrets, query);
  mask::for_each_query_member(query, [&](std::string_view name, std::string_view value) {
    if (whole || mask::is_secret_name(mask::percent_decoded(name, true))) {
      add_text(secrets, value);
      add_text(secrets, mask::percent_decoded(value, true));
    }
  });
}

void add_url_text(Secrets& secrets, std::string_view url, bool object_store) {
  mask::Span password{};
  if (mask::password_span(url, password)) {
    std::string_view shown = url.substr(password.begin, password.end - password.begin);
    add_text(secrets, shown);
    // A parser that ends the authority at a "#", "?" or "/" in the password reads the pieces
    // between them as a host, a port, a path or a query, and shows them so; the first one after
    // the user name, as the host and port it refuses ("user:ab").
    const std::size_t first = shown.find_first_of("#?/");
    if (first != std::string_view::npos) {
      const std::size_t authority = url.rfind('/', password.begin) + 1;
      add_text(secrets, url.substr(authority, password.begin + first - authority));
    }
    for (std::size_t at = 0; at <= shown.size();) {
      const std::size_t end = std::min(shown.find_first_of("#?/", at), shown.size());
      add_text(secrets, shown.substr(at, end - at));
      at = end + 1;
    }
  }
  add_query(secrets, mask::query_of(url), object_store);
}

void add_url(Secrets& secrets, py::handle url, bool object_store) {
  std::string text;
  if (!missing(url) && text_of(url, text)) add_url_text(secrets, text, object_store);
}

// The query parameters as a call gives them: a mapping, pairs, or a query text.
void add_params(Secrets& secrets, py::handle params) {
  if (missing(params)) return;
  if (PyUnicode_Check(params.ptr()) || PyBytes_Check(params.ptr())) {
    std::string text;
    if (text_of(params, text)) add_query(secrets, text, false);
    return;
  }
  if (PyList_Check(params.ptr()) || PyTuple_Check(params.ptr())) {
    for (py::handle pair : params) {
      step([&] {
        if (is_secret_pair(pair)) add_members(secrets, pair[py::int_(1)], true);
      });
    }
    return;
  }
  add_members(secrets, params);
}

// An HTTP Basic credential's parts: the user (a token and a signature separated by ","), the
// password, and the Base64 text of both. An object store's user is the name in its URL, no secret.
void add_basic(Secrets& secrets, py::handle user, py::handle password, bool user_is_secret = true) {
  if (user_is_secret) secrets.add(user);
  secrets.add(password);
  if (!PyBytes_Check(user.ptr()) || !PyBytes_Check(password.ptr())) return;
  std::string name, secret;
  text_of(user, name);
  text_of(password, secret);
  for (std::size_t at = 0; user_is_secret && at <= name.size();) {
    const std::size_t comma = std::min(name.find(',', at), name.size());
    secrets.add(std::string_view(name).substr(at, comma - at), Secrets::Kind::Bytes);
    at = comma + 1;
  }
  secrets.add(base64(name + ":" + secret), Secrets::Kind::Bytes);
}

// The values of credential headers (Authorization and its kin, and secret-named ones); an HTTP
// Basic credential also in its Base64 text and its decoded parts. Each header on its own.
void add_headers(Secrets& secrets, py::handle headers, bool object_store = false) {
  if (missing(headers)) return;
  for (py::handle name : headers.attr("keys")()) {
    step([&] {
      std::string text;
      if (text_of(name, text) && !mask::is_credential_header(text)) return;
      py::object value = headers[name];
      secrets.add_text_of(value);
      std::string credential;
      if (!text_of(value, credential) || credential.compare(0, 6, "Basic ") != 0) return;
      const std::string_view encoded = std::string_view(credential).substr(6);
      secrets.add(encoded);
      step([&] {
        py::list parts = import("base64")
                             .attr("b64decode")(py::bytes(encoded.data(), encoded.size()))
                             .attr("split")(py::bytes(":"), 1);
        if (parts.size() == 2) add_basic(secrets, parts[0], parts[1], !object_store);
      });
    });
  }
}

void add_request(Secrets& secrets, py::handle request, bool object_store) {
  if (missing(request)) return;
  step([&] { add_url(secrets, getattr_or_none(request, "url"), object_store); });
  step([&] { add_headers(secrets, getattr_or_none(request, "headers"), object_store); });
  step([&] {
    py::object body = getattr_or_none(request, "body");
    if (PyBytes_Check(body.ptr()) || PyUnicode_Check(body.ptr())) {
      // A JSON body (ours are): its secret members. Anything else is left as it is.
      add_members(secrets, import("json").attr("loads")(body));
    }
  });
}

void add_response(Secrets& secrets, py::handle response, bool object_store) {
  if (missing(response)) return;
  std::vector<py::object> replies;
  step([&] {
    for (py::handle earlier : response.attr("history"))
      replies.push_back(py::reinterpret_borrow<py::object>(earlier));
  });
  replies.push_back(py::reinterpret_borrow<py::object>(response));
  for (const py::object& reply : replies) {
    step([&] { add_request(secrets, getattr_or_none(reply, "request"), object_store); });
    // A server's reply may carry a token or a wallet, read leniently: a reply cut short still
    // gives up what it began to send. An object-store reply is the caller's data.
    if (object_store) continue;
    py::object content;
    step([&] { content = getattr_or_none(reply, "_content"); });
    if (content && PyBytes_Check(content.ptr())) {
      const std::string_view text(PyBytes_AS_STRING(content.ptr()),
                                  static_cast<std::size_t>(PyBytes_GET_SIZE(content.ptr())));
      mask::for_each_secret_member_text(
          text, [&](std::string_view value) { secrets.add(value, Secrets::Kind::Text, content); });
    }
  }
}

}  // namespace

void Secrets::add(std::string_view text, Kind kind, py::handle within) {
  if (text.size() < kShortestSecret) return;
  // Held as a view into `within`, the text is its own key: hashed once (values are megabytes at
  // times).
  auto [known, fresh] =
      within ? index_.try_emplace(text, values_.size()) : std::pair{index_.find(text), false};
  if (within ? !fresh : known != index_.end()) {
    Value& value = values_[known->second];
    bool& as = kind == Kind::Bytes ? value.as_bytes : value.as_text;
    if (!as) {
      as = true;
      value.shapes = shapes_of(text, value.as_text, value.as_bytes);
    }
    return;
  }
  // What the matcher will hold of it bounds how many values a call keeps: past that, the call's
  // secrets are not whole.
  const std::uint16_t shapes = shapes_of(text, kind == Kind::Text, kind == Kind::Bytes);
  const std::size_t held =
      std::min(text.size(), limits_.prefix) * static_cast<std::size_t>(std::popcount(shapes));
  if (held_ + held > limits_.held) {
    if (within) index_.erase(known);
    whole_ = false;
    return;
  }
  held_ += held;
  auto value = std::make_shared<HeldText>();
  if (within) {
    value->within = py::reinterpret_borrow<py::object>(within);
    value->text = text;
  } else {
    value->copy.assign(text);
    value->text = value->copy;
  }
  values_.push_back({std::move(value), kind == Kind::Text, kind == Kind::Bytes, shapes});
  if (!within) index_.emplace(values_.back().text->text, values_.size() - 1);
}

mask::Forms Secrets::matcher() const {
  std::vector<std::string> whole;
  std::vector<std::shared_ptr<const mask::FormSource>> made;
  for (const Value& value : values_) {
    const std::string_view text = value.text->text;
    const std::uint16_t shapes = value.shapes;
    const char quote = repr_quote(text);
    for (std::size_t i = 0; i < kShapes; ++i) {
      if ((shapes & (1u << i)) == 0) continue;
      const auto shape = static_cast<Shape>(i);
      if (shape_bound(shape, text.size()) > limits_.prefix) {
        made.push_back(std::make_shared<ValueForm>(value.text, shape, quote));
        continue;
      }
      // Short enough to be held whole.
      FormText form;
      write_shape(text, shape, quote, form);
      if (form.text.size() >= kShortestSecret) whole.push_back(std::move(form.text));
    }
  }
  std::vector<std::string_view> views(whole.begin(), whole.end());
  // What it holds was counted as the values came.
  mask::FormLimits limits = limits_;
  limits.held = static_cast<std::size_t>(-1);
  return mask::Forms(views, std::move(made), limits);
}

void Secrets::add(py::handle value) {
  std::string storage;
  std::string_view text;
  if (missing(value) || !text_view(value, storage, text)) return;
  // Held as a view into the object where it holds its own UTF-8 (a wallet sent is megabytes).
  const bool inside = text.data() != storage.data();
  add(text, PyBytes_Check(value.ptr()) ? Kind::Bytes : Kind::Text, inside ? value : py::handle());
}

void Secrets::add_text_of(py::handle value) {
  if (missing(value)) return;
  if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr())) {
    add(value);
    return;
  }
  step([&] { add(py::str(value)); });
}

bool gather_secrets(const CallParts& call, Secrets& secrets) {
  bool whole = true;
  whole &= step([&] { secrets.add_text_of(call.api_key); });
  whole &= step([&] { secrets.add_text_of(call.token); });
  whole &= step([&] { add_url(secrets, call.url, call.object_store); });
  whole &= step([&] { add_headers(secrets, call.headers); });
  whole &= step([&] {
    if (!missing(call.auth) && PyTuple_Check(call.auth.ptr()) && PyTuple_GET_SIZE(call.auth.ptr()) == 2) {
      add_basic(secrets, PyTuple_GET_ITEM(call.auth.ptr(), 0), PyTuple_GET_ITEM(call.auth.ptr(), 1));
    }
  });
  whole &= step([&] { add_params(secrets, call.params); });
  whole &= step([&] { add_members(secrets, call.json); });
  whole &= step([&] { add_response(secrets, call.response, call.object_store); });
  return whole;
}

CallMask::CallMask(const CallParts& call) : object_store_(call.object_store) {
  Secrets secrets;
  const bool gathered = gather_secrets(call, secrets);
  forms_ = secrets.matcher();
  held_all_ = secrets.whole() && forms_.whole();
  whole_ = gathered && held_all_;
}

mask::Rules CallMask::rules() const {
  // An object store's replies are the caller's data; a server's may carry tokens and wallets.
  return mask::Rules{&forms_, object_store_, false, !object_store_};
}

std::string CallMask::text(std::string_view text) const { return mask::mask(text, rules()); }

py::object CallMask::text(py::handle text) const { return masked_object(text, rules()); }

}  // namespace zelto::py
