// Internal to the binding support: types shared by every extension module of one interpreter.
#pragma once

#include <Python.h>

namespace zelto::py {

// The type registered under `key` for this interpreter, made from `spec` on first use. Borrowed:
// the interpreter's dictionary holds it.
PyTypeObject* shared_type(const char* key, PyType_Spec* spec);

}  // namespace zelto::py
