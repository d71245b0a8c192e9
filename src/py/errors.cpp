// Raising Python exceptions from C++ the way the interpreter would: plain raises, raises with the
// implicit context of an exception being handled, and the translation of core errors.
#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "py/support.hpp"

namespace zelto::py {

void raise(py::handle type, const std::string& message) {
  PyErr_SetString(type.ptr(), message.c_str());
  throw py::error_already_set();
}

void raise(py::handle type) {
  PyErr_SetNone(type.ptr());
  throw py::error_already_set();
}

void raise_assertion() { raise(PyExc_AssertionError); }

void raise_instance(py::handle error) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

void raise_instance_in_context(const py::error_already_set& caught, py::handle exc) {
  // Make `caught` the handled exception while the new one is set: the interpreter then chains
  // it as __context__ (with its own cycle checks), as `raise` inside `except` does.
  PyObject* previous = PyErr_GetHandledException();
  PyErr_SetHandledException(caught.value().ptr());
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  PyErr_SetHandledException(previous);
  Py_XDECREF(previous);
  throw py::error_already_set();
}

void raise_in_context(const py::error_already_set& caught, py::handle type, const char* message) {
  py::object exc = message != nullptr ? py::reinterpret_borrow<py::object>(type)(py::str(message))
                                      : py::reinterpret_borrow<py::object>(type)();
  raise_instance_in_context(caught, exc);
}

void raise_unbound_local(const char* variable) {
  PyErr_Format(PyExc_UnboundLocalError,
               "cannot access local variable '%s' where it is not associated with a value", variable);
  throw py::error_already_set();
}

namespace {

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

namespace {

// The packages that a failed call of the library runs through: the HTTP library and what it
// stands on, the decoders, and the package itself. Their frames hold a request's URL, headers,
// body and credential, a reply, or decrypted bytes as locals; frames of other code (an
// application's hook, generator, file object) are the application's.
constexpr std::string_view kLibraryPackages[] = {
    "requests", "urllib3",   "urllib",     "http",     "email", "socket",
    "ssl",      "json",      "simplejson", "retrying", "idna",  "charset_normalizer",
    "chardet",  "encodings", "codecs",     "base64",   "zelto"};

// Pushes the exceptions that `exc` chains to (__context__, __cause__) onto `stack`.
void push_links(py::handle exc, std::vector<py::object>& stack) {
  for (PyObject* linked : {PyException_GetContext(exc.ptr()), PyException_GetCause(exc.ptr())}) {
    if (linked != nullptr) stack.push_back(py::reinterpret_steal<py::object>(linked));
  }
}

}  // namespace

bool is_library_frame(py::handle frame) {
  PyObject* globals = PyFrame_GetGlobals(reinterpret_cast<PyFrameObject*>(frame.ptr()));
  if (globals == nullptr) return false;
  py::object held = py::reinterpret_steal<py::object>(globals);
  PyObject* name = PyDict_Check(globals) ? PyDict_GetItemString(globals, "__name__") : nullptr;  // borrowed
  if (name == nullptr || !PyUnicode_Check(name)) return false;
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name, &size);
  if (text == nullptr) {
    PyErr_Clear();
    return false;
  }
  std::string_view module(text, static_cast<std::size_t>(size));
  std::string_view package = module.substr(0, module.find('.'));
  return std::find(std::begin(kLibraryPackages), std::end(kLibraryPackages), package) !=
         std::end(kLibraryPackages);
}

namespace {

// Calls `each(frame)` for the frames on the traceback of `exc`, outermost first.
template <class F>
void for_each_frame(py::handle exc, F&& each) {
  PyObject* traceback = PyException_GetTraceback(exc.ptr());
  if (traceback == nullptr) return;
  for (py::object tb = py::reinterpret_steal<py::object>(traceback); !tb.is_none(); tb = tb.attr("tb_next")) {
    each(tb.attr("tb_frame"));
  }
}

// Whether library code raised `exc` (see for_each_call_exception). `hangs_on_library`: it was reached from
// the root or from an exception the library raised.
bool raised_by_library(py::handle exc, bool hangs_on_library) {
  py::object innermost;
  for_each_frame(exc, [&](py::object frame) { innermost = std::move(frame); });
  if (!innermost) return hangs_on_library;  // no frame of Python code: never raised, or by native code
  return is_library_frame(innermost);
}

}  // namespace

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

void for_each_call_exception(py::handle root,
                             const std::function<void(py::handle exc, std::vector<py::object>& more)>& visit,
                             const std::vector<py::object>& application_made) {
  // What was there before the call: the exception the caller was handling when it called us and
  // all that chains below it, and the exceptions the application made for library code to raise.
  // The walk stops there; those are the application's.
  std::unordered_set<PyObject*> outside, seen;
  std::vector<py::object> held, pending = application_made;
  if (PyObject* handled = PyErr_GetHandledException())
    pending.push_back(py::reinterpret_steal<py::object>(handled));
  while (!pending.empty()) {
    py::object exc = std::move(pending.back());
    pending.pop_back();
    if (!PyExceptionInstance_Check(exc.ptr()) || !outside.insert(exc.ptr()).second) continue;
    held.push_back(exc);
    push_links(exc, pending);
  }
  // Each exception to look at, with whether it hangs on the root or on one the library raised.
  std::vector<std::pair<py::object, bool>> queue{{py::reinterpret_borrow<py::object>(root), true}};
  while (!queue.empty()) {
    auto [exc, hangs_on_library] = std::move(queue.back());
    queue.pop_back();
    if (!PyExceptionInstance_Check(exc.ptr()) || outside.count(exc.ptr()) != 0 ||
        !seen.insert(exc.ptr()).second) {
      continue;
    }
    held.push_back(exc);
    bool ours = false;
    try {
      ours = raised_by_library(exc, hangs_on_library);
    } catch (...) {
    }
    PyErr_Clear();
    std::vector<py::object> links;
    if (ours) {
      // One exception that cannot be cleaned does not keep the others as they are. What the
      // visit finds in its arguments and attributes hangs on it.
      try {
        visit(exc, links);
      } catch (...) {
      }
      PyErr_Clear();
    }
    // The application's own exception is left exactly as it is, and nothing it holds is looked
    // at; only its chain may lead to what the library raised before it.
    push_links(exc, links);
    for (py::object& linked : links) queue.emplace_back(std::move(linked), ours);
  }
}

void raise_without_decrypted_data(const py::error_already_set& caught) {
  py::object type = caught.type(), value = caught.value(), trace = caught.trace();
  bool ours = false;
  for_each_call_exception(value, [&](py::handle exc, std::vector<py::object>&) {
    ours = ours || exc.is(value);
    drop_decrypted_data(exc);
  });
  // Ours is raised again without its traceback: the interpreter starts a new one where it goes on.
  PyErr_Restore(type.inc_ref().ptr(), value.inc_ref().ptr(),
                ours || !trace ? nullptr : trace.inc_ref().ptr());
  throw py::error_already_set();
}

void set_python_error_from_current_exception() {
  try {
    throw;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (const core::record::RecordError& e) {
    try {
      raise_record_error(e);
    } catch (py::error_already_set& inner) {
      inner.restore();
    }
  } catch (const core::ArgumentError& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const core::CryptoError& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_SystemError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
  }
}

}  // namespace zelto::py
