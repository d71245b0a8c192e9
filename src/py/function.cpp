// The callable type of the package: a function implemented in C++ that Python cannot tell from
// one of its own where it matters (method binding, __dict__, names, documentation, signature,
// defaults and the interpreter's wording for argument errors).
#include "py/support.hpp"

#include <structmember.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include "py/shared.hpp"

namespace zelto::py {

namespace {

// Implements a Python callable type whose instances run a C++ callback. make_function() turns a
// spec into a FunctionObject with its FunctionData. A call enters function_vectorcall(), which
// either passes the raw arguments to a `call` implementation or binds them to one slot per
// parameter, then has run() invoke `impl` with the module state and closure. Binding relies on
// `params`, `names` and `defaults` sharing one index, with positional parameters declared first
// and their defaults trailing. C++ exceptions become Python errors before control returns to the
// interpreter, and the descriptor, getter and garbage collection hooks work on the same object.
struct FunctionData {
  std::vector<Param> params;       // declared; the defaults live in `defaults`
  std::vector<PyObject*> names;    // interned parameter names
  std::vector<PyObject*> defaults; // per parameter: nullptr when required
  Impl impl;
  CallImpl call;                 // set: calls reach it unbound
  std::size_t n_positional = 0;  // positional-or-keyword parameters
  std::size_t n_defaults = 0;    // trailing positional parameters with defaults
  std::ptrdiff_t varargs = -1;   // slot of *args
  std::ptrdiff_t varkw = -1;     // slot of **kwargs
  bool plain = false;            // positional-or-keyword parameters only

  // Both vectors own their references, so destruction needs the GIL. A null in `defaults` is
  // normal, as it marks a required parameter, hence the X variants.
  ~FunctionData() {
    for (PyObject* n : names) Py_XDECREF(n);
    for (PyObject* v : defaults) Py_XDECREF(v);
  }
};

// Allocated by the interpreter, so no C++ constructor or destructor runs for it: the fields are
// raw owned references, and the C++ members sit behind `data`, which function_dealloc() deletes.
// function_members publishes the offsets of `dict`, `weakrefs` and `vectorcall`.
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
  PyObject* state;      // the module state object, or nullptr
  PyObject* closure;    // the objects the implementation keeps, or nullptr
  FunctionData* data;
};

// Zero takes the plural as well, as in "0 positional arguments".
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

// Used while another error message is being built, so it must not fail or leave an error pending:
// a non-string, or a string that UTF-8 cannot encode (a lone surrogate), yields "?" instead.
std::string text_of(PyObject* s) {
  Py_ssize_t len = 0;
  const char* text = PyUnicode_Check(s) ? PyUnicode_AsUTF8AndSize(s, &len) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    return "?";
  }
  return std::string(text, static_cast<std::size_t>(len));
}

std::string qualname_of(FunctionObject* f) { return text_of(f->qualname); }

// Sets the error and returns the nullptr that tells the interpreter a call failed, so a binding
// step can return its result directly.
PyObject* type_error(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return nullptr;
}

// A function made without a state object gets nullptr here, which Args then carries.
ModuleState* state_of(FunctionObject* f) {
  return f->state != nullptr ? detail::state_of(f->state) : nullptr;
}

// Calls the implementation on slots that are only borrowed: the caller keeps them alive until this
// returns. Everything is caught, because a C++ exception must not unwind through the interpreter's
// C frames.
PyObject* run(FunctionObject* f, PyObject* const* slots, std::size_t n) {
  try {
    Args bound_args(slots, n, &f->data->params, state_of(f));
    bound_args.set_closure(f->closure);
    py::object result = f->data->impl(bound_args);
    // An empty result is a failure if the implementation left a Python error pending, and None
    // otherwise. Returning None with an error set would make the interpreter raise SystemError.
    if (!result) return PyErr_Occurred() != nullptr ? nullptr : Py_NewRef(Py_None);
    return result.release().ptr();
  } catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
}

// A function that hands its arguments on: the caller's arguments as they came.
PyObject* run_call(FunctionObject* f, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  try {
    // No slots are bound here; this Args only gives the implementation access to the module state
    // and the closure. It lives on this stack frame, so the pointer handed over in Call is valid
    // only during the call.
    Args function(nullptr, 0, &f->data->params, state_of(f));
    function.set_closure(f->closure);
    // `nargsf` goes on with its flag bit intact, so the receiver must apply PyVectorcall_NARGS
    // before using it as a count.
    py::object result = f->data->call(Call{args, nargsf, kwnames, &function});
    if (!result) return Py_NewRef(Py_None);
    return result.release().ptr();
  } catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
}

// A keyword argument's slot: interned names match by identity, others by value.
std::ptrdiff_t keyword_slot(const FunctionData& d, PyObject* key) {
  const std::size_t nparams = d.names.size();
  for (std::size_t i = 0; i < nparams; ++i) {
    // An identity match settles the question even for *args or **kwargs: their names cannot be
    // given as keywords, so -1 sends the key to the **kwargs dict or to the unexpected keyword
    // error.
    if (d.names[i] == key) return d.params[i].kind == ParamKind::PositionalOrKeyword ||
                                          d.params[i].kind == ParamKind::KeywordOnly
                                      ? static_cast<std::ptrdiff_t>(i)
                                      : -1;
  }
  // The slower pass serves names built at run time, for instance the keys of a dict unpacked with
  // **, which may equal a parameter name without being the interned object.
  for (std::size_t i = 0; i < nparams; ++i) {
    const ParamKind kind = d.params[i].kind;
    if ((kind == ParamKind::PositionalOrKeyword || kind == ParamKind::KeywordOnly) &&
        PyUnicode_Check(key) && PyUnicode_Compare(d.names[i], key) == 0) {
      return static_cast<std::ptrdiff_t>(i);
    }
  }
  return -1;
}

// Functions with up to this many parameters are bound in an array on the stack; a ninth parameter
// makes each call that needs binding allocate.
constexpr std::size_t kInlineSlots = 8;

// Binds in the order the interpreter checks: positionals, keywords, surplus positionals, missing
// positionals, then defaults and keyword-only arguments. The order decides which error a call with
// several mistakes reports. On reaching run() at the end, every slot is non-null: star slots hold
// a tuple or dict, and the others were given, defaulted or reported missing.
PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, std::size_t nargsf,
                              PyObject* kwnames) {
  auto* f = reinterpret_cast<FunctionObject*>(callable);
  const FunctionData& d = *f->data;
  // Tested before any binding, so for such a function `params` is not enforced here: counts and
  // names are the implementation's to check.
  if (d.call) return run_call(f, args, nargsf, kwnames);
  // The raw value may carry PY_VECTORCALL_ARGUMENTS_OFFSET in its top bit; used unmasked it would
  // be a huge count.
  const std::size_t nargs = PyVectorcall_NARGS(nargsf);
  const std::size_t nparams = d.params.size();

  // Every parameter given by position: the caller's own array is the argument slots.
  if (d.plain && nargs == nparams && (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0)) {
    return run(f, args, nargs);
  }

  PyObject* inline_slots[kInlineSlots];
  std::unique_ptr<PyObject*[]> heap_slots;
  PyObject** bound = inline_slots;
  if (nparams > kInlineSlots) {
    // This runs outside the try block, so a throwing new would let bad_alloc escape into the
    // interpreter; the nothrow form allows an ordinary MemoryError.
    heap_slots.reset(new (std::nothrow) PyObject*[nparams]);
    if (!heap_slots) return PyErr_NoMemory();
    bound = heap_slots.get();
  }
  // Null means "not given yet" in all the steps below, and neither array starts out cleared.
  for (std::size_t i = 0; i < nparams; ++i) bound[i] = nullptr;
  // Owned parts: the *args tuple and the **kwargs dict.
  py::object rest, extra;

  try {
    // 1. Positional arguments, the surplus into *args.
    const std::size_t n_direct = std::min(nargs, d.n_positional);
    for (std::size_t i = 0; i < n_direct; ++i) bound[i] = args[i];
    if (d.varargs >= 0) {
      const std::size_t n_rest = nargs > d.n_positional ? nargs - d.n_positional : 0;
      // Created even when nothing is left over, so the implementation sees an empty tuple and not
      // a null slot.
      rest = steal(PyTuple_New(static_cast<Py_ssize_t>(n_rest)));
      for (std::size_t i = 0; i < n_rest; ++i) {
        // PyTuple_SET_ITEM steals a reference while the argument array only lends its own, so each
        // item needs a new one.
        PyTuple_SET_ITEM(rest.ptr(), static_cast<Py_ssize_t>(i), Py_NewRef(args[d.n_positional + i]));
      }
      bound[d.varargs] = rest.ptr();
    }
    if (d.varkw >= 0) {
      extra = steal(PyDict_New());
      bound[d.varkw] = extra.ptr();
    }
    // 2. Keywords, matched by name.
    std::size_t kwonly_given = 0;
    if (kwnames != nullptr) {
      const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
      for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        // Keyword values follow the positional ones in the same array: for f(1, 2, c=3), nargs is
        // 2 and the value of `c` is args[2].
        PyObject* value = args[nargs + static_cast<std::size_t>(k)];
        const std::ptrdiff_t slot = keyword_slot(d, key);
        if (slot >= 0) {
          // The slot was filled by position, as in f(1, a=2) where `a` is the first parameter, or
          // by an earlier keyword of the same name.
          if (bound[slot] != nullptr) {
            return type_error(qualname_of(f) + "() got multiple values for argument '" + text_of(key) + "'");
          }
          bound[slot] = value;
          // Counted only for the wording of the error for surplus positional arguments.
          if (d.params[static_cast<std::size_t>(slot)].kind == ParamKind::KeywordOnly) ++kwonly_given;
        } else if (d.varkw < 0) {
          return type_error(qualname_of(f) + "() got an unexpected keyword argument '" + text_of(key) + "'");
        } else if (PyDict_SetItem(extra.ptr(), key, value) != 0) {
          return nullptr;
        }
      }
    }
    // 3. Too many positional arguments.
    if (nargs > d.n_positional && d.varargs < 0) {
      std::string sig;
      bool many = d.n_positional != 1;
      // With defaults the accepted count is a range and the noun is always plural: f(a, b=0) given
      // three arguments says "takes from 1 to 2 positional arguments but 3 were given".
      if (d.n_defaults > 0) {
        sig = "from " + std::to_string(d.n_positional - d.n_defaults) + " to " + std::to_string(d.n_positional);
        many = true;
      } else {
        sig = std::to_string(d.n_positional);
      }
      std::string kwonly_sig;
      // For f(a, *, k) called as f(1, 2, k=3) the text becomes "takes 1 positional argument but 2
      // positional arguments (and 1 keyword-only argument) were given".
      if (kwonly_given > 0) {
        kwonly_sig = " positional argument" + plural(nargs) + " (and " + std::to_string(kwonly_given) +
                     " keyword-only argument" + plural(kwonly_given) + ")";
      }
      return type_error(qualname_of(f) + "() takes " + sig + " positional argument" + (many ? "s" : "") +
                        " but " + std::to_string(nargs) + kwonly_sig + " " +
                        ((nargs == 1 && kwonly_given == 0) ? "was" : "were") + " given");
    }
    // 4. Missing positional arguments, then defaults.
    bool missing_any = false;
    // A first pass only looks for a gap, so that a successful call builds no vector of names.
    for (std::size_t i = 0; i < d.n_positional; ++i) {
      if (bound[i] == nullptr && d.defaults[i] == nullptr) missing_any = true;
    }
    if (missing_any) {
      std::vector<std::string> missing;
      for (std::size_t i = 0; i < d.n_positional; ++i) {
        if (bound[i] == nullptr && d.defaults[i] == nullptr) missing.push_back(d.params[i].name);
      }
      return type_error(qualname_of(f) + "() missing " + std::to_string(missing.size()) +
                        " required positional argument" + plural(missing.size()) + ": " + quoted_list(missing));
    }
    // 5. Defaults, and keyword-only arguments.
    for (std::size_t i = 0; i < nparams; ++i) {
      // Slots stay borrowed: no reference is taken for a default.
      if (bound[i] == nullptr && d.defaults[i] != nullptr) bound[i] = d.defaults[i];
      // `missing_any` is still false on entry to this loop, since the previous step returns when
      // it is set; from here it stands for keyword-only parameters alone.
      if (bound[i] == nullptr && d.params[i].kind == ParamKind::KeywordOnly) missing_any = true;
    }
    if (missing_any) {
      std::vector<std::string> missing;
      for (std::size_t i = 0; i < nparams; ++i) {
        if (bound[i] == nullptr && d.params[i].kind == ParamKind::KeywordOnly) missing.push_back(d.params[i].name);
      }
      return type_error(qualname_of(f) + "() missing " + std::to_string(missing.size()) +
                        " required keyword-only argument" + plural(missing.size()) + ": " +
                        quoted_list(missing));
    }
  } catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
  // The defaults are borrowed from the function, which the caller holds for the call.
  return run(f, bound, nparams);
}

// Access through an instance yields a bound method that puts `obj` in front of the arguments;
// access through the class, where `obj` is null, yields the function itself.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

// Reports the owned references that could be part of a cycle. The type is included because
// instances of a heap type own a reference to it; the name strings are left out, as a string
// refers to nothing.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(f->dict);
  Py_VISIT(f->module);
  Py_VISIT(f->doc);
  Py_VISIT(f->signature);
  Py_VISIT(f->state);
  Py_VISIT(f->closure);
  if (f->data != nullptr) {
    for (PyObject* v : f->data->defaults) Py_VISIT(v);
  }
  return 0;
}

int function_clear(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->module);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->signature);
  Py_CLEAR(f->closure);  // a call after this raises SystemError (Args::closure)
  // Defaults become None rather than absent, so the declared signature keeps its shape; the
  // state object stays (its own clear empties it) for implementations still running.
  if (f->data != nullptr) {
    for (PyObject*& v : f->data->defaults) {
      // Py_SETREF stores None before it drops the old value, whose finalizer may run Python code
      // that looks at this function.
      if (v != nullptr && v != Py_None) Py_SETREF(v, Py_NewRef(Py_None));
    }
  }
  return 0;
}

// Untracking comes first, so that a collection triggered by the releases below cannot traverse a
// half-dismantled object. function_clear() must precede the deletion of `data`, whose defaults it
// walks. The type is read beforehand and released last, because tp_free destroys `self` and the
// instance held a reference to its type.
void function_dealloc(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (f->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
  function_clear(self);
  Py_CLEAR(f->state);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  delete f->data;
  f->data = nullptr;
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* function_repr(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  if (f->qualname == nullptr) return PyUnicode_FromFormat("<function at %p>", self);
  return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

// A null value means the attribute is being deleted, which is refused along with non-strings, so a
// failed assignment leaves the old text in place.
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
  auto* f = reinterpret_cast<FunctionObject*>(self);
  if (f->qualname == nullptr) Py_RETURN_NONE;
  return Py_NewRef(f->qualname);
}
int set_qualname(PyObject* self, PyObject* value, void*) {
  return set_text(&reinterpret_cast<FunctionObject*>(self)->qualname, value, "__qualname__");
}

PyObject* get_defaults(PyObject* self, void*) {
  const FunctionData* data = reinterpret_cast<FunctionObject*>(self)->data;
  if (data == nullptr || data->n_defaults == 0) Py_RETURN_NONE;
  const FunctionData& d = *data;
  PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(d.n_defaults));
  if (t == nullptr) return nullptr;
  Py_ssize_t j = 0;
  // Relies on defaulted positional parameters being the last ones: with three positionals and one
  // default, only index 2 is read. An earlier gap would put a null into the tuple.
  for (std::size_t i = d.n_positional - d.n_defaults; i < d.n_positional; ++i) {
    PyTuple_SET_ITEM(t, j++, Py_NewRef(d.defaults[i]));
  }
  return t;
}

// Builds a new dict for each read, so changing the result does not change the function's defaults.
// The dict is created at the first default found, which leaves None for a function without any.
PyObject* get_kwdefaults(PyObject* self, void*) {
  const FunctionData* data = reinterpret_cast<FunctionObject*>(self)->data;
  if (data == nullptr) Py_RETURN_NONE;
  const FunctionData& d = *data;
  PyObject* out = nullptr;
  for (std::size_t i = 0; i < d.params.size(); ++i) {
    if (d.params[i].kind == ParamKind::KeywordOnly && d.defaults[i] != nullptr) {
      if (out == nullptr && (out = PyDict_New()) == nullptr) return nullptr;
      if (PyDict_SetItem(out, d.names[i], d.defaults[i]) < 0) {
        Py_DECREF(out);
        return nullptr;
      }
    }
  }
  if (out == nullptr) Py_RETURN_NONE;
  return out;
}

// An explicitly assigned signature wins, even over `__wrapped__`. Otherwise one is built from the
// declared parameters on each read and not stored, so it follows the current defaults.
PyObject* get_signature(PyObject* self, void*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  if (f->signature != nullptr) return Py_NewRef(f->signature);
  if (f->data == nullptr) Py_RETURN_NONE;
  // A wrapper finished with functools.wraps has no signature of its own, as a Python function
  // has none: inspect.signature then follows __wrapped__ to the wrapped function's.
  if (f->dict != nullptr) {
    PyObject* key = PyUnicode_FromString("__wrapped__");
    if (key == nullptr) return nullptr;
    int wrapping = PyDict_Contains(f->dict, key);
    Py_DECREF(key);
    if (wrapping < 0) return nullptr;
    if (wrapping == 1) {
      PyErr_SetString(PyExc_AttributeError, "__signature__");
      return nullptr;
    }
  }
  try {
    py::module_ inspect = import("inspect");
    py::object parameter = inspect.attr("Parameter");
    py::list params;
    for (std::size_t i = 0; i < f->data->params.size(); ++i) {
      const Param& p = f->data->params[i];
      PyObject* default_value = f->data->defaults[i];
      const char* kind = "POSITIONAL_OR_KEYWORD";
      if (p.kind == ParamKind::VarPositional) kind = "VAR_POSITIONAL";
      if (p.kind == ParamKind::KeywordOnly) kind = "KEYWORD_ONLY";
      if (p.kind == ParamKind::VarKeyword) kind = "VAR_KEYWORD";
      if (default_value != nullptr) {
        params.append(parameter(p.name, parameter.attr(kind),
                                py::arg("default") = py::reinterpret_borrow<py::object>(default_value)));
      } else {
        // Leaving the argument out marks the parameter as required; passing None would declare
        // None as its default.
        params.append(parameter(p.name, parameter.attr(kind)));
      }
    }
    return inspect.attr("Signature")(params).release().ptr();
  } catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
}

// Accepts any object unchecked. Deleting the attribute arrives as a null value and brings back the
// computed signature.
int set_signature(PyObject* self, PyObject* value, void*) {
  Py_XSETREF(reinterpret_cast<FunctionObject*>(self)->signature, Py_XNewRef(value));
  return 0;
}

// Pickled (and copied) by reference, as the interpreter does for its own functions.
PyObject* function_reduce(PyObject* self, PyObject*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  if (f->qualname == nullptr) Py_RETURN_NONE;
  // A string returned from __reduce__ is taken by pickle as a global name to look up in the
  // object's module, so unpickling works only while the function is reachable under its
  // __qualname__ there. The copy module returns the same object.
  return Py_NewRef(f->qualname);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// An entry without a setter is read-only: assigning to __defaults__ or __kwdefaults__ raises
// AttributeError.
PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, set_signature, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The three offset entries are not ordinary attributes: type creation from a spec reads them to
// learn where instances keep their dict, weak reference list and vectorcall pointer. `__module__`
// and `__doc__` are plain writable slots.
PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {},
};

// tp_call goes through PyVectorcall_Call, which unpacks a tuple and dict into the vectorcall
// layout, so both calling conventions end in function_vectorcall().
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

// The method descriptor flag lets the interpreter call obj.f(x) with `obj` as the first positional
// argument and no temporary bound method, which must stay equivalent to what function_descr_get()
// produces.
PyType_Spec function_spec = {
    "zelto.function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

// One type for every module of the interpreter; only make_function() makes instances.
PyTypeObject* function_type() { return shared_type("zelto.function", &function_spec); }

}  // namespace

// An empty py::object means the parameter is required, which differs from a default of None: that
// is a real object and goes through the overload below.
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

// Takes over the spec's parameters, implementations and references. Parameters must be listed as
// Python would declare them, positional ones first and defaulted ones last among them, because
// binding uses their index as the argument position and nothing here checks the order.
py::object make_function(FunctionSpec spec) {
  auto data = std::make_unique<FunctionData>();
  data->params = std::move(spec.params);
  data->impl = std::move(spec.impl);
  data->call = std::move(spec.call);
  data->plain = true;
  for (std::size_t i = 0; i < data->params.size(); ++i) {
    Param& p = data->params[i];
    PyObject* interned = PyUnicode_InternFromString(p.name.c_str());
    if (interned == nullptr) throw py::error_already_set();
    data->names.push_back(interned);
    // The reference moves out of the Param, whose own default_value is empty from then on;
    // `defaults` becomes the single owner.
    data->defaults.push_back(p.default_value ? p.default_value.release().ptr() : nullptr);
    switch (p.kind) {
      case ParamKind::PositionalOrKeyword:
        ++data->n_positional;
        if (data->defaults.back() != nullptr) ++data->n_defaults;
        break;
      case ParamKind::VarPositional:
        data->varargs = static_cast<std::ptrdiff_t>(i);
        data->plain = false;
        break;
      case ParamKind::VarKeyword:
        data->varkw = static_cast<std::ptrdiff_t>(i);
        data->plain = false;
        break;
      case ParamKind::KeywordOnly:
        data->plain = false;
        break;
    }
  }
  PyTypeObject* type = function_type();
  // The memory comes back with only the object header set, so each field has to be assigned before
  // the object is tracked or released. `data` stays in its unique_ptr until then, so a failed
  // allocation still frees it.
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
  f->state = spec.state ? spec.state.release().ptr() : nullptr;
  f->closure = spec.closure ? spec.closure.release().ptr() : nullptr;
  f->data = data.release();
  PyObject_GC_Track(f);
  // The string results are checked only now, when the object is complete: dropping the reference
  // runs function_dealloc(), which reads the other fields and tolerates null strings.
  if (f->name == nullptr || f->qualname == nullptr || f->module == nullptr || f->doc == nullptr) {
    Py_DECREF(f);
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
}

// Defines a module-level function: its qualified name equals its name, and its __module__ is read
// from the module, so pickling by reference can find it. The module's state object is attached for
// the implementation to use.
py::object def(py::module_ m, const char* name, std::vector<Param> params, Impl impl, const char* doc) {
  py::object f = make_function(FunctionSpec{name, name, m.attr("__name__").cast<std::string>(), doc,
                                            std::move(params), std::move(impl), detail::state_object_of(m)});
  m.attr(name) = f;
  return f;
}

}  // namespace zelto::py
