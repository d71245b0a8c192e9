// Cleaning the errors of a failed call: which exceptions library code raised (its innermost frame
// runs code of this package, the standard library or a distribution the HTTP stack requires), and
// those, only those, raised again without the call's secrets or without decrypted data. What the
// application made or raised reaches it as it was.
#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "py/masking.hpp"
#include "py/shared.hpp"

namespace zelto::py {

namespace {

// ---------------------------------------------------------------------------------------------
// Library code
// ---------------------------------------------------------------------------------------------

// Packages whose frames are the library's even where the installed metadata cannot be read: the
// HTTP library, what it stands on and what it loads when present, the decoders, the retry loop
// and this package.
constexpr const char* kLibraryFloor[] = {
    "zelto", "requests", "urllib3",    "idna",   "charset_normalizer", "chardet",   "certifi",    "socks",
    "h2",    "hpack",    "hyperframe", "brotli", "brotlicffi",         "zstandard", "simplejson", "retrying"};
// Distributions whose optional requirements count too: the HTTP library loads them when present.
constexpr const char* kHttpStack[] = {"requests", "urllib3"};

// The name of a requirement ("urllib3<3,>=1.21.1; extra == 'socks'") as distributions are compared.
std::string requirement_name(std::string_view requirement) {
  std::string name;
  for (char c : requirement) {
    bool name_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                     c == '_' || c == '-';
    if (!name_char) break;
    if (c == '_' || c == '.') c = '-';
    name.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return name;
}

// The top-level modules of an installed distribution: its top_level.txt, or the first part of each
// file it installed ("six.py" and "_cffi_backend.cpython-311-x86_64-linux-gnu.so" are modules).
void add_top_level(py::handle distribution, py::set& names) {
  py::object listed = distribution.attr("read_text")("top_level.txt");
  if (!listed.is_none()) {
    for (py::handle name : listed.attr("split")()) names.add(name);
    return;
  }
  py::object files = distribution.attr("files");
  if (files.is_none()) return;
  for (py::handle file : files) {
    py::tuple parts = file.attr("parts");
    if (parts.empty()) continue;
    py::object top = parts[0];
    if (parts.size() == 1) {
      std::string name = message_text(top);
      bool module = name.ends_with(".py") || name.ends_with(".so") || name.ends_with(".pyd");
      if (!module) continue;
      top = py::str(name.substr(0, name.find('.')));
    }
    if (truthy(top.attr("isidentifier")()) && !truthy(top.attr("startswith")("__"))) names.add(top);
  }
}

// The distributions this package requires, with what they require in turn, and the optional ones
// of the HTTP stack; their top-level modules go into `names`.
void add_required_distributions(py::set& names) {
  py::object metadata = import("importlib.metadata");
  std::unordered_set<std::string> seen;
  std::vector<std::string> pending = {"zelto", "requests", "urllib3"};
  while (!pending.empty()) {
    std::string name = std::move(pending.back());
    pending.pop_back();
    if (!seen.insert(name).second) continue;
    step([&] {
      py::object distribution = metadata.attr("distribution")(name);
      add_top_level(distribution, names);
      py::object requires_ = distribution.attr("requires");
      if (requires_.is_none()) return;
      const bool optional_too =
          std::find_if(std::begin(kHttpStack), std::end(kHttpStack),
                       [&](const char* stack) { return name == stack; }) != std::end(kHttpStack);
      for (py::handle requirement : requires_) {
        std::string text = message_text(requirement);
        std::size_t marker = text.find(';');
        // Markers are not judged (an unmet one only adds a name); extras only for the HTTP stack.
        if (!optional_too && marker != std::string::npos && text.find("extra", marker) != std::string::npos)
          continue;
        std::string required = requirement_name(text);
        if (!required.empty()) pending.push_back(required);
      }
    });
  }
}

// The top-level names of the modules whose code is the library's, made once per interpreter on
// first use: the floor above, the standard library, and the distributions this package and the
// HTTP stack require. A part that cannot be read leaves the others.
py::handle library_modules() {
  return per_interpreter("zelto.library_modules", [] {
    py::set names;
    for (const char* name : kLibraryFloor) names.add(py::str(name));
    step([&] {
      for (py::handle name : import("sys").attr("stdlib_module_names")) names.add(name);
    });
    step([&] { add_required_distributions(names); });
    return py::object(py::frozenset(names));
  });
}

// Whether `frame` runs code of one of the library's modules: its module's top-level name, matched
// whole (an application's "json_helpers" is not "json").
bool is_library_frame(py::handle frame) {
  PyObject* globals = PyFrame_GetGlobals(reinterpret_cast<PyFrameObject*>(frame.ptr()));
  if (globals == nullptr) return false;
  py::object held = py::reinterpret_steal<py::object>(globals);
  PyObject* name = PyDict_Check(globals) ? PyDict_GetItemString(globals, "__name__") : nullptr;  // borrowed
  if (name == nullptr || !PyUnicode_Check(name)) return false;
  Py_ssize_t dot = PyUnicode_FindChar(name, '.', 0, PyUnicode_GET_LENGTH(name), 1);
  if (dot == -2) throw py::error_already_set();
  py::object top =
      dot < 0 ? py::reinterpret_borrow<py::object>(name) : steal(PyUnicode_Substring(name, 0, dot));
  int found = PySet_Contains(library_modules().ptr(), top.ptr());
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

// Calls `each(frame)` for the frames on the traceback of `exc`, outermost first.
template <class F>
void for_each_frame(py::handle exc, F&& each) {
  PyObject* traceback = PyException_GetTraceback(exc.ptr());
  if (traceback == nullptr) return;
  for (py::object tb = py::reinterpret_steal<py::object>(traceback); !tb.is_none(); tb = tb.attr("tb_next")) {
    each(tb.attr("tb_frame"));
  }
}

// The library frames on the traceback of `exc` lose their locals; the places stay.
void clear_library_frames(py::handle exc) {
  for_each_frame(exc, [](py::handle frame) {
    if (!is_library_frame(frame)) return;
    if (PyObject* done = PyObject_CallMethod(frame.ptr(), "clear", nullptr)) {
      Py_DECREF(done);
    } else if (PyErr_ExceptionMatches(PyExc_RuntimeError)) {
      PyErr_Clear();  // a frame still running keeps its locals
    } else {
      throw py::error_already_set();
    }
  });
}

// Whether library code raised `exc`. `hangs_on_library`: it was reached from the root or from an
// exception the library raised.
bool raised_by_library(py::handle exc, bool hangs_on_library) {
  py::object innermost;
  for_each_frame(exc, [&](py::object frame) { innermost = std::move(frame); });
  if (!innermost) return hangs_on_library;  // no frame of Python code: never raised, or by native code
  return is_library_frame(innermost);
}

// Pushes the exceptions that `exc` chains to (__context__, __cause__) onto `stack`.
void push_links(py::handle exc, std::vector<py::object>& stack) {
  for (PyObject* linked : {PyException_GetContext(exc.ptr()), PyException_GetCause(exc.ptr())}) {
    if (linked != nullptr) stack.push_back(py::reinterpret_steal<py::object>(linked));
  }
}

using Visit = std::function<void(py::handle exc, std::vector<py::object>& more)>;

// Visits once each exception of a failed call that library code raised: `root`, its
// __context__/__cause__ chain, and each exception that `visit` adds to `more` (one it found in
// arguments or attributes). An exception is the library's when the innermost frame of its
// traceback runs library code (is_library_frame), or when it has no traceback (never raised, or
// raised by native code) and is the root or hangs on one of the library's. Everything else is the
// application's and is not visited: raised during the call by its hook, body generator, file
// object or an object's __str__, made before the call, or being handled when the call began (with
// what chains below it). Of `made` (exceptions the application made for library code to raise),
// those reached are handed to `visit_made` instead. Nothing an application exception holds is
// looked at; only its chain is followed, to what the library raised before it. A visit that fails
// is passed over, so that the others are still visited.
void for_each_library_exception(py::handle root, const Visit& visit, const std::vector<py::object>& made = {},
                                const std::function<void(py::handle exc)>& visit_made = nullptr) {
  // What was there before the call: the exception the caller was handling when it called us and
  // all that chains below it. The walk stops there.
  std::unordered_set<PyObject*> before, made_here, seen;
  std::vector<py::object> held, pending;
  if (PyObject* handled = PyErr_GetHandledException())
    pending.push_back(py::reinterpret_steal<py::object>(handled));
  while (!pending.empty()) {
    py::object exc = std::move(pending.back());
    pending.pop_back();
    if (!PyExceptionInstance_Check(exc.ptr()) || !before.insert(exc.ptr()).second) continue;
    held.push_back(exc);
    push_links(exc, pending);
  }
  for (const py::object& exc : made) made_here.insert(exc.ptr());
  // Each exception to look at, with whether it hangs on the root or on one the library raised.
  std::vector<std::pair<py::object, bool>> queue{{py::reinterpret_borrow<py::object>(root), true}};
  while (!queue.empty()) {
    auto [exc, hangs_on_library] = std::move(queue.back());
    queue.pop_back();
    if (!PyExceptionInstance_Check(exc.ptr()) || before.count(exc.ptr()) != 0 ||
        !seen.insert(exc.ptr()).second) {
      continue;
    }
    held.push_back(exc);
    if (made_here.count(exc.ptr()) != 0) {
      if (visit_made) step([&] { visit_made(exc); });
      continue;
    }
    // When it cannot be told whose it is, it is cleaned: a text of the library's is never passed
    // on as it came.
    bool ours = true;
    step([&] { ours = raised_by_library(exc, hangs_on_library); });
    std::vector<py::object> links;
    // One exception that cannot be cleaned does not keep the others as they are. What the visit
    // finds in its arguments and attributes hangs on it.
    if (ours) step([&] { visit(exc, links); });
    // The application's own exception is left exactly as it is, and nothing it holds is looked
    // at; only its chain may lead to what the library raised before it.
    push_links(exc, links);
    for (py::object& linked : links) queue.emplace_back(std::move(linked), ours);
  }
}

// ---------------------------------------------------------------------------------------------
// The secrets of a call
// ---------------------------------------------------------------------------------------------

// Texts from this long on are cleaned once per cleaning (see CleanPolicy::memo).
constexpr Py_ssize_t kLongText = 4096;
// Long texts cleaned, by the object: the original (so that its address stays its own) and its
// cleaned copy.
using TextMemo = std::unordered_map<PyObject*, std::pair<py::object, py::object>>;

// What stands in place of a text that could not be cleaned: the fixed text, of the same kind (a
// str or bytes); with `keep_length`, as many "*" as it had characters, so that positions into it
// stay right.
py::object withheld_like(py::handle item, bool keep_length = false) {
  PyObject* p = item.ptr();
  // An empty text has nothing to withhold.
  if ((PyUnicode_Check(p) && PyUnicode_GET_LENGTH(p) == 0) || (PyBytes_Check(p) && PyBytes_GET_SIZE(p) == 0))
    return py::reinterpret_borrow<py::object>(item);
  if (keep_length && PyUnicode_Check(p)) return py::str("*").attr("__mul__")(PyUnicode_GET_LENGTH(p));
  if (keep_length && PyBytes_Check(p)) return py::bytes("*").attr("__mul__")(PyBytes_GET_SIZE(p));
  if (PyBytes_Check(p)) return py::bytes(std::string(kWithheldText));
  return py::str(std::string(kWithheldText));
}

// What a part of an exception that could not be cleaned becomes: a text the fixed text, a JSON
// decoding error's input empty, anything else None. False when the exception refuses even that.
bool withhold_part(py::handle exc, const char* name, py::handle original) {
  return step([&] {
    py::object replacement;
    if (std::strcmp(name, "doc") == 0 && PyBytes_Check(original.ptr())) {
      replacement = py::bytes("");
    } else if (std::strcmp(name, "doc") == 0 || std::strcmp(name, "object") == 0) {
      replacement = PyBytes_Check(original.ptr()) ? py::object(py::bytes("")) : py::object(py::str(""));
    } else if (std::strcmp(name, "args") == 0) {
      replacement = py::make_tuple(py::str(std::string(kWithheldText)));
    } else if (original && (PyUnicode_Check(original.ptr()) || PyBytes_Check(original.ptr()))) {
      replacement = withheld_like(original);
    } else {
      replacement = py::none();
    }
    exc.attr(name) = replacement;
  });
}

// Errors: texts lose what the call's mask finds; exceptions found are handed on, and the HTTP
// library's request and reply objects become cleaned copies.
struct CleanPolicy {
  static constexpr bool kStrict = false, kCopies = true, kKeys = true;
  const mask::Rules& rules;
  std::vector<py::object>& found;
  Walk<CleanPolicy>* walk = nullptr;
  // When set, the walk makes a log record's copy: an exception found takes the place this gives it,
  // and any other object becomes its text (plain_or_text). Otherwise an exception is handed on
  // through `found` and cleaned where it is, and the HTTP library's objects become cleaned copies.
  std::function<py::object(py::handle)> exception = nullptr;
  // Every text withheld: the call's secrets could not all be held, so no text can be cleaned.
  bool withhold = false;
  // The long texts cleaned so far in this cleaning, by the object: a reply's body or a decoding
  // error's input shows in several exceptions of one chain, and is cleaned once.
  TextMemo* memo = nullptr;
  py::object models{}, urllib3_response{};

  Member member(py::handle) const { return Member::Walked; }

  py::object text(py::handle item, bool) const {
    if (withhold) return withheld_like(item);
    PyObject* p = item.ptr();
    const bool is_str = PyUnicode_Check(p), is_bytes = PyBytes_Check(p);
    if (!is_str && !is_bytes) return Walk<CleanPolicy>::mask_text();  // cannot be read: not shown
    const bool long_text = (is_str ? PyUnicode_GET_LENGTH(p) : PyBytes_GET_SIZE(p)) >= kLongText;
    if (memo != nullptr && long_text) {
      auto done = memo->find(p);
      if (done != memo->end()) return done->second.second;
    }
    std::string storage;
    std::string_view value;
    if (!text_view(item, storage, value)) return Walk<CleanPolicy>::mask_text();
    py::object clean = masked_object(item, rules);
    if (memo != nullptr && long_text)
      memo->emplace(p, std::make_pair(py::reinterpret_borrow<py::object>(item), clean));
    return clean;
  }

  py::object other(py::handle item) {
    PyObject* p = item.ptr();
    if (PyExceptionInstance_Check(p)) {
      if (exception) return exception(item);
      found.push_back(py::reinterpret_borrow<py::object>(item));
      return py::reinterpret_borrow<py::object>(item);
    }
    if (exception) return plain_or_text(item);
    if (!models) {
      models = import("requests.models");
      urllib3_response = lookup("urllib3.response", "HTTPResponse");
    }
    if (is_instance(item, models.attr("PreparedRequest"))) return request_copy(item);
    if (is_instance(item, models.attr("Response"))) return response_copy(item);
    if (is_instance(item, urllib3_response)) return urllib3_response_copy(item);
    return py::reinterpret_borrow<py::object>(item);
  }

  // What a record's copy keeps of a value that is no text, container or exception: None, a bool, an
  // int or a float as it is; any other object as its text, masked. An object may hold what its
  // text does not show (a pool's connections, a request's body and headers), and a handler that
  // keeps or pickles the record reaches all of it. Its text is what the record's traceback already
  // shows of it, and stands where the object stood: the copy's arguments keep their places and its
  // attributes their names. A text that cannot be made is not shown.
  py::object plain_or_text(py::handle item) const {
    PyObject* p = item.ptr();
    if (p == Py_None || PyBool_Check(p) || PyLong_CheckExact(p) || PyFloat_CheckExact(p))
      return py::reinterpret_borrow<py::object>(item);
    py::object text;
    // A subclass of str made by a __str__ may carry attributes of its own: the plain text of it.
    if (!step([&] { text = steal(PyUnicode_FromObject(steal(PyObject_Str(p)).ptr())); }))
      return Walk<CleanPolicy>::mask_text();
    return masked_object(text, rules);
  }

  static bool is_instance(py::handle item, py::handle cls) {
    int r = PyObject_IsInstance(item.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
  }

  // A header mapping with the values of credential headers masked, the others cleaned as texts.
  py::object headers(py::handle mapping) {
    py::object copy = import("requests.structures").attr("CaseInsensitiveDict")();
    if (mapping.is_none()) return copy;
    for (py::handle name : mapping.attr("keys")()) {
      std::string text;
      bool secret = !text_of(name, text) || core::mask::is_credential_header(text);
      copy[name] = secret ? Walk<CleanPolicy>::mask_text() : walk->visit(mapping[name], false);
    }
    return copy;
  }

  // A new prepared request with the method, the URL and the headers, all cleaned; no body (it may
  // hold a wallet) and no cookies.
  py::object request_copy(py::handle request) {
    py::object copy = models.attr("PreparedRequest")();
    copy.attr("method") = request.attr("method");
    copy.attr("url") = walk->visit(request.attr("url"), false);
    copy.attr("headers") = headers(request.attr("headers"));
    return copy;
  }

  // A new reply with the status, the reason, the headers, the URL and the body, all cleaned, and
  // no connection, raw stream or cookies.
  py::object response_copy(py::handle reply) {
    py::object copy = models.attr("Response")();
    for (const char* name : {"status_code", "encoding", "elapsed"}) copy.attr(name) = reply.attr(name);
    copy.attr("reason") = walk->visit(reply.attr("reason"), false);
    copy.attr("url") = walk->visit(reply.attr("url"), false);
    copy.attr("headers") = headers(reply.attr("headers"));
    py::object content = reply.attr("_content");
    copy.attr("_content") = PyBytes_Check(content.ptr()) ? walk->visit(content, false) : py::bytes("");
    copy.attr("_content_consumed") = py::bool_(true);
    py::object request = reply.attr("request");
    copy.attr("request") = request.is_none() ? request : request_copy(request);
    py::list history;
    for (py::handle earlier : reply.attr("history")) history.append(walk->visit(earlier, false));
    copy.attr("history") = history;
    return copy;
  }

  // The HTTP library's raw reply (an error about a broken body holds one): status, reason, headers
  // and the request's URL, cleaned; no body, connection or pool.
  py::object urllib3_response_copy(py::handle reply) {
    return urllib3_response(
        py::arg("body") = py::bytes(""), py::arg("headers") = headers(reply.attr("headers")),
        py::arg("status") = reply.attr("status"),
        py::arg("reason") = walk->visit(reply.attr("reason"), false), py::arg("preload_content") = false,
        py::arg("request_url") = walk->visit(getattr_or_none(reply, "url"), false));
  }
};

// Sets `exc.<name>` to `clean` when it changed.
void replace_attribute(py::handle exc, const char* name, py::handle original, py::handle clean) {
  if (!clean.is(original)) exc.attr(name) = clean;
}

// Slots outside args and __dict__ that built-in errors show their input through.
std::vector<const char*> input_slots(py::handle exc) {
  PyObject* p = exc.ptr();
  const auto is = [p](PyObject* type) {
    return PyObject_TypeCheck(p, reinterpret_cast<PyTypeObject*>(type)) != 0;
  };
  if (is(PyExc_OSError)) return {"strerror", "filename", "filename2"};
  if (is(PyExc_SyntaxError)) return {"msg", "filename", "text"};
  if (is(PyExc_ImportError)) return {"msg", "name", "path"};
  if (is(PyExc_StopIteration)) return {"value"};
  return {};
}

// Cleans one exception in place, each part on its own: a part that cannot be cleaned (a class
// that refuses a new `args`) does not keep the others as they are. `policy` says what becomes of
// the exceptions it holds.
void clean_exception(CleanPolicy& policy, py::handle exc) {
  Walk<CleanPolicy> walk(policy);
  policy.walk = &walk;
  PyObject* p = exc.ptr();
  // A Unicode error's input keeps its length, so that its positions stay right.
  std::optional<py::object> unicode_input, clean_input;
  if (PyObject_TypeCheck(p, reinterpret_cast<PyTypeObject*>(PyExc_UnicodeError))) {
    py::object object;
    const bool cleaned = step([&] {
      object = exc.attr("object");
      py::object clean =
          policy.withhold ? withheld_like(object, true) : masked_object(object, policy.rules, true);
      replace_attribute(exc, "object", object, clean);
      unicode_input = object;
      clean_input = clean;
    });
    if (!cleaned) withhold_part(exc, "object", object);
  }
  std::vector<const char*> slots = input_slots(exc);
  slots.push_back("doc");  // a JSON decoding error's input, wherever its class keeps it
  for (const char* name : slots) {
    py::object value;
    const bool cleaned = step([&] {
      value = getattr_opt(exc, py::str(name));
      if (!value) return;
      // Withheld, a decoding error's input is emptied rather than replaced: positions point into it.
      if (policy.withhold && std::strcmp(name, "doc") == 0) throw std::runtime_error("withheld");
      replace_attribute(exc, name, value, walk(value));
    });
    if (!cleaned) withhold_part(exc, name, value);
  }
  const bool args_cleaned = step([&] {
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
  if (!args_cleaned) withhold_part(exc, "args", py::handle());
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
      const bool cleaned = step([&] {
        py::object clean = walk(value);
        if (!clean.is(value)) attributes[name] = clean;
      });
      if (!cleaned) {
        step([&] {
          const bool text = PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr());
          attributes[name] = text ? withheld_like(value) : py::none();
        });
      }
    }
  });
  step([&] { clear_library_frames(exc); });
}

void clean_exception(const mask::Rules& rules, py::handle exc, std::vector<py::object>& more,
                     bool withhold = false, TextMemo* memo = nullptr) {
  CleanPolicy policy{rules, more};
  policy.withhold = withhold;
  policy.memo = memo;
  clean_exception(policy, exc);
}

// ---------------------------------------------------------------------------------------------
// Copies for log records
// ---------------------------------------------------------------------------------------------

// Every slot of a built-in error that its constructor would set from its arguments, copied as
// they are; a live object the error only points at (AttributeError's `obj`) stays behind.
constexpr const char* kUnicodeSlots[] = {"encoding", "object", "start", "end", "reason"};
constexpr const char* kOsErrorSlots[] = {"errno", "strerror", "filename", "filename2"};
constexpr const char* kSyntaxErrorSlots[] = {"msg", "filename", "lineno", "offset", "text", "end_lineno",
                                             "end_offset"};
constexpr const char* kImportErrorSlots[] = {"msg", "name", "path"};
constexpr const char* kValueSlots[] = {"value"};

bool is_group(py::handle exc) {
  return PyObject_TypeCheck(exc.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_BaseExceptionGroup)) != 0;
}

std::span<const char* const> copied_slots(py::handle exc) {
  PyObject* p = exc.ptr();
  const auto is = [p](PyObject* type) {
    return PyObject_TypeCheck(p, reinterpret_cast<PyTypeObject*>(type)) != 0;
  };
  if (is(PyExc_UnicodeError)) return kUnicodeSlots;
  if (is(PyExc_OSError)) return kOsErrorSlots;
  if (is(PyExc_SyntaxError)) return kSyntaxErrorSlots;
  if (is(PyExc_ImportError)) return kImportErrorSlots;
  if (is(PyExc_StopIteration)) return kValueSlots;
  return {};
}

// A new exception of the class of `exc` holding its arguments, attributes and slots, made as the
// interpreter makes one before __init__ runs: a class whose __init__ takes other arguments than
// it keeps (urllib3's HeaderParsingError) is copied all the same, and no code of the class runs
// but its __new__. No traceback, no chain. A group is made holding no member yet, with the mask
// for its message: RecordCopies gives it its members' copies. Refused (TypeError) for a class that
// has no copy made this way: one the interpreter cannot make (its instances come from native code
// alone), or whose __new__ fails or hands back anything but a new object of the class (another
// class's, the original itself, an instance it keeps): the copy is changed once made, and only an
// object nobody else holds is the library's to change.
py::object bare_copy(py::handle exc) {
  PyTypeObject* type = Py_TYPE(exc.ptr());
  if (type->tp_new == nullptr) raise(PyExc_TypeError, "the class cannot be made");
  py::object args = exc.attr("args");
  if (!PyTuple_Check(args.ptr())) args = py::tuple();
  py::object copy = steal(type->tp_new(type, args.ptr(), nullptr));
  if (Py_TYPE(copy.ptr()) != type || copy.is(exc) || Py_REFCNT(copy.ptr()) != 1)
    raise(PyExc_TypeError, "the class makes no new copy");
  if (is_group(copy)) {
    auto* group = reinterpret_cast<PyBaseExceptionGroupObject*>(copy.ptr());
    PyObject* members = group->excs;
    PyObject* message = group->msg;
    group->excs = py::tuple().release().ptr();
    group->msg = Walk<CleanPolicy>::mask_text().release().ptr();
    Py_XDECREF(members);
    Py_XDECREF(message);
  }
  if (PyObject_SetAttrString(copy.ptr(), "args", args.ptr()) != 0) throw py::error_already_set();
  PyObject* dict = PyObject_GenericGetDict(exc.ptr(), nullptr);
  if (dict == nullptr) throw py::error_already_set();
  py::object attributes = steal(dict);
  if (PyDict_GET_SIZE(dict) != 0) {
    py::object own = steal(PyDict_Copy(dict));
    if (PyObject_GenericSetDict(copy.ptr(), own.ptr(), nullptr) != 0) throw py::error_already_set();
  }
  for (const char* name : copied_slots(exc)) {
    py::object value = getattr_opt(exc, py::str(name));
    if (value && PyObject_SetAttrString(copy.ptr(), name, value.ptr()) != 0) throw py::error_already_set();
  }
  return copy;
}

// The cleaned copies of one record's exceptions, each made once (an exception may hold another,
// or itself). What a copy holds is text and plain values, and the copies of the exceptions it
// holds (see CleanPolicy::plain_or_text).
class RecordCopies {
 public:
  explicit RecordCopies(const mask::Rules& rules) : rules_(rules) {}

  // `exc` as the record is to hold it: the application's own as it is, the library's as a cleaned
  // copy. Throws when the library's has no copy (see bare_copy).
  py::object operator()(py::handle exc, bool hangs_on_library) {
    auto made = copies_.find(exc.ptr());
    if (made != copies_.end()) return made->second;
    if (!raised_by_library(exc, hangs_on_library)) return py::reinterpret_borrow<py::object>(exc);
    py::object copy = bare_copy(exc);
    held_.push_back(py::reinterpret_borrow<py::object>(exc));  // its address stays its own
    // Known before what it holds is copied: an exception that holds itself, or one it holds that
    // holds it again, is given this copy instead of a copy made without end.
    copies_.emplace(exc.ptr(), copy);
    std::vector<py::object> unused;
    CleanPolicy policy{rules_, unused};
    // What the library's exception holds hangs on it, raised or not (urllib3's Retry makes the
    // ResponseError that MaxRetryError holds as its reason, and never raises it). A copy that
    // cannot be made is not shown.
    policy.exception = [this](py::handle held) {
      py::object copy;
      if (!step([&] { copy = (*this)(held, true); })) return Walk<CleanPolicy>::mask_text();
      return copy;
    };
    try {
      clean_exception(policy, copy);
      if (is_group(copy)) give_members(exc, copy, policy);
    } catch (...) {
      copies_.erase(exc.ptr());  // met again, it is not shown either
      throw;
    }
    return copy;
  }

 private:
  // A group's copy holds each member as a held exception is held, and the message cleaned. A
  // member stands for itself in a group, where no text may take its place: a group with a member
  // that has no copy has none either.
  void give_members(py::handle group, py::handle copy, const CleanPolicy& policy) {
    py::list members;
    for (py::handle member : group.attr("exceptions")) members.append((*this)(member, true));
    py::object message = policy.text(group.attr("message"), false);
    if (!PyUnicode_Check(message.ptr())) raise(PyExc_TypeError, "a group's message is no text");
    auto* made = reinterpret_cast<PyBaseExceptionGroupObject*>(copy.ptr());
    PyObject* empty = made->excs;
    PyObject* mask = made->msg;
    made->excs = py::tuple(members).release().ptr();
    made->msg = message.release().ptr();
    Py_XDECREF(empty);
    Py_XDECREF(mask);
  }

  const mask::Rules& rules_;
  std::unordered_map<PyObject*, py::object> copies_;
  std::vector<py::object> held_;
};

// ---------------------------------------------------------------------------------------------
// Decrypted data
// ---------------------------------------------------------------------------------------------

void drop_decrypted_data(py::handle exc) {
  if (PyObject_TypeCheck(exc.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_UnicodeDecodeError))) {
    py::object object = exc.attr("object");
    if (PyBytes_Check(object.ptr())) {
      const Py_ssize_t start = py::cast<Py_ssize_t>(exc.attr("start"));
      const Py_ssize_t end = py::cast<Py_ssize_t>(exc.attr("end"));
      const Py_ssize_t size = PyBytes_GET_SIZE(object.ptr());
      py::bytes blank = new_bytes(static_cast<std::size_t>(size), [&](std::uint8_t* out) {
        std::memset(out, 0, static_cast<std::size_t>(size));
        // The message names the byte when exactly one is at fault.
        if (end == start + 1 && start >= 0 && start < size)
          out[start] = PyBytes_AS_STRING(object.ptr())[start];
      });
      exc.attr("object") = blank;
      exc.attr("args") =
          py::make_tuple(exc.attr("encoding"), blank, exc.attr("start"), exc.attr("end"), exc.attr("reason"));
    }
  }
  py::object doc = getattr_or_none(exc, "doc");
  if (is_text(doc)) exc.attr("doc") = py::str("");
  if (is_bytes(doc)) exc.attr("doc") = py::bytes("");
  if (PyException_SetTraceback(exc.ptr(), Py_None) != 0) throw py::error_already_set();
}

}  // namespace

bool raised_by_library_code(py::handle exc) { return raised_by_library(exc, false); }

py::object copy_for_record(py::handle exc, const mask::Rules& rules) {
  RecordCopies copies(rules);
  return copies(exc, false);
}

void raise_without_secrets(const py::error_already_set& caught, const CallParts& call) {
  py::object type = caught.type(), value = caught.value(), trace = caught.trace();
  // The cleaning does what it can: a failure on the way never takes the place of the error, and
  // never lets a text of the library's through as it came. When the call's secrets cannot all be
  // held (too many, or no memory for them), no text can be cleaned: the library's are withheld.
  std::optional<CallMask> mask;
  step([&] { mask.emplace(call); });
  const bool withhold = !mask || !mask->held_all();
  const mask::Rules rules = mask ? mask->rules() : mask::Rules{};
  const bool cleaned = step([&] {
    if (trace && PyException_SetTraceback(value.ptr(), trace.ptr()) != 0) throw py::error_already_set();
    // Exceptions the application made for library code to raise keep what it put in them; the
    // frames of this call on their tracebacks are the library's.
    std::vector<py::object> made;
    if (!missing(call.application_errors)) {
      for (py::handle exc : call.application_errors) made.push_back(py::reinterpret_borrow<py::object>(exc));
    }
    TextMemo memo;
    for_each_library_exception(
        value,
        [&](py::handle exc, std::vector<py::object>& more) {
          clean_exception(rules, exc, more, withhold, &memo);
        },
        made, clear_library_frames);
  });
  if (!cleaned) {
    // Not even the walk over the errors could be made: the error raised keeps no text of its own,
    // unless it is the application's.
    bool ours = true;
    step([&] { ours = raised_by_library(value, true); });
    if (ours) {
      std::vector<py::object> unused;
      step([&] { clean_exception(rules, value, unused, true); });
    }
  }
  PyErr_Restore(type.inc_ref().ptr(), value.inc_ref().ptr(), trace ? trace.inc_ref().ptr() : nullptr);
  throw py::error_already_set();
}

void raise_without_decrypted_data(const py::error_already_set& caught) {
  py::object type = caught.type(), value = caught.value(), trace = caught.trace();
  bool ours = false;
  for_each_library_exception(value, [&](py::handle exc, std::vector<py::object>&) {
    ours = ours || exc.is(value);
    drop_decrypted_data(exc);
  });
  // Ours is raised again without its traceback: the interpreter starts a new one where it goes on.
  PyErr_Restore(type.inc_ref().ptr(), value.inc_ref().ptr(),
                ours || !trace ? nullptr : trace.inc_ref().ptr());
  throw py::error_already_set();
}

}  // namespace zelto::py
