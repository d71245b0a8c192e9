// The callable type of the package: a function implemented in C++ that Python cannot tell from
// one of its own where it matters (method binding, __dict__, names, documentation, signature,
// defaults and the interpreter's wording for argument errors).
#include "py/support.hpp"

#include <structmember.h>

#include <memory>
#include <string>

namespace zelto::py {

namespace {

struct FunctionData {
  std::vector<Param> params;
  Impl impl;
  std::size_t n_positional = 0;  // positional-or-keyword parameters
  std::size_t n_defaults = 0;    // trailing positional parameters with defaults
  std::ptrdiff_t varargs = -1;   // slot of *args
  std::ptrdiff_t varkw = -1;     // slot of **kwargs
};

struct FunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject* dict;
  PyObject* weakrefs;
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  PyObject* signature;  // set explicitly, else computed
  FunctionData* data;
};

std::string plural(std::size_t n) { return n == 1 ? "" : "s"; }

std::string quoted_list(const std::vector<std::string>& names) {
  // CPython: 'a'; 'a' and 'b'; 'a', 'b', and 'c'
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) {
        out += " and ";
      } else if (i == names.size() - 1) {
        out += ", and ";
      } else {
        out += ", ";
      }
    }
    out += "'" + names[i] + "'";
  }
  return out;
}

std::string qualname_of(FunctionObject* f) {
  py::str q = py::reinterpret_borrow<py::str>(f->qualname);
  return q.cast<std::string>();
}

PyObject* type_error(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return nullptr;
}

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, std::size_t nargsf,
                              PyObject* kwnames) {
  auto* f = reinterpret_cast<FunctionObject*>(callable);
  const FunctionData& d = *f->data;
  const std::size_t nargs = PyVectorcall_NARGS(nargsf);
  const std::size_t nparams = d.params.size();
  std::vector<py::object> bound(nparams);

  try {
    // 1. Positional arguments, the surplus into *args.
    const std::size_t n_direct = std::min(nargs, d.n_positional);
    for (std::size_t i = 0; i < n_direct; ++i) bound[i] = py::reinterpret_borrow<py::object>(args[i]);
    if (d.varargs >= 0) {
      py::tuple rest(nargs > d.n_positional ? nargs - d.n_positional : 0);
      for (std::size_t i = d.n_positional; i < nargs; ++i) {
        rest[i - d.n_positional] = py::reinterpret_borrow<py::object>(args[i]);
      }
      bound[static_cast<std::size_t>(d.varargs)] = std::move(rest);
    }
    py::dict extra;
    // 2. Keywords, matched by name.
    std::size_t kwonly_given = 0;
    if (kwnames != nullptr) {
      const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
      for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        PyObject* value = args[nargs + static_cast<std::size_t>(k)];
        Py_ssize_t len = 0;
        const char* key_text = PyUnicode_AsUTF8AndSize(key, &len);
        if (key_text == nullptr) return nullptr;
        std::string key_name(key_text, static_cast<std::size_t>(len));
        bool matched = false;
        for (std::size_t i = 0; i < nparams; ++i) {
          const Param& p = d.params[i];
          if ((p.kind == ParamKind::PositionalOrKeyword || p.kind == ParamKind::KeywordOnly) &&
              p.name == key_name) {
            if (bound[i]) {
              return type_error(qualname_of(f) + "() got multiple values for argument '" + key_name + "'");
            }
            bound[i] = py::reinterpret_borrow<py::object>(value);
            if (p.kind == ParamKind::KeywordOnly) ++kwonly_given;
            matched = true;
            break;
          }
        }
        if (!matched) {
          if (d.varkw < 0) {
            return type_error(qualname_of(f) + "() got an unexpected keyword argument '" + key_name + "'");
          }
          extra[py::handle(key)] = py::handle(value);
        }
      }
    }
    if (d.varkw >= 0) bound[static_cast<std::size_t>(d.varkw)] = std::move(extra);
    // 3. Too many positional arguments.
    if (nargs > d.n_positional && d.varargs < 0) {
      std::string sig;
      bool many = d.n_positional != 1;
      if (d.n_defaults > 0) {
        sig = "from " + std::to_string(d.n_positional - d.n_defaults) + " to " + std::to_string(d.n_positional);
        many = true;
      } else {
        sig = std::to_string(d.n_positional);
      }
      std::string kwonly_sig;
      if (kwonly_given > 0) {
        kwonly_sig = " positional argument" + plural(nargs) + " (and " + std::to_string(kwonly_given) +
                     " keyword-only argument" + plural(kwonly_given) + ")";
      }
      return type_error(qualname_of(f) + "() takes " + sig + " positional argument" + (many ? "s" : "") +
                        " but " + std::to_string(nargs) + kwonly_sig + " " +
                        ((nargs == 1 && kwonly_given == 0) ? "was" : "were") + " given");
    }
    // 4. Missing positional arguments, then defaults.
    std::vector<std::string> missing;
    for (std::size_t i = 0; i < d.n_positional; ++i) {
      if (!bound[i] && !d.params[i].has_default()) missing.push_back(d.params[i].name);
    }
    if (!missing.empty()) {
      return type_error(qualname_of(f) + "() missing " + std::to_string(missing.size()) +
                        " required positional argument" + plural(missing.size()) + ": " + quoted_list(missing));
    }
    for (std::size_t i = 0; i < nparams; ++i) {
      const Param& p = d.params[i];
      if (!bound[i] && p.kind == ParamKind::PositionalOrKeyword) bound[i] = p.default_value;
    }
    // 5. Keyword-only arguments.
    for (std::size_t i = 0; i < nparams; ++i) {
      const Param& p = d.params[i];
      if (p.kind == ParamKind::KeywordOnly && !bound[i]) {
        if (p.has_default()) {
          bound[i] = p.default_value;
        } else {
          missing.push_back(p.name);
        }
      }
    }
    if (!missing.empty()) {
      return type_error(qualname_of(f) + "() missing " + std::to_string(missing.size()) +
                        " required keyword-only argument" + plural(missing.size()) + ": " +
                        quoted_list(missing));
    }

    Args bound_args(std::move(bound));
    py::object result = d.impl(bound_args);
    if (!result) return Py_NewRef(Py_None);
    return result.release().ptr();
  } catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(f->dict);
  Py_VISIT(f->module);
  Py_VISIT(f->doc);
  Py_VISIT(f->signature);
  if (f->data != nullptr) {
    for (const Param& p : f->data->params) Py_VISIT(p.default_value.ptr());
  }
  return 0;
}

int function_clear(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->module);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->signature);
  return 0;
}

void function_dealloc(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (f->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
  function_clear(self);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  delete f->data;
  f->data = nullptr;
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* function_repr(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

int set_text(PyObject** slot, PyObject* value, const char* what) {
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
    return -1;
  }
  Py_XSETREF(*slot, Py_NewRef(value));
  return 0;
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->name); }
int set_name(PyObject* self, PyObject* value, void*) {
  return set_text(&reinterpret_cast<FunctionObject*>(self)->name, value, "__name__");
}
PyObject* get_qualname(PyObject* self, void*) {
  return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->qualname);
}
int set_qualname(PyObject* self, PyObject* value, void*) {
  return set_text(&reinterpret_cast<FunctionObject*>(self)->qualname, value, "__qualname__");
}

PyObject* get_defaults(PyObject* self, void*) {
  const FunctionData& d = *reinterpret_cast<FunctionObject*>(self)->data;
  if (d.n_defaults == 0) Py_RETURN_NONE;
  PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(d.n_defaults));
  if (t == nullptr) return nullptr;
  Py_ssize_t j = 0;
  for (std::size_t i = d.n_positional - d.n_defaults; i < d.n_positional; ++i) {
    PyTuple_SET_ITEM(t, j++, Py_NewRef(d.params[i].default_value.ptr()));
  }
  return t;
}

PyObject* get_kwdefaults(PyObject* self, void*) {
  const FunctionData& d = *reinterpret_cast<FunctionObject*>(self)->data;
  PyObject* out = nullptr;
  for (const Param& p : d.params) {
    if (p.kind == ParamKind::KeywordOnly && p.has_default()) {
      if (out == nullptr && (out = PyDict_New()) == nullptr) return nullptr;
      if (PyDict_SetItemString(out, p.name.c_str(), p.default_value.ptr()) < 0) {
        Py_DECREF(out);
        return nullptr;
      }
    }
  }
  if (out == nullptr) Py_RETURN_NONE;
  return out;
}

PyObject* get_signature(PyObject* self, void*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  if (f->signature != nullptr) return Py_NewRef(f->signature);
  try {
    py::module_ inspect = import("inspect");
    py::object parameter = inspect.attr("Parameter");
    py::list params;
    for (const Param& p : f->data->params) {
      const char* kind = "POSITIONAL_OR_KEYWORD";
      if (p.kind == ParamKind::VarPositional) kind = "VAR_POSITIONAL";
      if (p.kind == ParamKind::KeywordOnly) kind = "KEYWORD_ONLY";
      if (p.kind == ParamKind::VarKeyword) kind = "VAR_KEYWORD";
      if (p.has_default()) {
        params.append(parameter(p.name, parameter.attr(kind), py::arg("default") = p.default_value));
      } else {
        params.append(parameter(p.name, parameter.attr(kind)));
      }
    }
    return inspect.attr("Signature")(params).release().ptr();
  } catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
}

int set_signature(PyObject* self, PyObject* value, void*) {
  Py_XSETREF(reinterpret_cast<FunctionObject*>(self)->signature, Py_XNewRef(value));
  return 0;
}

// Pickled (and copied) by reference, as the interpreter does for its own functions.
PyObject* function_reduce(PyObject* self, PyObject*) {
  return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->qualname);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, set_signature, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {Py_tp_methods, function_methods},
    {0, nullptr},
};

PyType_Spec function_spec = {
    "zelto.function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
    function_slots,
};

// One type object per extension module, made on first use and kept for the life of the
// process (never released: its instances may outlive any module state).
PyTypeObject* function_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) {
    PyObject* t = PyType_FromSpec(&function_spec);
    if (t == nullptr) throw py::error_already_set();
    type = reinterpret_cast<PyTypeObject*>(t);
  }
  return type;
}

}  // namespace

Param arg(const char* name) { return Param{name, ParamKind::PositionalOrKeyword, py::object()}; }
Param arg(const char* name, py::object default_value) {
  return Param{name, ParamKind::PositionalOrKeyword, std::move(default_value)};
}
Param star(const char* name) { return Param{name, ParamKind::VarPositional, py::object()}; }
Param kwonly(const char* name) { return Param{name, ParamKind::KeywordOnly, py::object()}; }
Param kwonly(const char* name, py::object default_value) {
  return Param{name, ParamKind::KeywordOnly, std::move(default_value)};
}
Param starstar(const char* name) { return Param{name, ParamKind::VarKeyword, py::object()}; }

py::object make_function(FunctionSpec spec) {
  auto data = std::make_unique<FunctionData>();
  data->params = std::move(spec.params);
  data->impl = std::move(spec.impl);
  for (std::size_t i = 0; i < data->params.size(); ++i) {
    const Param& p = data->params[i];
    switch (p.kind) {
      case ParamKind::PositionalOrKeyword:
        ++data->n_positional;
        if (p.has_default()) ++data->n_defaults;
        break;
      case ParamKind::VarPositional:
        data->varargs = static_cast<std::ptrdiff_t>(i);
        break;
      case ParamKind::VarKeyword:
        data->varkw = static_cast<std::ptrdiff_t>(i);
        break;
      case ParamKind::KeywordOnly:
        break;
    }
  }
  PyTypeObject* type = function_type();
  auto* f = PyObject_GC_New(FunctionObject, type);
  if (f == nullptr) throw py::error_already_set();
  f->vectorcall = function_vectorcall;
  f->dict = nullptr;
  f->weakrefs = nullptr;
  f->name = PyUnicode_FromString(spec.name.c_str());
  f->qualname = PyUnicode_FromString(spec.qualname.c_str());
  f->module = PyUnicode_FromString(spec.module.c_str());
  f->doc = spec.doc != nullptr ? PyUnicode_FromString(spec.doc) : Py_NewRef(Py_None);
  f->signature = nullptr;
  f->data = data.release();
  PyObject_GC_Track(f);
  if (f->name == nullptr || f->qualname == nullptr || f->module == nullptr || f->doc == nullptr) {
    Py_DECREF(f);
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
}

py::object def(py::module_ m, const char* name, std::vector<Param> params, Impl impl, const char* doc) {
  py::object f = make_function(FunctionSpec{name, name, m.attr("__name__").cast<std::string>(), doc,
                                            std::move(params), std::move(impl)});
  m.attr(name) = f;
  return f;
}

}  // namespace zelto::py
