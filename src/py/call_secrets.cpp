// A call's secrets: the one gathering of the exact values a call to the server or the object
// store knows (its URL's password and query, the API key, the token, credential headers, the
// secret members of what it sent and of the server's reply), each in every form a text may show
// it, and what every text of the call loses.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "py/masking.hpp"

namespace zelto::py {

namespace {

// Shorter values are not looked for in texts: they would match by chance and shred the message.
constexpr std::size_t kShortestSecret = 4;

constexpr char kHex[] = "0123456789abcdef";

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

void append_escape(std::string& out, char kind, std::uint32_t code, int digits) {
  out.push_back('\\');
  out.push_back(kind);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(code >> shift) & 15]);
}

// The quote a repr puts around a text: a single one, unless the text holds one and no double one.
char repr_quote(std::string_view text) {
  return text.find('\'') != std::string_view::npos && text.find('"') == std::string_view::npos ? '"' : '\'';
}

// What the interpreter's repr of a text (`bytes`: of bytes) shows between its quotes. False for a
// text that is no UTF-8.
bool repr_inside(std::string_view text, bool bytes, std::string& out) {
  const char quote = repr_quote(text);
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t begin = at;
    std::uint32_t code = static_cast<unsigned char>(text[at]);
    if (bytes || code < 0x80) {
      ++at;
    } else if (!next_code_point(text, at, code)) {
      return false;
    }
    if (code == static_cast<unsigned char>(quote) || code == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(code));
    } else if (code == '\t' || code == '\n' || code == '\r') {
      out.push_back('\\');
      out.push_back(code == '\t' ? 't' : code == '\n' ? 'n' : 'r');
    } else if (code < 0x20 || code == 0x7F || (bytes && code >= 0x80)) {
      append_escape(out, 'x', code, 2);
    } else if (code < 0x7F || Py_UNICODE_ISPRINTABLE(code)) {
      out.append(text.substr(begin, at - begin));
    } else if (code <= 0xFF) {
      append_escape(out, 'x', code, 2);
    } else if (code <= 0xFFFF) {
      append_escape(out, 'u', code, 4);
    } else {
      append_escape(out, 'U', code, 8);
    }
  }
  return true;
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

// What the standard JSON encoder writes between the quotes of a text (`ascii`: with ensure_ascii).
// False for a text that is no UTF-8.
bool json_inside(std::string_view text, bool ascii, std::string& out) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t begin = at;
    std::uint32_t code = 0;
    if (!next_code_point(text, at, code)) return false;
    if (const char* escape = json_short_escape(code)) {
      out += escape;
    } else if (code < 0x20 || (ascii && code > 0x7E && code <= 0xFFFF)) {
      append_escape(out, 'u', code, 4);
    } else if (ascii && code > 0xFFFF) {
      code -= 0x10000;
      append_escape(out, 'u', 0xD800 | (code >> 10), 4);
      append_escape(out, 'u', 0xDC00 | (code & 0x3FF), 4);
    } else {
      out.append(text.substr(begin, at - begin));
    }
  }
  return true;
}

// As some JSON writers show "/".
std::string with_escaped_solidus(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '/') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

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
    std::string text;
    if (content && PyBytes_Check(content.ptr()) && text_of(content, text)) {
      mask::for_each_secret_member_text(text, [&](std::string_view value) { add_text(secrets, value); });
    }
  }
}

}  // namespace

void Secrets::add_form(std::string form) {
  if (form.size() >= kShortestSecret) forms_.insert(std::move(form));
}

void Secrets::add(std::string_view text, Kind kind) {
  if (text.size() < kShortestSecret) return;
  add_form(std::string(text));
  add_form(mask::percent_encoded(text));
  add_form(mask::percent_decoded(text));
  add_form(mask::percent_decoded(text, true));
  // Printable ASCII without quotes or backslashes (an API key, a token, Base64) shows as it is in
  // a repr and in JSON: only the escaped solidus is another form.
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return c >= 0x20 && c <= 0x7E && c != '\\' && c != '\'' && c != '"';
  });
  if (plain) {
    add_form(with_escaped_solidus(text));
    return;
  }
  // As a repr shows it (a header's value in the HTTP library's errors), and as JSON escapes it
  // (a bytes value as the text it decodes to).
  std::string shown;
  if (repr_inside(text, kind == Kind::Bytes, shown)) add_form(std::move(shown));
  for (bool ascii : {true, false}) {
    std::string inner;
    if (!json_inside(text, ascii, inner)) break;
    add_form(with_escaped_solidus(inner));
    add_form(std::move(inner));
  }
}

void Secrets::add(py::handle value) {
  std::string text;
  if (!missing(value) && text_of(value, text))
    add(text, PyBytes_Check(value.ptr()) ? Kind::Bytes : Kind::Text);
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
  whole_ = gather_secrets(call, secrets);
  std::vector<std::string_view> forms(secrets.forms().begin(), secrets.forms().end());
  forms_ = mask::Forms(forms);
}

mask::Rules CallMask::rules() const {
  // An object store's replies are the caller's data; a server's may carry tokens and wallets.
  return mask::Rules{&forms_, object_store_, false, !object_store_};
}

std::string CallMask::text(std::string_view text) const { return mask::mask(text, rules()); }

py::object CallMask::text(py::handle text) const { return masked_object(text, rules()); }

}  // namespace zelto::py
