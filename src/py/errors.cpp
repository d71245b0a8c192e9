// Raising Python exceptions from C++ the way the interpreter would: plain raises, raises with the
// implicit context of an exception being handled, and the translation of core errors.
#include <algorithm>
#include <cstring>
#include <new>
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
  PyErr_Format(PyExc_UnboundLocalError, "cannot access local variable '%s' where it is not associated with a value",
               variable);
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
        if (end == start + 1 && start >= 0 && start < size) out[start] = PyBytes_AS_STRING(object.ptr())[start];
      });
      exc.attr("object") = blank;
      exc.attr("args") = py::make_tuple(exc.attr("encoding"), blank, exc.attr("start"), exc.attr("end"),
                                        exc.attr("reason"));
    }
  }
  py::object doc = getattr_or_none(exc, "doc");
  if (is_text(doc)) exc.attr("doc") = py::str("");
  if (is_bytes(doc)) exc.attr("doc") = py::bytes("");
  if (PyException_SetTraceback(exc.ptr(), Py_None) != 0) throw py::error_already_set();
}

}  // namespace

void for_each_exception(py::handle root,
                        const std::function<void(py::handle exc, std::vector<py::object>& more)>& visit) {
  std::vector<py::object> pending{py::reinterpret_borrow<py::object>(root)}, seen;
  while (!pending.empty()) {
    py::object exc = std::move(pending.back());
    pending.pop_back();
    if (!PyExceptionInstance_Check(exc.ptr())) continue;
    if (std::any_of(seen.begin(), seen.end(), [&](const py::object& s) { return s.is(exc); })) continue;
    seen.push_back(exc);
    visit(exc, pending);
    for (PyObject* linked : {PyException_GetContext(exc.ptr()), PyException_GetCause(exc.ptr())}) {
      if (linked != nullptr) pending.push_back(py::reinterpret_steal<py::object>(linked));
    }
  }
}

void raise_without_decrypted_data(const py::error_already_set& caught) {
  py::object type = caught.type(), value = caught.value();
  for_each_exception(value, [](py::handle exc, std::vector<py::object>&) { drop_decrypted_data(exc); });
  // Raised again without its traceback: the interpreter starts a new one where it goes on.
  PyErr_Restore(type.inc_ref().ptr(), value.inc_ref().ptr(), nullptr);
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
