// Keeping our secrets out of what leaves the library on the network paths: the query mask of log
// lines and errors, and errors raised again without the credentials, signatures and pre-signed
// URL queries of the request that failed.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "py/support.hpp"

namespace zelto::py {

namespace {

constexpr std::string_view kMask = "********";
// A query member or header whose name holds one of these words, in any letter case, carries a
// secret: the login's `verification`, a pre-signed URL's X-Amz-Signature, X-Amz-Credential and
// X-Amz-Security-Token, an API key.
constexpr std::string_view kSecretWords[] = {"signature", "credential", "token",        "key",
                                             "password",  "passphrase", "verification", "secret"};
// Shorter values are not looked for in texts: they would match by chance and shred the message.
constexpr std::size_t kShortestSecret = 4;
// Nesting of containers inside an exception's arguments and attributes that is walked.
constexpr int kMaxDepth = 8;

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

class Scrubber {
 public:
  explicit Scrubber(const Secrets& secrets) : secrets_(secrets) {}

  // Every exception of the graph reachable from `root` (chain, arguments, attributes), in place.
  void run(py::handle root) {
    for_each_exception(root, [this](py::handle exc, std::vector<py::object>& more) {
      more_ = &more;
      exception(exc);
    });
  }

 private:
  std::string masked_text(std::string text) const {
    for (const std::string& form : secrets_.forms) replace_all(text, form, kMask);
    return mask_query(text);
  }

  // A copy of `value` without secrets; the very object when nothing had to change.
  py::object value(py::handle item, int depth) {
    PyObject* p = item.ptr();
    if (PyUnicode_Check(p)) {
      std::string text;
      if (!text_of(item, text)) return py::str(std::string(kMask));  // cannot be read: not shown
      std::string clean = masked_text(text);
      if (clean == text) return py::reinterpret_borrow<py::object>(item);
      return py::str(clean);
    }
    if (PyBytes_Check(p)) {
      std::string data;
      text_of(item, data);
      std::string clean = masked_text(data);
      if (clean == data) return py::reinterpret_borrow<py::object>(item);
      return py::bytes(clean);
    }
    if (PyExceptionInstance_Check(p)) {
      more_->push_back(py::reinterpret_borrow<py::object>(item));
      return py::reinterpret_borrow<py::object>(item);
    }
    if (depth >= kMaxDepth) return py::reinterpret_borrow<py::object>(item);
    if (PyTuple_CheckExact(p) || PyList_CheckExact(p)) {
      py::list items;
      bool changed = false;
      for (py::handle element : item) {
        py::object clean = value(element, depth + 1);
        changed = changed || !clean.is(element);
        items.append(clean);
      }
      if (!changed) return py::reinterpret_borrow<py::object>(item);
      if (PyTuple_CheckExact(p)) return py::tuple(items);
      return items;
    }
    if (PyDict_Check(p)) {
      py::dict copy;
      bool changed = false;
      for (auto entry : py::reinterpret_borrow<py::dict>(item)) {
        py::object key = value(entry.first, depth + 1), clean = value(entry.second, depth + 1);
        changed = changed || !key.is(entry.first) || !clean.is(entry.second);
        copy[key] = clean;
      }
      if (!changed) return py::reinterpret_borrow<py::object>(item);
      return copy;
    }
    py::object models = import("requests.models");
    if (PyObject_IsInstance(p, models.attr("PreparedRequest").ptr()) == 1) return prepared(models, item, depth);
    if (PyObject_IsInstance(p, models.attr("Response").ptr()) == 1) return response(models, item, depth);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(item);
  }

  // A header mapping with the values of secret headers masked, the others cleaned as texts.
  py::object headers(py::handle mapping, int depth) {
    py::object copy = import("requests.structures").attr("CaseInsensitiveDict")();
    if (mapping.is_none()) return copy;
    for (py::handle name : mapping.attr("keys")()) {
      std::string text;
      bool secret = !text_of(name, text) || is_secret_member_name(text);
      if (!secret) {
        std::transform(text.begin(), text.end(), text.begin(), lower);
        secret = text == "authorization" || text == "proxy-authorization" || text == "cookie" || text == "set-cookie";
      }
      copy[name] = secret ? py::object(py::str(std::string(kMask))) : value(mapping[name], depth + 1);
    }
    return copy;
  }

  // A new prepared request with the method, the URL and the headers, all cleaned; no body (it may
  // hold a wallet) and no cookies.
  py::object prepared(py::handle models, py::handle request, int depth) {
    py::object copy = models.attr("PreparedRequest")();
    copy.attr("method") = request.attr("method");
    copy.attr("url") = value(request.attr("url"), depth + 1);
    copy.attr("headers") = headers(request.attr("headers"), depth);
    return copy;
  }

  // A new reply with the status, the reason, the headers, the URL and the body, all cleaned, and
  // no connection, raw stream or cookies.
  py::object response(py::handle models, py::handle reply, int depth) {
    py::object copy = models.attr("Response")();
    for (const char* name : {"status_code", "encoding", "elapsed"}) copy.attr(name) = reply.attr(name);
    copy.attr("reason") = value(reply.attr("reason"), depth + 1);
    copy.attr("url") = value(reply.attr("url"), depth + 1);
    copy.attr("headers") = headers(reply.attr("headers"), depth);
    py::object content = reply.attr("_content");
    copy.attr("_content") = PyBytes_Check(content.ptr()) ? value(content, depth + 1) : py::bytes("");
    copy.attr("_content_consumed") = py::bool_(true);
    py::object request = reply.attr("request");
    copy.attr("request") = request.is_none() ? request : prepared(models, request, depth + 1);
    py::list history;
    for (py::handle earlier : reply.attr("history")) history.append(value(earlier, depth + 1));
    copy.attr("history") = history;
    return copy;
  }

  void exception(py::handle exc) {
    // A Unicode error shows its input through `object`: masked in place, with its length kept so
    // that the positions stay right.
    if (PyObject_TypeCheck(exc.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_UnicodeError))) {
      py::object object = getattr_or_none(exc, "object");
      std::string text;
      if (text_of(object, text)) {
        std::string clean = text;
        for (const std::string& form : secrets_.forms) replace_all(clean, form, std::string(form.size(), '*'));
        if (clean != text) {
          py::object replaced = PyUnicode_Check(object.ptr()) ? py::object(py::str(clean)) : py::object(py::bytes(clean));
          exc.attr("object") = replaced;
        }
      }
    }
    py::object args = exc.attr("args");
    py::object clean_args = value(args, 0);
    if (!clean_args.is(args)) exc.attr("args") = clean_args;
    PyObject* dict = PyObject_GenericGetDict(exc.ptr(), nullptr);
    if (dict == nullptr) {
      PyErr_Clear();
    } else {
      py::dict attributes = py::reinterpret_steal<py::dict>(dict);
      std::vector<std::pair<py::object, py::object>> changes;
      for (auto entry : attributes) {
        py::object clean = value(entry.second, 0);
        if (!clean.is(entry.second)) changes.emplace_back(py::reinterpret_borrow<py::object>(entry.first), clean);
      }
      for (auto& [name, clean] : changes) attributes[name] = clean;
    }
    // The frames the exception went through hold the request's URL, headers and credential as
    // locals: the traceback keeps its places but not those values.
    PyObject* traceback = PyException_GetTraceback(exc.ptr());
    if (traceback != nullptr) {
      py::object tb = py::reinterpret_steal<py::object>(traceback);
      import("traceback").attr("clear_frames")(tb);
    }
  }

  const Secrets& secrets_;
  std::vector<py::object>* more_ = nullptr;  // where the exceptions found inside one go
};

}  // namespace

bool is_secret_member_name(std::string_view name) {
  std::string lowered(name.size(), '\0');
  std::transform(name.begin(), name.end(), lowered.begin(), lower);
  for (std::string_view word : kSecretWords) {
    if (lowered.find(word) != std::string::npos) return true;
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

void Secrets::add_query(py::handle url) {
  std::string text;
  if (!text_of(url, text)) return;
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

py::object mask_query_text(py::handle text) {
  std::string value;
  if (!PyUnicode_Check(text.ptr()) || !text_of(text, value)) return py::reinterpret_borrow<py::object>(text);
  std::string clean = mask_query(value);
  if (clean == value) return py::reinterpret_borrow<py::object>(text);
  return py::str(clean);
}

void raise_without_secrets(const py::error_already_set& caught, const Secrets& secrets) {
  py::object type = caught.type(), value = caught.value(), trace = caught.trace();
  Scrubber(secrets).run(value);
  if (trace) import("traceback").attr("clear_frames")(trace);
  PyErr_Restore(type.inc_ref().ptr(), value.inc_ref().ptr(), trace ? trace.inc_ref().ptr() : nullptr);
  throw py::error_already_set();
}

}  // namespace zelto::py
