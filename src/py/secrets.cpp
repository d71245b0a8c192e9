// Keeping our secrets out of what leaves the library: the masked copies of bodies that the log
// shows, the query mask of log lines, and the errors of a failed call raised again without the
// API key, credentials, signatures, tokens and pre-signed URL queries of its request.
#include <algorithm>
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
// The packages that a failed server or object-store call runs through. Their frames hold the
// request's URL, headers, body and credential, and the reply, as locals; frames of other code
// (an application's hook or generator) are the application's and keep theirs.
constexpr std::string_view kLibraryPackages[] = {"requests", "urllib3",  "urllib",  "http",
                                                 "socket",   "ssl",      "json",    "simplejson",
                                                 "retrying", "idna",     "charset_normalizer",
                                                 "chardet",  "zelto"};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Characters that end a query value in running text (a log line, an error message, a repr).
bool ends_value(char c) {
  switch (c) {
    case '&': case ' ': case '\t': case '\r': case '\n': case '"': case '\'': case '#': case '<': case '>':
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

std::string percent_decoded(std::string_view value) {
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
    out.push_back(value[i]);
  }
  return out;
}

// The UTF-8 of a text, or of a bytes object taken byte for byte (Latin-1), so that a mask made on
// it can be turned back into the same kind of object.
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

void replace_all(std::string& text, std::string_view needle, std::string_view by) {
  std::size_t at = 0;
  while ((at = text.find(needle, at)) != std::string::npos) {
    text.replace(at, needle.size(), by);
    at += by.size();
  }
}

bool is_secret_name(py::handle name) {
  if (!PyUnicode_Check(name.ptr())) return false;
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
  if (text == nullptr) {
    PyErr_Clear();
    return false;
  }
  return is_secret_member_name(std::string_view(text, static_cast<std::size_t>(size)));
}

// Headers whose whole value is a credential, whatever their name says.
bool is_credential_header(std::string_view name) {
  std::string lowered(name.size(), '\0');
  std::transform(name.begin(), name.end(), lowered.begin(), lower);
  return lowered == "authorization" || lowered == "proxy-authorization" || lowered == "cookie" ||
         lowered == "set-cookie" || is_secret_member_name(lowered);
}

// Where the password of a URL's user information lies ("scheme://user:password@host/..."):
// its offset and length, or false when the URL has none.
bool password_span(std::string_view url, std::size_t& at, std::size_t& size) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::size_t start = scheme + 3;
  std::size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  std::size_t user_end = authority.rfind('@');
  if (user_end == std::string_view::npos) return false;
  std::size_t colon = authority.substr(0, user_end).find(':');
  if (colon == std::string_view::npos) return false;
  at = start + colon + 1;
  size = user_end - colon - 1;
  return true;
}

// One walk over the values a body, a reply or an exception holds (mappings, lists, tuples, texts,
// bytes): a copy with secrets masked, the very object where nothing had to change. Values shared
// by several containers are walked once and the steps are counted, so the work is bounded by the
// objects there are, never by the ways to reach them.
class Walk {
 public:
  struct Options {
    // Log lines: a body that holds itself fails as the JSON encoder fails on it, and one nested
    // too deep with RecursionError. Otherwise such values are shown as the mask.
    bool strict = false;
    // Errors: texts lose the secret values and secret query members; exceptions found are handed
    // to `found`, and the HTTP library's request and reply objects become cleaned copies.
    const Secrets* secrets = nullptr;
    std::vector<py::object>* found = nullptr;
    // Collecting: the texts under secret members are added here.
    Secrets* collect = nullptr;
  };

  explicit Walk(Options options) : options_(options) {}

  py::object operator()(py::handle value) { return visit(value, false); }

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
    if (secret && options_.collect != nullptr) options_.collect->add(item);
    if (options_.secrets == nullptr) return py::reinterpret_borrow<py::object>(item);
    std::string value;
    if (!text_of(item, value)) return mask();  // cannot be read: not shown
    std::string clean = options_.secrets->mask(value);
    if (clean == value) return py::reinterpret_borrow<py::object>(item);
    if (PyBytes_Check(item.ptr())) return py::bytes(clean);
    return py::str(clean);
  }

  py::object visit(py::handle item, bool secret) {
    if (++steps_ > kMaxSteps) return mask();
    PyObject* p = item.ptr();
    if (PyUnicode_Check(p) || PyBytes_Check(p)) return text(item, secret);
    bool is_dict = PyDict_Check(p), is_list = PyList_Check(p), is_tuple = PyTuple_Check(p);
    if (!is_dict && !is_list && !is_tuple) return other(item);
    // A value reached again is not walked again; one under a secret member is, when collecting.
    bool collecting = secret && options_.collect != nullptr;
    auto done = done_.find(p);
    if (done != done_.end() && !collecting) return done->second;
    if (std::find(path_.begin(), path_.end(), p) != path_.end()) {
      if (options_.strict) raise(PyExc_ValueError, "Circular reference detected");
      return mask();
    }
    if (path_.size() >= kMaxNesting) {
      if (options_.strict) raise(PyExc_RecursionError, "maximum recursion depth exceeded while masking a body for the log");
      return mask();
    }
    if (options_.strict && Py_EnterRecursiveCall(" while masking a body for the log") != 0) throw py::error_already_set();
    path_.push_back(p);
    struct Leave {
      Walk& walk;
      ~Leave() {
        walk.path_.pop_back();
        if (walk.options_.strict) Py_LeaveRecursiveCall();
      }
    } leave{*this};
    py::object result = is_dict ? mapping(item, secret) : sequence(item, secret, is_tuple);
    if (!collecting) {
      held_.push_back(py::reinterpret_borrow<py::object>(item));  // its address stays its own
      done_.emplace(p, result);
    }
    return result;
  }

  py::object mapping(py::handle item, bool secret) {
    py::dict copy;
    bool changed = false;
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t position = 0;
    py::dict source = py::reinterpret_borrow<py::dict>(item);
    while (PyDict_Next(source.ptr(), &position, &key, &value)) {
      py::handle name(key), member(value);
      bool secret_member = secret || is_secret_name(name);
      py::object clean_name = options_.secrets != nullptr ? visit(name, false) : py::reinterpret_borrow<py::object>(name);
      // A secret member's value is shown as the mask, whatever it is; it is walked only to
      // collect the texts it holds.
      py::object clean;
      if (secret_member) {
        if (options_.collect != nullptr) visit(member, true);
        clean = mask();
      } else {
        clean = visit(member, false);
      }
      changed = changed || !clean_name.is(name) || !clean.is(member);
      copy[clean_name] = clean;
    }
    if (!changed) return py::reinterpret_borrow<py::object>(item);
    return std::move(copy);
  }

  py::object sequence(py::handle item, bool secret, bool is_tuple) {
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
    if (options_.secrets == nullptr) return py::reinterpret_borrow<py::object>(item);
    if (PyExceptionInstance_Check(p)) {
      if (options_.found != nullptr) options_.found->push_back(py::reinterpret_borrow<py::object>(item));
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

  Options options_;
  py::object models_;
  std::vector<PyObject*> path_;  // the containers being walked, outermost first
  std::unordered_map<PyObject*, py::object> done_;
  std::vector<py::object> held_;
  std::size_t steps_ = 0;
};

// Whether `frame` runs code of one of the libraries a failed call goes through.
bool is_library_frame(py::handle frame) {
  PyObject* globals = PyFrame_GetGlobals(reinterpret_cast<PyFrameObject*>(frame.ptr()));
  if (globals == nullptr) return false;
  py::object held = py::reinterpret_steal<py::object>(globals);
  PyObject* name = PyDict_Check(globals) ? PyDict_GetItemString(globals, "__name__") : nullptr;  // borrowed
  std::string module;
  if (name == nullptr || !text_of(name, module)) return false;
  std::string_view package = std::string_view(module).substr(0, module.find('.'));
  return std::find(std::begin(kLibraryPackages), std::end(kLibraryPackages), package) != std::end(kLibraryPackages);
}

// The locals of the library frames on `traceback` go; the places stay.
void clear_library_frames(py::handle traceback) {
  for (py::object tb = py::reinterpret_borrow<py::object>(traceback); !tb.is_none(); tb = tb.attr("tb_next")) {
    py::object frame = tb.attr("tb_frame");
    if (!is_library_frame(frame)) continue;
    try {
      frame.attr("clear")();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_RuntimeError)) throw;  // a frame still running keeps its locals
    }
  }
}

// Cleans one exception in place: its message, arguments and attributes lose the secrets, and its
// library frames their locals.
void clean_exception(const Secrets& secrets, py::handle exc, std::vector<py::object>& more) {
  Walk walk(Walk::Options{false, &secrets, &more, nullptr});
  // A Unicode error shows its input through `object`: masked in place, with its length kept so
  // that the positions stay right.
  if (PyObject_TypeCheck(exc.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_UnicodeError))) {
    py::object object = getattr_or_none(exc, "object");
    std::string text;
    if (text_of(object, text)) {
      std::string clean = text;
      for (const std::string& form : secrets.forms) replace_all(clean, form, std::string(form.size(), '*'));
      if (clean != text) {
        exc.attr("object") = PyUnicode_Check(object.ptr()) ? py::object(py::str(clean)) : py::object(py::bytes(clean));
      }
    }
  }
  py::object args = exc.attr("args");
  py::object clean_args = walk(args);
  if (!clean_args.is(args)) exc.attr("args") = clean_args;
  PyObject* dict = PyObject_GenericGetDict(exc.ptr(), nullptr);
  if (dict == nullptr) {
    PyErr_Clear();
  } else {
    py::dict attributes = py::reinterpret_steal<py::dict>(dict);
    std::vector<std::pair<py::object, py::object>> changes;
    for (auto entry : attributes) {
      py::object clean = walk(entry.second);
      if (!clean.is(entry.second)) changes.emplace_back(py::reinterpret_borrow<py::object>(entry.first), clean);
    }
    for (auto& [name, clean] : changes) attributes[name] = clean;
  }
  PyObject* traceback = PyException_GetTraceback(exc.ptr());
  if (traceback != nullptr) clear_library_frames(py::reinterpret_steal<py::object>(traceback));
}

}  // namespace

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
      while (name_end < text.size() && text[name_end] != '=' && !ends_value(text[name_end]) && text[name_end] != '?') {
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
  if (!PyUnicode_Check(text.ptr()) || !text_of(text, value)) return py::reinterpret_borrow<py::object>(text);
  std::string clean = mask_query(value);
  if (clean == value) return py::reinterpret_borrow<py::object>(text);
  return py::str(clean);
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
  std::string_view kept = with_query ? text : text.substr(0, text.find('?'));
  std::size_t at = 0, size = 0;
  bool password = password_span(kept, at, size);
  if (!password && kept.size() == text.size()) return py::reinterpret_borrow<py::object>(url);
  std::string shown(kept);
  if (password) shown.replace(at, size, kMask);
  return py::str(shown);
}

py::object masked_for_log(py::handle value) { return Walk(Walk::Options{true, nullptr, nullptr, nullptr})(value); }

void Secrets::add(py::handle value) {
  std::string text;
  if (!text_of(value, text) || text.size() < kShortestSecret) return;
  for (const std::string& form : {text, percent_encoded(text), percent_decoded(text)}) {
    if (form.size() >= kShortestSecret && std::find(forms.begin(), forms.end(), form) == forms.end()) {
      forms.push_back(form);
    }
  }
  // Longest first: a secret that holds another is masked whole.
  std::sort(forms.begin(), forms.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

void Secrets::add_text_of(py::handle value) {
  if (value.is_none()) return;
  if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr())) {
    add(value);
    return;
  }
  add(py::str(value));
}

void Secrets::add_url(py::handle url) {
  std::string text;
  if (!text_of(url, text)) return;
  std::size_t at = 0, size = 0;
  if (password_span(text, at, size)) add(py::str(text.substr(at, size)));
  std::size_t query = text.find('?');
  if (query == std::string::npos) return;
  std::size_t end = text.find('#', query);
  std::string_view rest = std::string_view(text).substr(query + 1, end == std::string::npos ? std::string::npos : end - query - 1);
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view member = rest.substr(0, amp);
    std::size_t eq = member.find('=');
    if (eq != std::string_view::npos && is_secret_member_name(percent_decoded(member.substr(0, eq)))) {
      add(py::str(std::string(member.substr(eq + 1))));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
}

void Secrets::add_headers(py::handle headers) {
  if (headers.is_none()) return;
  for (py::handle name : headers.attr("keys")()) {
    std::string text;
    if (text_of(name, text) && !is_credential_header(text)) continue;
    py::object value = headers[name];
    add_text_of(value);
    // HTTP Basic: the Base64 text, and the user and password parts it stands for.
    std::string credential;
    if (!text_of(value, credential) || credential.compare(0, 6, "Basic ") != 0) continue;
    py::str encoded(credential.substr(6));
    add(encoded);
    try {
      py::list parts = import("base64").attr("b64decode")(encoded).attr("split")(py::bytes(":"), 1);
      if (parts.size() == 2) add_basic(parts[0], parts[1]);
    } catch (py::error_already_set&) {  // not Base64: the text alone was a secret
    }
  }
}

void Secrets::add_basic(py::handle user, py::handle password) {
  add(user);
  add(password);
  if (!PyBytes_Check(user.ptr()) || !PyBytes_Check(password.ptr())) return;
  for (py::handle piece : user.attr("split")(py::bytes(","))) add(piece);
  add(import("base64").attr("b64encode")(py::reinterpret_borrow<py::bytes>(user) + py::bytes(":") +
                                         py::reinterpret_borrow<py::bytes>(password)));
}

void Secrets::add_members(py::handle body) { Walk(Walk::Options{false, nullptr, nullptr, this})(body); }

void Secrets::add_request(py::handle request) {
  if (request.is_none()) return;
  add_url(getattr_or_none(request, "url"));
  add_headers(getattr_or_none(request, "headers"));
  py::object body = getattr_or_none(request, "body");
  if (PyBytes_Check(body.ptr()) || PyUnicode_Check(body.ptr())) {
    try {
      add_members(import("json").attr("loads")(body));
    } catch (py::error_already_set&) {  // not JSON: a form or raw bytes, which we never send
    }
  }
}

std::string Secrets::mask(std::string text) const {
  for (const std::string& form : forms) replace_all(text, form, kMask);
  return mask_query(text);
}

py::object Secrets::mask_text(py::handle text) const {
  std::string value;
  if (!PyUnicode_Check(text.ptr()) || !text_of(text, value)) return py::reinterpret_borrow<py::object>(text);
  std::string clean = mask(value);
  if (clean == value) return py::reinterpret_borrow<py::object>(text);
  return py::str(clean);
}

void raise_without_secrets(const py::error_already_set& caught, const std::function<void(Secrets&)>& gather) {
  py::object type = caught.type(), value = caught.value(), trace = caught.trace();
  // The cleaning does what it can: a failure on the way never takes the place of the error, and
  // the secrets gathered before a failure are still masked.
  Secrets secrets;
  try {
    gather(secrets);
  } catch (...) {
  }
  try {
    if (trace && PyException_SetTraceback(value.ptr(), trace.ptr()) != 0) throw py::error_already_set();
    for_each_call_exception(value, [&](py::handle exc, std::vector<py::object>& more) {
      clean_exception(secrets, exc, more);
    });
  } catch (...) {
  }
  PyErr_Clear();
  PyErr_Restore(type.inc_ref().ptr(), value.inc_ref().ptr(), trace ? trace.inc_ref().ptr() : nullptr);
  throw py::error_already_set();
}

py::object reply_json(py::handle response) {
  try {
    return response.attr("json")();
  } catch (py::error_already_set& e) {
    raise_without_secrets(e, [&](Secrets& secrets) { secrets.add_request(getattr_or_none(response, "request")); });
  }
}

void raise_server_error(py::handle response, const std::string& message, const std::string& operation,
                        py::handle log, int level) {
  import("zelto.providers.server.client")
      .attr("_raise_server_error")(py::str(message), getattr_or_none(response, "status_code"), py::str(operation),
                                   log, level);
  raise(PyExc_SystemError, "_raise_server_error returned without raising");
}

}  // namespace zelto::py
