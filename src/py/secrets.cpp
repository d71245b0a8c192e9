// Keeping our secrets out of what leaves the library: the masked copies of bodies and queries that
// the log shows, the one gathering of a call's secrets, and the errors of a failed call raised
// again without them. Errors are cleaned by the exact values the call knew, in every form a text
// may show them; only exceptions that library code raised are touched (see errors.cpp).
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "py/support.hpp"

namespace zelto::py {

namespace {

// A query member, header or body member whose name holds one of these words, in any letter case,
// carries a secret: the login's `verification`, a pre-signed URL's X-Amz-Signature,
// X-Amz-Credential and X-Amz-Security-Token, the API key, tokens, wallets and reminders.
constexpr std::string_view kSecretWords[] = {"signature",  "credential",   "token",  "key",    "password",
                                             "passphrase", "verification", "secret", "wallet", "reminder"};
// Shorter values are not looked for in texts: they would match by chance and shred the message.
constexpr std::size_t kShortestSecret = 4;
// Nesting deeper than this is not walked: the walk recurses on the C stack.
constexpr std::size_t kMaxNesting = 1000;
// Members one walk visits at most; a value shared by several containers is walked once. Whatever
// lies beyond is shown as the mask.
constexpr std::size_t kMaxSteps = 1000000;
// The HTTP library's loggers whose records show a request's URL.
constexpr const char* kHttpLoggers[] = {"urllib3.connectionpool", "urllib3.poolmanager", "urllib3.util.retry",
                                        "urllib3.connection"};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool missing(py::handle value) { return !value || value.is_none(); }

// Characters that end a query value in running text (a log line, a repr).
bool ends_value(char c) {
  switch (c) {
    case '&':
    case ' ':
    case '\t':
    case '\r':
    case '\n':
    case '"':
    case '\'':
    case '#':
    case '<':
    case '>':
    case '\\':
      return true;
    default:
      return false;
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string percent_encoded(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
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

// Percent-decoded; with `plus`, "+" stands for a blank as in a form-encoded query.
std::string percent_decoded(std::string_view value, bool plus = false) {
  std::string out;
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

// The UTF-8 of a text, or of a bytes object taken byte for byte, so that a mask made on it can be
// turned back into the same kind of object.
bool text_of(py::handle value, std::string& out) {
  if (PyUnicode_Check(value.ptr())) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (data == nullptr) {
      PyErr_Clear();
      return false;
    }
    out.assign(data, static_cast<std::size_t>(size));
    return true;
  }
  if (PyBytes_Check(value.ptr())) {
    out.assign(PyBytes_AS_STRING(value.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(value.ptr())));
    return true;
  }
  return false;
}

// A text of the same kind as `like` (str or bytes) holding `text`.
py::object same_kind(py::handle like, const std::string& text) {
  if (PyBytes_Check(like.ptr())) return py::bytes(text);
  return py::str(text);
}

void replace_all(std::string& text, std::string_view needle, std::string_view by) {
  std::size_t at = 0;
  while ((at = text.find(needle, at)) != std::string::npos) {
    text.replace(at, needle.size(), by);
    at += by.size();
  }
}

bool is_secret_name(py::handle name) {
  std::string text;
  return PyUnicode_Check(name.ptr()) && text_of(name, text) && is_secret_member_name(text);
}

// Headers whose whole value is a credential, whatever their name says.
bool is_credential_header(std::string_view name) {
  std::string lowered(name.size(), '\0');
  std::transform(name.begin(), name.end(), lowered.begin(), lower);
  return lowered == "authorization" || lowered == "proxy-authorization" || lowered == "cookie" ||
         lowered == "set-cookie" || is_secret_member_name(lowered);
}

// Where the password of a URL's user information lies ("scheme://user:password@host/..."): its
// offset and length, or false when the URL has none. As the HTTP library reads it, the user
// information ends at the authority's last "@", so a password may hold "@" itself.
bool password_span(std::string_view url, std::size_t& at, std::size_t& size) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::size_t start = scheme + 3;
  std::size_t end = url.find_first_of("/?#", start);
  std::string_view authority =
      url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  std::size_t user_end = authority.rfind('@');
  if (user_end == std::string_view::npos) return false;
  std::size_t colon = authority.substr(0, user_end).find(':');
  if (colon == std::string_view::npos) return false;
  at = start + colon + 1;
  size = user_end - colon - 1;
  return true;
}

// The query of a URL: what lies between its first "?" and its fragment. Empty when it has none.
std::string_view query_of(std::string_view url) {
  std::size_t at = url.find('?');
  if (at == std::string_view::npos) return {};
  std::string_view rest = url.substr(at + 1);
  return rest.substr(0, rest.find('#'));
}

// Calls `member(name, value)` for each "name=value" of a query (both as written).
template <class F>
void for_each_query_member(std::string_view query, F&& member) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    std::size_t eq = item.find('=');
    if (eq != std::string_view::npos) member(item.substr(0, eq), item.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
}

// The text of a quoted JSON string starting at text[at] (just after its opening quote), as written
// (escapes kept), up to its closing quote or the end of a text cut short; `at` moves past it.
std::string_view json_string(std::string_view text, std::size_t& at) {
  std::size_t start = at;
  while (at < text.size() && text[at] != '"') at += text[at] == '\\' ? 2 : 1;
  std::string_view value = text.substr(start, std::min(at, text.size()) - start);
  if (at < text.size()) ++at;
  return value;
}

// The one walk over the values a body, a reply or an exception holds (mappings, lists, tuples,
// texts, bytes): a copy with secrets masked, the very object where nothing had to change. Values
// shared by several containers are walked once and the steps are counted, so the work is bounded
// by the objects there are, never by the ways to reach them.
class Walk {
 public:
  enum class Mode {
    // Log lines: the values of secret members are masked; a body that holds itself fails as the
    // JSON encoder fails on it, and one nested too deep with RecursionError.
    Log,
    // Gathering: the texts under secret members, at any depth, are added to `collect`.
    Collect,
    // Checking a body before it is sent: it fails as in Log mode, and nothing is copied.
    Check,
    // Errors: texts lose the exact secrets of the call; exceptions found are handed to `found`,
    // and the HTTP library's request and reply objects become cleaned copies.
    Clean,
  };

  Walk(Mode mode, const Secrets* secrets = nullptr, Secrets* collect = nullptr,
       std::vector<py::object>* found = nullptr)
      : mode_(mode), secrets_(secrets), collect_(collect), found_(found) {}

  py::object operator()(py::handle value) { return visit(value, false); }
  // The same for a value that is itself secret: when gathering, every text it holds is added.
  py::object secret(py::handle value) { return visit(value, true); }

  // A header mapping with the values of credential headers masked, the others cleaned as texts.
  py::object headers(py::handle mapping) {
    py::object copy = import("requests.structures").attr("CaseInsensitiveDict")();
    if (mapping.is_none()) return copy;
    for (py::handle name : mapping.attr("keys")()) {
      std::string text;
      bool secret = !text_of(name, text) || is_credential_header(text);
      copy[name] = secret ? py::object(py::str(std::string(kMask))) : visit(mapping[name], false);
    }
    return copy;
  }

 private:
  py::object mask() const { return py::str(std::string(kMask)); }

  py::object text(py::handle item, bool secret) {
    if (secret && mode_ == Mode::Collect) collect_->add(item);
    if (mode_ != Mode::Clean) return py::reinterpret_borrow<py::object>(item);
    std::string value;
    if (!text_of(item, value)) return mask();  // cannot be read: not shown
    std::string clean = secrets_->mask(value);
    if (clean == value) return py::reinterpret_borrow<py::object>(item);
    return same_kind(item, clean);
  }

  py::object visit(py::handle item, bool secret) {
    if (++steps_ > kMaxSteps) return mask();
    PyObject* p = item.ptr();
    if (PyUnicode_Check(p) || PyBytes_Check(p)) return text(item, secret);
    bool is_dict = PyDict_Check(p), is_list = PyList_Check(p), is_tuple = PyTuple_Check(p);
    if (!is_dict && !is_list && !is_tuple) return other(item);
    // A value reached again is not walked again; one under a secret member is, when collecting.
    bool collecting = secret && mode_ == Mode::Collect;
    auto done = done_.find(p);
    if (done != done_.end() && !collecting) return done->second;
    const bool strict = mode_ == Mode::Log || mode_ == Mode::Check;
    if (std::find(path_.begin(), path_.end(), p) != path_.end()) {
      if (strict) raise(PyExc_ValueError, "Circular reference detected");
      return mask();
    }
    if (path_.size() >= kMaxNesting) {
      if (strict)
        raise(PyExc_RecursionError, "maximum recursion depth exceeded while masking a body for the log");
      return mask();
    }
    if (strict && Py_EnterRecursiveCall(" while masking a body for the log") != 0)
      throw py::error_already_set();
    path_.push_back(p);
    struct Leave {
      Walk& walk;
      bool strict;
      ~Leave() {
        walk.path_.pop_back();
        if (strict) Py_LeaveRecursiveCall();
      }
    } leave{*this, strict};
    py::object result = is_dict ? mapping(item, secret) : sequence(item, secret, is_tuple);
    if (!collecting) {
      held_.push_back(py::reinterpret_borrow<py::object>(item));  // its address stays its own
      done_.emplace(p, result);
    }
    return result;
  }

  py::object mapping(py::handle item, bool secret) {
    if (mode_ == Mode::Check) {
      PyObject *key = nullptr, *value = nullptr;
      Py_ssize_t position = 0;
      while (PyDict_Next(item.ptr(), &position, &key, &value)) visit(value, false);
      return py::reinterpret_borrow<py::object>(item);
    }
    py::dict copy;
    bool changed = false;
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t position = 0;
    py::dict source = py::reinterpret_borrow<py::dict>(item);
    while (PyDict_Next(source.ptr(), &position, &key, &value)) {
      py::handle name(key), member(value);
      bool secret_member = secret || (mode_ != Mode::Clean && is_secret_name(name));
      py::object clean_name =
          mode_ == Mode::Clean ? visit(name, false) : py::reinterpret_borrow<py::object>(name);
      py::object clean;
      if (secret_member && mode_ == Mode::Log) {
        clean = mask();  // whatever it is
      } else {
        clean = visit(member, secret_member);
      }
      changed = changed || !clean_name.is(name) || !clean.is(member);
      copy[clean_name] = clean;
    }
    if (!changed) return py::reinterpret_borrow<py::object>(item);
    return std::move(copy);
  }

  py::object sequence(py::handle item, bool secret, bool is_tuple) {
    if (mode_ == Mode::Check) {
      for (py::handle element : item) visit(element, false);
      return py::reinterpret_borrow<py::object>(item);
    }
    py::list copy;
    bool changed = false;
    for (py::handle element : item) {
      py::object clean = visit(element, secret);
      changed = changed || !clean.is(element);
      copy.append(clean);
    }
    if (!changed) return py::reinterpret_borrow<py::object>(item);
    if (is_tuple) return py::tuple(copy);
    return std::move(copy);
  }

  // Values that are neither texts nor containers: shown as they are in the log; in errors, the
  // exceptions are handed on and the HTTP library's objects copied without their secrets.
  py::object other(py::handle item) {
    PyObject* p = item.ptr();
    if (mode_ != Mode::Clean) return py::reinterpret_borrow<py::object>(item);
    if (PyExceptionInstance_Check(p)) {
      if (found_ != nullptr) found_->push_back(py::reinterpret_borrow<py::object>(item));
      return py::reinterpret_borrow<py::object>(item);
    }
    if (!models_) models_ = import("requests.models");
    int prepared = PyObject_IsInstance(p, models_.attr("PreparedRequest").ptr());
    if (prepared < 0) throw py::error_already_set();
    if (prepared == 1) return request_copy(item);
    int reply = PyObject_IsInstance(p, models_.attr("Response").ptr());
    if (reply < 0) throw py::error_already_set();
    if (reply == 1) return response_copy(item);
    return py::reinterpret_borrow<py::object>(item);
  }

  // A new prepared request with the method, the URL and the headers, all cleaned; no body (it may
  // hold a wallet) and no cookies.
  py::object request_copy(py::handle request) {
    py::object copy = models_.attr("PreparedRequest")();
    copy.attr("method") = request.attr("method");
    copy.attr("url") = visit(request.attr("url"), false);
    copy.attr("headers") = headers(request.attr("headers"));
    return copy;
  }

  // A new reply with the status, the reason, the headers, the URL and the body, all cleaned, and
  // no connection, raw stream or cookies.
  py::object response_copy(py::handle reply) {
    py::object copy = models_.attr("Response")();
    for (const char* name : {"status_code", "encoding", "elapsed"}) copy.attr(name) = reply.attr(name);
    copy.attr("reason") = visit(reply.attr("reason"), false);
    copy.attr("url") = visit(reply.attr("url"), false);
    copy.attr("headers") = headers(reply.attr("headers"));
    py::object content = reply.attr("_content");
    copy.attr("_content") = PyBytes_Check(content.ptr()) ? visit(content, false) : py::bytes("");
    copy.attr("_content_consumed") = py::bool_(true);
    py::object request = reply.attr("request");
    copy.attr("request") = request.is_none() ? request : request_copy(request);
    py::list history;
    for (py::handle earlier : reply.attr("history")) history.append(visit(earlier, false));
    copy.attr("history") = history;
    return copy;
  }

  Mode mode_;
  const Secrets* secrets_;
  Secrets* collect_;
  std::vector<py::object>* found_;
  py::object models_;
  std::vector<PyObject*> path_;  // the containers being walked, outermost first
  std::unordered_map<PyObject*, py::object> done_;
  std::vector<py::object> held_;
  std::size_t steps_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Gathering
// ---------------------------------------------------------------------------------------------

// Runs one step of a cleaning or a gathering: a part that cannot be read or changed does not keep
// the others out. False when the step failed.
template <class F>
bool step(F&& body) {
  bool done = false;
  try {
    body();
    done = true;
  } catch (py::error_already_set&) {
  } catch (std::exception&) {
  }
  PyErr_Clear();
  return done;
}

void add_members(Secrets& secrets, py::handle body) {
  if (!missing(body)) Walk(Walk::Mode::Collect, nullptr, &secrets)(body);
}

// A query's secrets: of an object-store URL the whole query and every value in it, of a server
// URL the values of its secret members.
void add_query(Secrets& secrets, std::string_view query, bool whole) {
  if (query.empty()) return;
  if (whole) secrets.add(py::str(std::string(query)));
  for_each_query_member(query, [&](std::string_view name, std::string_view value) {
    if (whole || is_secret_member_name(percent_decoded(name, true))) {
      secrets.add(py::str(std::string(value)));
      secrets.add(py::str(percent_decoded(value, true)));
    }
  });
}

void add_url(Secrets& secrets, py::handle url, bool object_store) {
  std::string text;
  if (missing(url) || !text_of(url, text)) return;
  std::size_t at = 0, size = 0;
  if (password_span(text, at, size)) secrets.add(py::str(text.substr(at, size)));
  add_query(secrets, query_of(text), object_store);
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
      if ((PyTuple_Check(pair.ptr()) || PyList_Check(pair.ptr())) && py::len(pair) == 2 &&
          is_secret_name(pair[py::int_(0)])) {
        Walk(Walk::Mode::Collect, nullptr, &secrets).secret(pair[py::int_(1)]);
      }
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
    if (text_of(name, text) && !is_credential_header(text)) continue;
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

// The texts under the secret members of a reply's JSON text, read leniently: a reply cut short
// still gives up the token or wallet it began to send.
void add_reply_members(Secrets& secrets, std::string_view text) {
  std::size_t at = 0;
  int secret_depth = -1;  // inside a secret member's object or array from this depth on
  int depth = 0;
  bool secret_next = false;
  while (at < text.size()) {
    char c = text[at++];
    if (c == '{' || c == '[') {
      if (secret_next && secret_depth < 0) secret_depth = depth;
      secret_next = false;
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
      if (depth <= secret_depth) secret_depth = -1;
    } else if (c == '"') {
      std::string_view value = json_string(text, at);
      std::size_t next = text.find_first_not_of(" \t\r\n", at);
      bool is_name = next != std::string_view::npos && text[next] == ':';
      if (is_name) {
        secret_next = is_secret_member_name(value);
        at = next + 1;
        continue;
      }
      if (secret_next || secret_depth >= 0) secrets.add(py::str(std::string(value)));
      secret_next = false;
    } else if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != ':') {
      secret_next = false;  // a number, true, false or null
    }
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
    // A server's reply may carry a token or a wallet; an object-store reply is the caller's data.
    if (object_store) continue;
    step([&] {
      py::object content = getattr_or_none(reply, "_content");
      std::string text;
      if (PyBytes_Check(content.ptr()) && text_of(content, text)) add_reply_members(secrets, text);
    });
  }
}

// A text with the exact secrets masked character for character, so that the offsets into it stay
// right (a Unicode error's start and end).
py::object masked_in_place(py::handle text, const Secrets& secrets) {
  if (PyBytes_Check(text.ptr())) {
    std::string value;
    text_of(text, value);
    std::string clean = value;
    for (const std::string& form : secrets.forms) replace_all(clean, form, std::string(form.size(), '*'));
    return clean == value ? py::reinterpret_borrow<py::object>(text) : py::object(py::bytes(clean));
  }
  if (!PyUnicode_Check(text.ptr())) return py::reinterpret_borrow<py::object>(text);
  using Characters = std::vector<Py_UCS4>;
  auto characters = [](py::handle unicode) {
    Py_UCS4* raw = PyUnicode_AsUCS4Copy(unicode.ptr());
    if (raw == nullptr) throw py::error_already_set();
    Characters out(raw, raw + PyUnicode_GET_LENGTH(unicode.ptr()));
    PyMem_Free(raw);
    return out;
  };
  const Characters value = characters(text);
  Characters clean = value;
  for (const std::string& form : secrets.forms) {
    const Characters needle =
        characters(steal(PyUnicode_DecodeUTF8(form.data(), static_cast<Py_ssize_t>(form.size()), "replace")));
    if (needle.empty()) continue;
    for (auto at = clean.begin();
         (at = std::search(at, clean.end(), needle.begin(), needle.end())) != clean.end();) {
      at = std::fill_n(at, needle.size(), static_cast<Py_UCS4>('*'));
    }
  }
  if (clean == value) return py::reinterpret_borrow<py::object>(text);
  return steal(
      PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, clean.data(), static_cast<Py_ssize_t>(clean.size())));
}

// Sets `exc.<name>` to `clean` when it changed.
void replace_attribute(py::handle exc, const char* name, py::handle original, py::handle clean) {
  if (!clean.is(original)) exc.attr(name) = clean;
}

// Cleans one exception in place, each part on its own: a part that cannot be cleaned (a class
// that refuses a new `args`) does not keep the others as they are.
void clean_exception(const Secrets& secrets, py::handle exc, std::vector<py::object>& more) {
  Walk walk(Walk::Mode::Clean, &secrets, nullptr, &more);
  PyObject* p = exc.ptr();
  // Slots outside args and __dict__ that built-in errors show their input through. A Unicode
  // error's input keeps its length, so that its positions stay right.
  std::optional<py::object> unicode_input, clean_input;
  if (PyObject_TypeCheck(p, reinterpret_cast<PyTypeObject*>(PyExc_UnicodeError))) {
    step([&] {
      py::object object = exc.attr("object");
      py::object clean = masked_in_place(object, secrets);
      replace_attribute(exc, "object", object, clean);
      unicode_input = object;
      clean_input = clean;
    });
  }
  std::vector<const char*> slots;
  if (PyObject_TypeCheck(p, reinterpret_cast<PyTypeObject*>(PyExc_OSError)))
    slots = {"strerror", "filename", "filename2"};
  if (PyObject_TypeCheck(p, reinterpret_cast<PyTypeObject*>(PyExc_SyntaxError)))
    slots = {"msg", "filename", "text"};
  if (PyObject_TypeCheck(p, reinterpret_cast<PyTypeObject*>(PyExc_ImportError)))
    slots = {"msg", "name", "path"};
  if (PyObject_TypeCheck(p, reinterpret_cast<PyTypeObject*>(PyExc_StopIteration))) slots = {"value"};
  slots.push_back("doc");  // a JSON decoding error's input, wherever its class keeps it
  for (const char* name : slots) {
    step([&] {
      py::object value = getattr_opt(exc, py::str(name));
      if (value) replace_attribute(exc, name, value, walk(value));
    });
  }
  step([&] {
    py::object args = exc.attr("args");
    py::object clean_args;
    if (unicode_input && PyTuple_Check(args.ptr())) {
      // The input stands in the arguments too: the same masked copy there.
      py::list items;
      for (py::handle item : args) items.append(item.is(*unicode_input) ? *clean_input : walk(item));
      clean_args = py::tuple(items);
      if (clean_args.equal(args)) clean_args = args;
    } else {
      clean_args = walk(args);
    }
    replace_attribute(exc, "args", args, clean_args);
  });
  step([&] {
    PyObject* dict = PyObject_GenericGetDict(p, nullptr);
    if (dict == nullptr) throw py::error_already_set();
    py::dict attributes = py::reinterpret_steal<py::dict>(dict);
    std::vector<std::pair<py::object, py::object>> items;
    for (auto entry : attributes) {
      items.emplace_back(py::reinterpret_borrow<py::object>(entry.first),
                         py::reinterpret_borrow<py::object>(entry.second));
    }
    for (auto& [name, value] : items) {
      step([&] {
        py::object clean = walk(value);
        if (!clean.is(value)) attributes[name] = clean;
      });
    }
  });
  step([&] { clear_library_frames(exc); });
}

// ---------------------------------------------------------------------------------------------
// The HTTP library's log records
// ---------------------------------------------------------------------------------------------

// The calls running now in this thread whose secrets the HTTP library's records must not show.
std::vector<MaskedInLogs*>& active_calls() {
  thread_local std::vector<MaskedInLogs*> calls;
  return calls;
}

// `text` with the secret query members and the exact secrets of the running calls masked.
std::string masked_record_text(std::string text) {
  for (MaskedInLogs* call : active_calls()) text = call->secrets().mask(std::move(text));
  return mask_query(text);
}

py::object masked_record_item(py::handle item) {
  std::string text;
  if (!PyUnicode_Check(item.ptr()) || !text_of(item, text)) return py::reinterpret_borrow<py::object>(item);
  std::string clean = masked_record_text(text);
  return clean == text ? py::reinterpret_borrow<py::object>(item) : py::object(py::str(clean));
}

py::object log_mask_filter(const Args& a) {
  py::handle record = a.get("record");
  // Whatever happens here, the record is let through: a filter that raises would fail the request.
  step([&] {
    py::object args = record.attr("args");
    bool opaque = !PyTuple_Check(args.ptr());  // a mapping of arguments
    if (!opaque) {
      py::list items;
      for (py::handle item : args) {
        PyObject* p = item.ptr();
        opaque = opaque || !(PyUnicode_Check(p) || PyLong_Check(p) || PyFloat_Check(p) || item.is_none());
        items.append(masked_record_item(item));
      }
      record.attr("args") = py::tuple(items);
    }
    record.attr("msg") = masked_record_item(record.attr("msg"));
    // An argument that is no text or number (an exception, a URL object) may still show a secret
    // once formatted: then the record carries the masked message alone.
    if (!opaque) return;
    std::string message = py::str(record.attr("getMessage")()).cast<std::string>();
    std::string clean = masked_record_text(message);
    if (clean != message) {
      record.attr("msg") = py::str(clean);
      record.attr("args") = py::tuple();
    }
  });
  return py::bool_(true);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Log lines
// ---------------------------------------------------------------------------------------------

bool is_secret_member_name(std::string_view name) {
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

std::string mask_query(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  bool member_start = true;  // the text may begin with a member
  while (i <= text.size()) {
    if (member_start) {
      member_start = false;
      std::size_t name_end = i;
      while (name_end < text.size() && text[name_end] != '=' && !ends_value(text[name_end]) &&
             text[name_end] != '?') {
        ++name_end;
      }
      if (name_end < text.size() && text[name_end] == '=' && name_end > i &&
          is_secret_member_name(text.substr(i, name_end - i))) {
        std::size_t value_end = name_end + 1;
        while (value_end < text.size() && !ends_value(text[value_end])) ++value_end;
        out.append(text.substr(i, name_end + 1 - i));
        out.append(kMask);
        i = value_end;
        continue;
      }
    }
    if (i == text.size()) break;
    char c = text[i++];
    out.push_back(c);
    member_start = c == '?' || c == '&';
  }
  return out;
}

py::object mask_query_text(py::handle text) {
  std::string value;
  if ((!PyUnicode_Check(text.ptr()) && !PyBytes_Check(text.ptr())) || !text_of(text, value)) {
    return py::reinterpret_borrow<py::object>(text);
  }
  std::string clean = mask_query(value);
  if (clean == value) return py::reinterpret_borrow<py::object>(text);
  return same_kind(text, clean);
}

py::object shown_url(py::handle url, bool with_query) {
  if (!PyUnicode_Check(url.ptr())) return py::reinterpret_borrow<py::object>(url);
  Py_ssize_t length = 0;
  const char* data = PyUnicode_AsUTF8AndSize(url.ptr(), &length);
  if (data == nullptr) {
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(url);
  }
  // Every request line shows its URL: a copy is made only when something must go.
  std::string_view text(data, static_cast<std::size_t>(length));
  std::size_t query = text.find('?');
  std::string_view kept = with_query ? text : text.substr(0, query);
  std::size_t at = 0, size = 0;
  bool password = password_span(kept.substr(0, query), at, size);
  std::string shown(kept);
  if (password) shown.replace(at, size, kMask);
  if (with_query && query != std::string_view::npos) {
    std::size_t start = password ? query - size + kMask.size() : query;
    shown = shown.substr(0, start) + mask_query(std::string_view(shown).substr(start));
  }
  if (!password && shown.size() == text.size() && std::string_view(shown) == text) {
    return py::reinterpret_borrow<py::object>(url);
  }
  return py::str(shown);
}

py::object masked_for_log(py::handle value) { return Walk(Walk::Mode::Log)(value); }

void check_body(py::handle value) {
  if (!missing(value)) Walk(Walk::Mode::Check)(value);
}

py::object masked_params_for_log(py::handle params) {
  if (PyUnicode_Check(params.ptr()) || PyBytes_Check(params.ptr())) return mask_query_text(params);
  if (PyList_Check(params.ptr()) || PyTuple_Check(params.ptr())) {
    py::list shown;
    bool changed = false;
    for (py::handle item : params) {
      bool pair = (PyTuple_Check(item.ptr()) || PyList_Check(item.ptr())) && py::len(item) == 2;
      if (pair && is_secret_name(item[py::int_(0)])) {
        py::object masked = py::make_tuple(item[py::int_(0)], py::str(std::string(kMask)));
        shown.append(PyList_Check(item.ptr()) ? py::object(py::list(masked)) : masked);
        changed = true;
      } else {
        py::object clean = masked_for_log(item);
        changed = changed || !clean.is(item);
        shown.append(clean);
      }
    }
    if (!changed) return py::reinterpret_borrow<py::object>(params);
    return PyTuple_Check(params.ptr()) ? py::object(py::tuple(shown)) : py::object(std::move(shown));
  }
  return masked_for_log(params);
}

// ---------------------------------------------------------------------------------------------
// Secrets
// ---------------------------------------------------------------------------------------------

void Secrets::add_form(std::string form) {
  if (form.size() >= kShortestSecret && std::find(forms.begin(), forms.end(), form) == forms.end()) {
    forms.push_back(std::move(form));
  }
}

void Secrets::add(py::handle value) {
  std::string text;
  if (missing(value) || !text_of(value, text) || text.size() < kShortestSecret) return;
  add_form(text);
  add_form(percent_encoded(text));
  add_form(percent_decoded(text));
  add_form(percent_decoded(text, true));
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
        PyBytes_Check(value.ptr()) ? py::object(py::str(text)) : py::reinterpret_borrow<py::object>(value);
    py::object dumps = import("json").attr("dumps");
    for (bool ascii : {true, false}) {
      std::string quoted = py::str(dumps(as_text, py::arg("ensure_ascii") = ascii)).cast<std::string>();
      std::string inner = quoted.substr(1, quoted.size() - 2);
      add_form(inner);
      replace_all(inner, "/", "\\/");  // as some servers write a solidus
      add_form(inner);
    }
  });
  // Longest first: a secret that holds another is masked whole.
  std::sort(forms.begin(), forms.end(),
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

std::string Secrets::mask(std::string text) const {
  for (const std::string& form : forms) replace_all(text, form, kMask);
  return text;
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

void raise_without_secrets(const py::error_already_set& caught, const CallParts& call) {
  py::object type = caught.type(), value = caught.value(), trace = caught.trace();
  // The cleaning does what it can: a failure on the way never takes the place of the error.
  Secrets secrets;
  gather_secrets(call, secrets);
  step([&] {
    if (trace && PyException_SetTraceback(value.ptr(), trace.ptr()) != 0) throw py::error_already_set();
    // Exceptions the application made for library code to raise are the application's.
    std::vector<py::object> application_made;
    if (!missing(call.application_errors)) {
      for (py::handle made : call.application_errors) {
        application_made.push_back(py::reinterpret_borrow<py::object>(made));
      }
    }
    for_each_call_exception(
        value, [&](py::handle exc, std::vector<py::object>& more) { clean_exception(secrets, exc, more); },
        application_made);
  });
  PyErr_Restore(type.inc_ref().ptr(), value.inc_ref().ptr(), trace ? trace.inc_ref().ptr() : nullptr);
  throw py::error_already_set();
}

py::object reply_json(py::handle response) {
  try {
    return response.attr("json")();
  } catch (py::error_already_set& e) {
    CallParts call;
    call.response = response;
    raise_without_secrets(e, call);
  }
}

py::object make_kept_reply_json() {
  // Called as kept(body, content, **kwargs): without keywords it gives the kept body, with any it
  // decodes the reply's bytes afresh with the HTTP library's decoder. It holds the bytes, not the
  // reply: no reference cycle keeps a large body alive until the collector runs.
  return make_function(FunctionSpec{
      "json",
      "Response.json",
      "requests.models",
      "The reply's body decoded as JSON, decoded once.",
      {arg("body"), arg("content"), starstar("kwargs")},
      [](const Args& a) -> py::object {
        py::dict kwargs = a.dict("kwargs");
        if (kwargs.empty()) return py::reinterpret_borrow<py::object>(a.get("body"));
        return lookup("requests.models", "complexjson").attr("loads")(a.get("content"), **kwargs);
      }});
}

void raise_server_error(py::handle error_class, py::handle status_code, const std::string& message,
                        const std::string& operation, py::handle log, int level) {
  py::str text(message);
  zelto::py::log(log, level, "%s", py::make_tuple(text));
  py::object error = py::reinterpret_borrow<py::object>(error_class)(
      text, py::arg("status_code") = status_code, py::arg("operation") = py::str(operation));
  raise_instance(error);
}

MaskedInLogs::MaskedInLogs(const CallParts& call) : call_(call) {
  // A transfer's attempts run inside the transfer: the same URL is masked once.
  std::vector<MaskedInLogs*>& calls = active_calls();
  bool again = std::any_of(calls.begin(), calls.end(), [&](MaskedInLogs* running) {
    return running->call_.url.is(call.url) && running->call_.object_store == call.object_store;
  });
  if (!again) calls.push_back(this);
}

MaskedInLogs::~MaskedInLogs() {
  std::vector<MaskedInLogs*>& calls = active_calls();
  auto at = std::find(calls.begin(), calls.end(), this);
  if (at != calls.end()) calls.erase(at);
}

const Secrets& MaskedInLogs::secrets() {
  if (!secrets_) {
    secrets_.emplace();
    gather_secrets(call_, *secrets_);
  }
  return *secrets_;
}

void mask_http_library_logs(py::module_ m) {
  py::object logging = import("logging");
  py::object filter_class = ClassBuilder(m, "_HttpLogMask", py::make_tuple(logging.attr("Filter")),
                                         "Masks the secrets of a running call in the HTTP library's records.")
                                .method("filter", {arg("self"), arg("record")}, log_mask_filter)
                                .finish();
  py::object mask = filter_class();
  for (const char* name : kHttpLoggers) logging.attr("getLogger")(name).attr("addFilter")(mask);
}

}  // namespace zelto::py
