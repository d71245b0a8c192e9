// Raising Python exceptions from C++ the way the interpreter would: plain raises, raises with the
// implicit context of an exception being handled, and the translation of core errors.
#include <new>

#include "py/support.hpp"

namespace zelto::py {

void raise(py::handle type, const std::string& message) {
  PyErr_SetString(type.ptr(), message.c_str());
  throw py::error_already_set();
}

void raise(py::handle type, py::handle message) {
  raise_instance(steal(PyObject_CallOneArg(type.ptr(), message.ptr())));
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
