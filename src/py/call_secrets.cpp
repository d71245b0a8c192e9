// A call's secrets: the one gathering of the exact values a call to the server or the object
// store knows (its URL's password and query, the API key, the token, credential headers, the
// secret members of what it sent and of the server's reply), each in every form a text may show
// it, and what every text of the call loses.
#include <algorithm>
#include <string>
#include <vector>

#include "py/masking.hpp"

namespace zelto::py {

namespace {

// Shorter values are not looked for in texts: they would match by chance and shred the message.
constexpr std::size_t kShortestSecret = 4;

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

void add_text(Secrets& secrets, std::string_view text) { secrets.add(py::str(std::string(text))); }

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

void add_url(Secrets& secrets, py::handle url, bool object_store) {
  std::string text;
  if (missing(url) || !text_of(url, text)) return;
  mask::Span password{};
  if (mask::password_span(text, password)) {
    std::string_view shown = std::string_view(text).substr(password.begin, password.end - password.begin);
    add_text(secrets, shown);
    // A parser that ends the authority at a "#", "?" or "/" in the password shows the part before.
    add_text(secrets, shown.substr(0, shown.find_first_of("#?/")));
  }
  add_query(secrets, mask::query_of(text), object_store);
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
      if (is_secret_pair(pair)) add_members(secrets, pair[py::int_(1)], true);
    }
    return;
  }
  add_members(secrets, params);
}

void add_basic(Secrets& secrets, py::handle user, py::handle password) {
  secrets.add(user);
  secrets.add(password);
  if (!PyBytes_Check(user.ptr()) || !PyBytes_Check(password.ptr())) return;
  for (py::handle piece : user.attr("split")(py::bytes(","))) secrets.add(piece);
  secrets.add(import("base64").attr("b64encode")(py::reinterpret_borrow<py::bytes>(user) + py::bytes(":") +
                                                 py::reinterpret_borrow<py::bytes>(password)));
}

// The values of credential headers (Authorization and its kin, and secret-named ones); an HTTP
// Basic credential also in its Base64 text and its decoded parts.
void add_headers(Secrets& secrets, py::handle headers) {
  if (missing(headers)) return;
  for (py::handle name : headers.attr("keys")()) {
    std::string text;
    if (text_of(name, text) && !mask::is_credential_header(text)) continue;
    py::object value = headers[name];
    secrets.add_text_of(value);
    std::string credential;
    if (!text_of(value, credential) || credential.compare(0, 6, "Basic ") != 0) continue;
    py::str encoded(credential.substr(6));
    secrets.add(encoded);
    step([&] {
      py::list parts = import("base64").attr("b64decode")(encoded).attr("split")(py::bytes(":"), 1);
      if (parts.size() == 2) add_basic(secrets, parts[0], parts[1]);
    });
  }
}

void add_request(Secrets& secrets, py::handle request, bool object_store) {
  if (missing(request)) return;
  step([&] { add_url(secrets, getattr_or_none(request, "url"), object_store); });
  step([&] { add_headers(secrets, getattr_or_none(request, "headers")); });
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
    step([&] {
      py::object content = getattr_or_none(reply, "_content");
      std::string text;
      if (PyBytes_Check(content.ptr()) && text_of(content, text)) {
        mask::for_each_secret_member_text(text, [&](std::string_view value) { add_text(secrets, value); });
      }
    });
  }
}

}  // namespace

void Secrets::add_form(std::string form) {
  if (form.size() >= kShortestSecret && std::find(forms_.begin(), forms_.end(), form) == forms_.end()) {
    forms_.push_back(std::move(form));
  }
}

void Secrets::add(py::handle value) {
  std::string text;
  if (missing(value) || !text_of(value, text) || text.size() < kShortestSecret) return;
  add_form(text);
  add_form(mask::percent_encoded(text));
  add_form(mask::percent_decoded(text));
  add_form(mask::percent_decoded(text, true));
  auto with_escaped_solidus = [](const std::string& text) {  // as some JSON writers show "/"
    std::string out;
    for (char c : text) {
      if (c == '/') out.push_back('\\');
      out.push_back(c);
    }
    return out;
  };
  // Printable ASCII without quotes or backslashes (an API key, a token, Base64) shows as it is in
  // a repr and in JSON: only the escaped solidus is another form.
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return c >= 0x20 && c <= 0x7E && c != '\\' && c != '\'' && c != '"';
  });
  if (plain) {
    add_form(with_escaped_solidus(text));
    sort_forms();
    return;
  }
  // As a repr shows it (a header's value in the HTTP library's errors), and as JSON escapes it.
  step([&] {
    std::string shown;
    py::object repr = steal(PyObject_Repr(value.ptr()));
    if (text_of(repr, shown) && shown.size() >= 2) {
      std::size_t skip = PyBytes_Check(value.ptr()) ? 2 : 1;  // b'...' or '...'
      add_form(shown.substr(skip, shown.size() - skip - 1));
    }
  });
  step([&] {
    py::object as_text =
        PyBytes_Check(value.ptr()) ? same_kind(py::str(), text) : py::reinterpret_borrow<py::object>(value);
    py::object dumps = import("json").attr("dumps");
    for (bool ascii : {true, false}) {
      std::string quoted;
      if (!text_of(dumps(as_text, py::arg("ensure_ascii") = ascii), quoted) || quoted.size() < 2) continue;
      std::string inner = quoted.substr(1, quoted.size() - 2);
      add_form(with_escaped_solidus(inner));
      add_form(std::move(inner));
    }
  });
  sort_forms();
}

void Secrets::sort_forms() {
  // Longest first: a secret that holds another is masked whole.
  std::sort(forms_.begin(), forms_.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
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
  forms_ = secrets.forms();
  views_.assign(forms_.begin(), forms_.end());
}

mask::Rules CallMask::rules() const {
  // An object store's replies are the caller's data; a server's may carry tokens and wallets.
  return mask::Rules{views_, object_store_, false, !object_store_};
}

std::string CallMask::text(std::string_view text) const { return mask::mask(text, rules()); }

py::object CallMask::text(py::handle text) const { return masked_object(text, rules()); }

}  // namespace zelto::py
