// Internal to the binding support: objects and types shared by every extension module of one
// interpreter.
#pragma once

#include <functional>

#include "py/support.hpp"

namespace zelto::py {

// The object registered under `key` for this interpreter, made by `make` on first use and shared by
// every module of the package. Borrowed: the interpreter's dictionary holds it. Threads that race
// the first use may each make one; all get the one registered first, so a `make` with effects
// beyond its object leaves them to the caller that made the object kept.
py::handle per_interpreter(const char* key, const std::function<py::object()>& make);

// The type registered under `key` for this interpreter, made from `spec` on first use. Borrowed:
// the interpreter's dictionary holds it.
PyTypeObject* shared_type(const char* key, PyType_Spec* spec);

// The one judgement of the trace gate: `level` (the "zelto" logger's own level) equals DEBUG.
// Throws py::error_already_set when the comparison itself fails.
bool is_trace_level(PyObject* level);

}  // namespace zelto::py
