// Binding support shared by every extension module of the package: the function type that
// behaves like a Python function, the class builder, exact `with` scopes, raising with implicit
// context, logging helpers, zero-copy buffers and call-time lookups. Modules use these and do
// not re-implement them.
//
// Writing a module
// ----------------
// Keep what the module's calls need in its state, made once at load: interned names for the
// attributes, methods and keywords it uses, kwnames tuples for keyword calls, and the objects it
// holds. Functions defined after module_state() hold the state, so the garbage collector sees
// it; never capture a py::object (the module, a class) in an implementation.
//
//     struct State : zp::ModuleState {
//       py::handle level = name("level");                      // a name used on a hot path
//       py::handle kw_view_modify = kwnames({"view", "modify"}); // keywords of one call site
//     };
//
//     py::object encode(const zp::Args& a) {
//       State& st = a.state<State>();
//       // A call-time lookup is one attribute read of the module: tests may replace `json`.
//       py::object json = st.lookup("json");
//       py::object text = st.method(json, "dumps", a.get("value"));  // no bound-method object
//       st.set(a.get("self"), "_text", text);                          // obj._text = text
//       py::object ns = st.lookup("SimpleNamespace");
//       return zp::call_kw(ns, st.kw_view_modify, st.get(text, "upper"), py::none());
//     }
//
//     PYBIND11_MODULE(example, m) {
//       State& st = zp::module_state<State>(m);  // first: later definitions hold it
//       m.attr("json") = zp::import("simplejson");
//       zp::def(m, "encode", {zp::arg("self"), zp::arg("value")}, encode);
//     }
//
// st.n("literal") (and get/set/method/lookup, which use it) interns a string literal once and
// finds it by address afterwards; pass literals only. Arguments are read by their declared name
// (a.get("value")) wherever a reordering of the parameters would shift them silently. Keyword
// calls pass the values last with an interned kwnames tuple. Normal paths raise no C++ exception:
// a lookup that may fail uses getattr_opt or a PyObject* API and tests the result. The shared
// checks live here: require_bytes, to_u64, utf8_view, require_valid, ne_from_eq, fields_equal,
// set_user_id / set_time, build_record, require_encodable. A module keeps no handle of itself:
// st.this_module(), and st.lookup(name) for its names read at call time.
//
// That style is for hot paths (per record, per key, per container, per column value), and for the
// session's request, which every server call passes through. Other code whose every call ends in
// network or disk I/O (the providers, the client, the object store, the local store) is written
// for its reader instead: plain py::object attribute calls (`client.attr("get")(...)`), pybind11
// keywords (`py::arg("auth") = false`), texts built where they are used; the round trip dwarfs
// the lookups.
//
// Logging: the trace gate st.trace_enabled() (the "zelto" logger's own level exactly DEBUG) is
// for the lines that documentation ties to it (the `logged` decorator, equality traces). Every
// other DEBUG line is built only once debug_enabled(logger) says a handler will see it; a text
// made here is logged as the message itself with log(logger, level, text).
//
// Texts from outside (the network, the application) become C++ strings through message_text,
// which carries a lone surrogate or a NUL and never fails a conversion.
//
// Network calls: a failure that may carry a call's secrets leaves through raise_without_secrets
// with the call's CallParts; a text shown while the call runs loses them through CallMask; the
// HTTP library's records made during a server call or an object-store transfer are masked while
// its MaskedInHttpRecords lives (the filter is installed once, by mask_http_library_logs).
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/crypto.hpp"
#include "core/mask.hpp"
#include "core/record.hpp"

namespace zelto::py {

// ---------------------------------------------------------------------------------------------
// Module initialization
// ---------------------------------------------------------------------------------------------

inline constexpr const char* kNeedsMainInterpreter =
    "The zelto package needs the main interpreter: on Python 3.11 it cannot be imported in a "
    "sub-interpreter.";

// Whether a module of the package may be set up in the running interpreter; false with ImportError
// set when not. Before 3.12 the binding library keeps one set of internals per process and takes
// the GIL through PyGILState_Ensure, which in a sub-interpreter waits for ever on the GIL that
// interpreter already holds: the import would hang, so it is refused before the library runs. From
// 3.12 its internals are per interpreter and a sub-interpreter loads the package like the main one
// (one with a GIL of its own is refused by CPython, as the modules do not declare support for it).
// Also the binding library's own check that the interpreter is the one the module was built for.
inline bool may_initialize_module() {
  const char* runtime = Py_GetVersion();
  const std::string built = std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION);
  if (std::string_view(runtime).substr(0, built.size()) != built ||
      (runtime[built.size()] >= '0' && runtime[built.size()] <= '9')) {
    PyErr_Format(PyExc_ImportError,
                 "Python version mismatch: module was compiled for Python %s, but the interpreter "
                 "version is incompatible: %s.",
                 built.c_str(), runtime);
    return false;
  }
#if PY_VERSION_HEX < 0x030C0000
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_SetString(PyExc_ImportError, kNeedsMainInterpreter);
    return false;
  }
#endif
  return true;
}

}  // namespace zelto::py

// The init function that PYBIND11_MODULE writes begins with this check, before the binding library
// touches its internals: every module of the package that includes this header makes it there.
#ifndef PYBIND11_CHECK_PYTHON_VERSION
#error "the binding library no longer names its first check of module init PYBIND11_CHECK_PYTHON_VERSION"
#endif
#undef PYBIND11_CHECK_PYTHON_VERSION
#define PYBIND11_CHECK_PYTHON_VERSION                     \
  {                                                       \
    if (!::zelto::py::may_initialize_module()) return nullptr; \
  }

namespace zelto::py {

namespace py = pybind11;

// ---------------------------------------------------------------------------------------------
// Declared signatures
// ---------------------------------------------------------------------------------------------

enum class ParamKind { PositionalOrKeyword, VarPositional, KeywordOnly, VarKeyword };

struct Param {
  std::string name;
  ParamKind kind = ParamKind::PositionalOrKeyword;
  py::object default_value;  // empty handle: required
  bool has_default() const { return static_cast<bool>(default_value); }
};

// Required positional-or-keyword parameter, and one with a default fixed at definition.
Param arg(const char* name);
Param arg(const char* name, py::object default_value);
// *args, keyword-only parameters, **kwargs.
Param star(const char* name);
Param kwonly(const char* name);
Param kwonly(const char* name, py::object default_value);
Param starstar(const char* name);

class ModuleState;

// Arguments bound by the declared signature, one slot per parameter in declaration order.
// A *args slot holds a tuple, a **kwargs slot a dict. The handles are valid for the call.
class Args {
 public:
  // For callers that bind arguments themselves.
  explicit Args(std::vector<py::object> values);
  // Arguments of one call of a function object (no copies: the slots are the caller's).
  Args(PyObject* const* slots, std::size_t size, const std::vector<Param>* params, ModuleState* state)
      : slots_(slots), size_(size), params_(params), state_(state) {}

  py::handle operator[](std::size_t i) const { return slots_[i]; }
  py::handle self() const { return slots_[0]; }
  // The argument of the parameter declared as `name` (a fault of the module when there is none).
  py::handle get(const char* name) const;
  py::tuple tuple(std::size_t i) const { return py::reinterpret_borrow<py::tuple>(slots_[i]); }
  py::dict dict(std::size_t i) const { return py::reinterpret_borrow<py::dict>(slots_[i]); }
  py::tuple tuple(const char* name) const { return py::reinterpret_borrow<py::tuple>(get(name)); }
  py::dict dict(const char* name) const { return py::reinterpret_borrow<py::dict>(get(name)); }
  std::size_t size() const { return size_; }
  ModuleState* state_or_null() const { return state_; }
  // Item `i` of the function's closure (FunctionSpec::closure).
  py::handle closure(std::size_t i) const;
  void set_closure(PyObject* closure) { closure_ = closure; }

  // The state of the module that defined the function (see module_state()).
  template <class T>
  T& state() const {
    return *static_cast<T*>(checked_state());
  }

 private:
  ModuleState* checked_state() const;

  std::vector<py::object> owned_;
  PyObject* const* slots_ = nullptr;
  std::size_t size_ = 0;
  const std::vector<Param>* params_ = nullptr;
  ModuleState* state_ = nullptr;
  PyObject* closure_ = nullptr;
};

// One call as the caller made it (the vectorcall form), for a function that hands its arguments
// on: nothing is bound, and no *args tuple or **kwargs dict is made.
struct Call {
  PyObject* const* args;
  std::size_t nargsf;
  PyObject* kwnames;  // nullptr: no keywords
  const Args* function;  // state and closure of the called function (no arguments bound)

  std::size_t nargs() const { return PyVectorcall_NARGS(nargsf); }
  // The call made again on `f`, with the very same arguments.
  py::object forward(py::handle f) const;
  // The positional arguments as a new tuple and the keyword arguments as a new dict.
  py::tuple positional() const;
  py::dict keywords() const;
};
using CallImpl = std::function<py::object(const Call&)>;

// An implementation returns the result; an empty py::object means None, or, when a Python error
// is pending, that error (see pending_error()).
using Impl = std::function<py::object(const Args&)>;

struct FunctionSpec {
  std::string name;
  std::string qualname;
  std::string module;
  const char* doc = nullptr;  // nullptr: __doc__ is None
  std::vector<Param> params;
  Impl impl;
  py::object state;  // the module state object the function holds (empty: none)
  // A tuple of the objects the implementation keeps (Args::closure), seen by the collector.
  py::object closure = py::object();
  // When set, calls go to it unbound (the declared parameters serve introspection only; declare
  // them as {star("args"), starstar("kwargs")}) and `impl` is not used.
  CallImpl call = CallImpl();
};

// A new function object: binds as a method, has a __dict__, exact names and documentation,
// __defaults__/__kwdefaults__/__signature__ from the declared parameters, and CPython's own
// argument errors.
py::object make_function(FunctionSpec spec);

// Defines a module-level function and binds it as `m.<name>`.
py::object def(py::module_ m, const char* name, std::vector<Param> params, Impl impl,
               const char* doc = nullptr);

// ---------------------------------------------------------------------------------------------
// Classes
// ---------------------------------------------------------------------------------------------

// Builds an ordinary Python class through its metaclass: type(bases[0])(name, bases, namespace).
// Members keep the order in which they are added.
class ClassBuilder {
 public:
  ClassBuilder(py::module_ m, const char* name, py::tuple bases = py::tuple(), const char* doc = nullptr);

  // Methods take `self` as their first declared parameter.
  ClassBuilder& method(const char* name, std::vector<Param> params, Impl impl, const char* doc = nullptr);
  ClassBuilder& staticmethod(const char* name, std::vector<Param> params, Impl impl,
                             const char* doc = nullptr);
  // Read-only property; the getter is called with (self).
  ClassBuilder& property(const char* name, Impl getter, const char* doc = nullptr);
  // Property with a setter whose second parameter is named `setter_param`; the setter's Args are
  // (self, value).
  ClassBuilder& property(const char* name, Impl getter, const char* setter_param, Impl setter,
                         const char* doc = nullptr);
  ClassBuilder& attr(const char* name, py::object value);

  // Creates the class; the module attribute is not bound (callers bind it in their load order).
  py::object finish();

  const std::string& qualname() const { return name_; }

  // A function object named as a member of this class ("Class.name"), for callers that wrap it
  // (a decorator) before adding it with attr().
  py::object function(const char* name, std::vector<Param> params, Impl impl, const char* doc = nullptr);

 private:

  py::module_ module_;
  std::string name_;
  py::tuple bases_;
  py::dict namespace_;
};

// ---------------------------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------------------------

// Throws the Python exception `type(message)`; the text object form carries any text as it is.
[[noreturn]] void raise(py::handle type, const std::string& message);
[[noreturn]] void raise(py::handle type, py::handle message);
[[noreturn]] void raise(py::handle type);  // no arguments
[[noreturn]] void raise_assertion();       // AssertionError(), made whether or not -O is in force
// Raises an exception instance already made, as `raise error` does.
[[noreturn]] void raise_instance(py::handle error);

// Raises `type(message)` (or `type()` when message is null) while `caught` counts as the exception
// being handled: the new exception's __context__ is `caught`, its __cause__ is unset, exactly as
// a `raise` inside an `except` block.
[[noreturn]] void raise_in_context(const py::error_already_set& caught, py::handle type,
                                   const char* message);
// The same with an exception instance already made.
[[noreturn]] void raise_instance_in_context(const py::error_already_set& caught, py::handle exc);

// UnboundLocalError in the interpreter's words, for an operation whose `with` scope swallowed the
// failure that was to set local `variable`: what the same function written in Python raises.
[[noreturn]] void raise_unbound_local(const char* variable);

// Raises `caught` again without the decrypted data it may carry, for errors raised while
// decrypted bytes are decoded or parsed. Decoders put their whole input on their errors (a JSON
// error's `doc`, a Unicode error's `object` and `args`) and the frames of a traceback hold it as
// locals. For every exception the call raised (see for_each_call_exception): `doc` becomes empty,
// a Unicode decoding error's input becomes zeros of its length (keeping the one offending byte its
// message shows) and the traceback is dropped. Class, message and positions stay.
[[noreturn]] void raise_without_decrypted_data(const py::error_already_set& caught);

// Runs `body` while `caught` counts as the exception being handled, as inside an `except`
// block: `logger.exception(...)` records its traceback, and an exception raised meanwhile gets it
// as __context__. The handled exception in force before is restored afterwards.
class Handling {
 public:
  explicit Handling(const py::error_already_set& caught) : previous_(PyErr_GetHandledException()) {
    // As an `except` clause does, the exception carries the traceback it was caught with.
    if (caught.trace()) PyException_SetTraceback(caught.value().ptr(), caught.trace().ptr());
    PyErr_SetHandledException(caught.value().ptr());
  }
  ~Handling() {
    PyErr_SetHandledException(previous_);
    Py_XDECREF(previous_);
  }
  Handling(const Handling&) = delete;
  Handling& operator=(const Handling&) = delete;

 private:
  PyObject* previous_;
};
template <class F>
auto while_handling(const py::error_already_set& caught, F&& body) -> decltype(body()) {
  Handling handling(caught);
  return body();
}

// Turns the C++ exception being handled into a pending Python error (for code that must return
// nullptr to the interpreter): Python errors are restored unchanged, core argument errors become
// ValueError, record errors construct's errors, bad_alloc MemoryError.
void set_python_error_from_current_exception();

// Runs `body`; a C++ exception other than a Python error is converted to the Python error it
// stands for and rethrown as py::error_already_set, so callers see one kind of failure.
template <class F>
auto python_errors_only(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (py::error_already_set&) {
    throw;
  } catch (...) {
    set_python_error_from_current_exception();
    throw py::error_already_set();
  }
}

// ---------------------------------------------------------------------------------------------
// Runtime helpers
// ---------------------------------------------------------------------------------------------

// The module from sys.modules, imported when absent. Never cache the result in a static.
py::module_ import(const char* name);
// `module.attr` looked up now (for names that tests may replace).
py::object lookup(const char* module, const char* attr);

// Truth test with the interpreter's rules; errors propagate.
bool truthy(py::handle value);
bool is_text(py::handle value);   // str or a subclass
bool is_bytes(py::handle value);  // bytes or a subclass
// The UTF-8 bytes of a text. The codec's own error would carry the whole text in its arguments,
// and the text may be a password or a private key: the UnicodeEncodeError raised in its place
// holds only the characters that cannot be encoded.
py::bytes utf8_bytes(py::handle text);

// Runs `body(value)` inside `with manager as value:` exactly as the interpreter drives it:
// `__enter__` and `__exit__` are found on the type and bound to the manager through their
// descriptors (a static or class method works as in a `with` statement), the exit always runs,
// receives the exception of a failing body, and a true result suppresses it.
py::object with_scope(py::handle manager, const std::function<py::object(py::handle)>& body);

// Logging. Levels as in the logging module.
inline constexpr int kDebug = 10, kInfo = 20, kWarning = 30, kError = 40;
py::object get_logger(const char* name);
// logger.log(level, message, *args): arguments are formatted lazily by logging itself.
void log(py::handle logger, int level, const char* message, py::tuple args = py::tuple());
// logger.log(level, text): a text made here is the message itself, never %-formatted.
void log(py::handle logger, int level, py::handle text);
// logger.isEnabledFor(DEBUG): the gate of every DEBUG line that is built before it is logged.
bool debug_enabled(py::handle logger);
// str(value) as UTF-8, for a message built in C++ from a text of the network or the application:
// a character that UTF-8 cannot encode (a lone surrogate) is written as its backslash escape, a
// NUL is kept. An error of the value's own __str__ propagates; a conversion never fails.
std::string message_text(py::handle value);
// logger.exception(message, *args) with `caught` as the exception being handled: an ERROR
// record carrying that exception's traceback.
void log_exception(py::handle logger, const py::error_already_set& caught, const char* message,
                   py::tuple args = py::tuple());

// Zero-copy view of a bytes object (or subclass). The object must outlive the view.
core::ByteView bytes_view(py::handle value);
// A new bytes object of `size` bytes filled in place by `fill`.
// Buffers of a few hundred KiB and more have their pages faulted in with one call before `fill`
// runs (first-touch faults can cost as much as a cipher pass over the same bytes).
py::bytes new_bytes(std::size_t size, const std::function<void(std::uint8_t*)>& fill);
// A copy of `data` in a new bytes object; large copies run with the GIL released.
py::bytes to_bytes(core::ByteView data);

// A held buffer of any bytes-like object (bytes, bytearray, memoryview...).
class Buffer {
 public:
  explicit Buffer(py::handle value);  // throws error_already_set (TypeError) for non-buffers
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  core::ByteView view() const;

 private:
  Py_buffer buffer_{};
};

// Releases the GIL for native work on inputs at least this large.
inline constexpr std::size_t kReleaseGilAbove = 64 * 1024;
template <class F>
void run_native(std::size_t size, F&& work) {
  if (size >= kReleaseGilAbove) {
    py::gil_scoped_release release;
    work();
  } else {
    work();
  }
}

// new_bytes whose `fill` is native work only: it runs with the GIL released for large sizes.
template <class F>
py::bytes new_bytes_native(std::size_t size, F&& fill) {
  return new_bytes(size, [&](std::uint8_t* out) { run_native(size, [&] { fill(out); }); });
}

// JSON replies: the objects of a UTF-8 JSON text built straight from its bytes, with no text copy
// of the whole body, equal in value and type at every level to what the HTTP library's decoder
// (simplejson, or the standard library's json) gives for the decoded text: member names in order,
// a repeated name in its first place with its last value, integers of any size, other numbers as
// float(text) makes them, escaped surrogate pairs joined and a lone one kept; NaN, Infinity and
// -Infinity as floats when `constants` (the decoder's default decides). Empty ("not mine", no
// error pending) for anything else, for the caller to hand to that decoder, whose errors and odd
// cases are then its own: not JSON, not strict UTF-8, a byte order mark, a control character in a
// string, nesting beyond 200 levels, an integer beyond the interpreter's limit of digits, nothing
// at all. Only a failure of the interpreter itself (memory) raises.
std::optional<py::object> decode_json_reply(core::ByteView utf8, bool constants);

// ---------------------------------------------------------------------------------------------
// Module state, interned names and fast calls
// ---------------------------------------------------------------------------------------------

// A new reference from a C API call: nullptr becomes the pending Python error.
inline py::object steal(PyObject* result) {
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// What a module keeps for its calls: interned names (held for the module's life; text cannot
// form reference cycles, so the collector need not see them) and held objects (imported modules,
// classes, cached stock objects), which the garbage collector traverses and clears. Derive a
// struct with the module's own members; see "Writing a module" above.
class ModuleState {
  // First, so that they exist before the name members below are made.
  std::vector<PyObject*> names_;
  std::vector<PyObject*> held_;
  PyObject* zelto_logger_ = nullptr;
  PyObject* module_ = nullptr;  // borrowed from held_
  bool cleared_ = false;
  // Interned names of string literals, keyed by the literal's address (see n()).
  struct Slot {
    const char* key;
    PyObject* name;
  };
  std::vector<Slot> literals_ = std::vector<Slot>(256, Slot{nullptr, nullptr});
  std::size_t literal_count_ = 0;
  py::handle intern_literal(const char* literal);

 public:
  ModuleState() = default;
  virtual ~ModuleState();
  ModuleState(const ModuleState&) = delete;
  ModuleState& operator=(const ModuleState&) = delete;

  // An interned str, made once.
  py::handle name(const char* text);
  // An interned tuple of interned names, for the kwnames of keyword calls.
  py::handle kwnames(std::initializer_list<const char*> names);
  // Keeps a reference to `value` that the collector sees; returns it borrowed.
  py::handle hold(py::object value);
  // The module `dotted`, imported now and held.
  py::handle hold_import(const char* dotted);

  // The trace gate: true when the logger "zelto" has its own level set to exactly DEBUG, as
  // `level == logging.DEBUG` judges it (10.0 or an int subclass of 10 counts; a level of any size
  // or type that is not equal is simply closed). The logger is held: no getLogger call per test.
  bool trace_enabled();

  // The interned name of a string literal, made on first use and found by the literal's address
  // afterwards (a few nanoseconds): st.n("data"). Pass literals only, never a computed text.
  py::handle n(const char* literal) {
    const std::size_t mask = literals_.size() - 1;
    for (std::size_t i = (reinterpret_cast<std::uintptr_t>(literal) >> 3) & mask;; i = (i + 1) & mask) {
      const Slot& slot = literals_[i];
      if (slot.key == literal) return slot.name;
      if (slot.key == nullptr) return intern_literal(literal);
    }
  }
  // `cls.<literal>` as the class itself holds it (no descriptor bound), held: the original that
  // member_is() compares with.
  py::handle hold_member(py::handle cls, const char* literal) {
    return hold(py::reinterpret_borrow<py::object>(
        _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), n(literal).ptr())));
  }
  // The module this state belongs to (held). A module keeps no handle of its own beside it.
  py::handle this_module() const { return module_; }
  void set_module(py::handle m);
  // A module-level name read at call time, as a Python function reads its globals: one attribute
  // read of this module (tests replace the names). By literal, or by a name interned at load.
  py::object lookup(const char* literal) { return steal(PyObject_GetAttr(module_, n(literal).ptr())); }
  py::object lookup(py::handle name) const { return steal(PyObject_GetAttr(module_, name.ptr())); }
  // obj.<literal>, obj.<literal> = value, obj.<literal>(*args) with interned names.
  py::object get(py::handle obj, const char* literal) { return steal(PyObject_GetAttr(obj.ptr(), n(literal).ptr())); }
  void set(py::handle obj, const char* literal, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), n(literal).ptr(), value.ptr()) != 0) throw py::error_already_set();
  }
  template <class... A>
  py::object method(py::handle obj, const char* literal, const A&... args) {
    PyObject* stack[sizeof...(A) + 1] = {obj.ptr(), py::handle(args).ptr()...};
    return steal(PyObject_VectorcallMethod(n(literal).ptr(), stack,
                                           (sizeof...(A) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  }

  int traverse(visitproc visit, void* arg);
  void clear();
  // True once the collector has cleared the held objects (the module is being torn down).
  bool cleared() const { return cleared_; }

  // Names the shared helpers use.
  const py::handle n_eq = name("__eq__"), n_get = name("get"), n_datetime = name("datetime"),
                   n_level = name("level");
};

namespace detail {
// The state object bound in the module (as "__zelto_state__") that functions defined after it
// hold; it owns `state`.
py::object attach_state(py::module_ m, ModuleState* state);
ModuleState* state_of(py::handle state_object);
py::object state_object_of(py::handle module);  // empty when the module has none
}  // namespace detail

// The module whose state a function holds (see module_state()), for implementations that read
// module attributes at call time without capturing the module object.
py::module_ module_of(const Args& a);

// Makes the module's state (once, at load). Functions defined afterwards with def() or a
// ClassBuilder of this module hold it, and reach it with Args::state<T>().
template <class T>
T& module_state(py::module_ m) {
  auto* state = new T();
  detail::attach_state(m, state);  // owns it from here on, also when it throws
  state->set_module(m);
  return *state;
}


// For an implementation whose C API call failed and left its Python error set: returning this
// raises that error without a C++ exception on the way.
inline py::object pending_error() { return py::object(); }

// getattr(obj, name) with an interned name.
inline py::object getattr(py::handle obj, py::handle name) { return steal(PyObject_GetAttr(obj.ptr(), name.ptr())); }
// getattr(obj, name, None) without raising: an empty object when the attribute is missing
// (AttributeError, also from a getter); other errors propagate.
py::object getattr_opt(py::handle obj, py::handle name);
// The same with None for a missing attribute; by an interned name, or by text where the code is
// written for reading.
inline py::object getattr_or_none(py::handle obj, py::handle name) {
  py::object value = getattr_opt(obj, name);
  return value ? value : py::none();
}
inline py::object getattr_or_none(py::handle obj, const char* name) { return getattr_or_none(obj, py::str(name)); }
inline void setattr(py::handle obj, py::handle name, py::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) != 0) throw py::error_already_set();
}
// A call-time lookup: `module.name` read now (one attribute read).
inline py::object lookup(py::handle module, py::handle name) { return zelto::py::getattr(module, name); }

// f(*args) through vectorcall, without tuples.
template <class... A>
py::object call(py::handle f, const A&... args) {
  PyObject* stack[sizeof...(A) + 1] = {nullptr, py::handle(args).ptr()...};
  return steal(PyObject_Vectorcall(f.ptr(), stack + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
// obj.name(*args) without a bound-method object.
template <class... A>
py::object call_method(py::handle obj, py::handle name, const A&... args) {
  PyObject* stack[sizeof...(A) + 1] = {obj.ptr(), py::handle(args).ptr()...};
  return steal(PyObject_VectorcallMethod(name.ptr(), stack, (sizeof...(A) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         nullptr));
}
// f(positional..., **dict(zip(kwnames, keyword values))): the last len(kwnames) arguments are
// the keyword values, `kwnames` an interned tuple from ModuleState::kwnames().
template <class... A>
py::object call_kw(py::handle f, py::handle kwnames, const A&... args) {
  PyObject* stack[sizeof...(A) + 1] = {nullptr, py::handle(args).ptr()...};
  const std::size_t nkw = static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames.ptr()));
  return steal(PyObject_Vectorcall(f.ptr(), stack + 1, (sizeof...(A) - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   kwnames.ptr()));
}
// a == b with the interpreter's rules, as a truth value.
bool equal(py::handle a, py::handle b);
// The result of `a == b` as the object the comparison answered.
inline py::object compare_eq(py::handle a, py::handle b) { return steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ)); }

// ---------------------------------------------------------------------------------------------
// Shared checks and members
// ---------------------------------------------------------------------------------------------

// Byte arguments: any bytes-like object, never text. TypeError "<name> must be bytes, not <type>".
void require_bytes(py::handle value, const char* name);
// A non-negative integer (an index: int, bool, or __index__) that fits in 64 bits; OverflowError
// or TypeError as the interpreter words them.
std::uint64_t to_u64(py::handle value);
// The UTF-8 of a text without copying it (the interpreter caches it on the text object, which the
// caller keeps alive). Not text: TypeError "<what> must be text, not <type>". Text that cannot be
// encoded (a lone surrogate): ValueError "<what> cannot be encoded as UTF-8", carrying none of the
// text, which may be a secret.
core::ByteView utf8_view(py::handle text, const char* what);
// The values a validator judges, each refused with "<name> does not meet complexity requirements.".
enum class Credential { Password, Passphrase, Reminder };
// validator(value); a false result is refused with that text, logged at INFO on `logger` and
// raised as ValueError. A validator's own error propagates.
void require_valid(py::handle validator, py::handle value, Credential credential, py::handle logger);
// Text that cannot be encoded (a lone surrogate) passes the validators but could be neither sent
// nor stored: refused with utf8_view's ValueError "<name> cannot be encoded as UTF-8", logged at
// INFO on `logger` first. The message names the value, never shows it. Values that are not text
// pass: their consumer judges them.
void require_encodable(py::handle value, const char* name, py::handle logger);
// __ne__ as the negated truth of the object's own __eq__ (a subclass redefining equality stays
// consistent): declare it with {arg("self"), arg("other")}.
py::object ne_from_eq(const Args& a);
// Field-by-field equality of `self` and `other` (fields given as literals): getattr-or-None on
// both sides, every field compared (also after a difference, so every getter runs), and when the trace gate is open a
// DEBUG record `title` on `logger` followed by `line_format % (name, result)` per field.
bool fields_equal(ModuleState& state, py::handle self, py::handle other, std::initializer_list<const char*> fields,
                  py::handle logger, const char* title, const char* line_format);
// __eq__ of a class whose instances are equal when `other` is of the same kind and holds an equal
// `field` (a literal): one stored record compared whole.
py::object eq_by_field(ModuleState& state, const Args& a, const char* field);
// True while `type(obj).<name>` is still `original` (a class member the module made and holds):
// the module may then do what that member does without calling it. A subclass or a class patched
// later finds its own member and gets it called. Meant for data descriptors (properties), which
// an instance's __dict__ cannot shadow.
inline bool member_is(py::handle obj, py::handle name, py::handle original) {
  return _PyType_Lookup(Py_TYPE(obj.ptr()), name.ptr()) == original.ptr();
}
// Equality's first question: is `other` an instance of `self`'s class? -1 with an error set.
inline int is_same_kind(py::handle self, py::handle other) {
  return PyObject_IsInstance(other.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
}
// Audit-field setters: None stays None; a user id becomes `uuid_class(value)`; a time that is not
// a `datetime_class` becomes `arrow.get(value).datetime`.
void set_user_id(py::handle self, py::handle attribute, py::handle value, py::handle uuid_class);
void set_time(ModuleState& state, py::handle self, py::handle attribute, py::handle value,
              py::handle datetime_class, py::handle arrow_module);

// ---------------------------------------------------------------------------------------------
// Binary records
// ---------------------------------------------------------------------------------------------

// The Python object for a record schema: `build(value)` takes a mapping with an entry per field
// (nested mappings for nested records) and returns bytes; `parse(data)` returns construct
// Container values with the field names. Errors are construct's own classes.
py::object make_record(py::module_ m, const char* name, const core::record::Schema& schema);
// construct Container values for a parsed record.
py::object record_value(const core::record::Schema& schema, const std::vector<core::record::Value>& fields);
// The same with construct's Container class already at hand (read by the caller at call time).
py::object record_value(const core::record::Schema& schema, const std::vector<core::record::Value>& fields,
                        py::handle container_class);
// The same with the field names of record_field_names(schema), made once at load.
py::object record_value(const core::record::Schema& schema, const std::vector<core::record::Value>& fields,
                        py::handle container_class, py::handle names);
// The bytes of a record, sized by the same check that writes it (the writer is bounded by it).
// Large records are written with the GIL released.
py::bytes build_record(const core::record::Schema& schema, const std::vector<core::record::BuildValue>& fields);
// The interned names of a schema's fields, for build_record_value (made once, at load).
py::tuple record_field_names(const core::record::Schema& schema);
// `record.build(value)` of the record object for `schema`: the bytes of the record from a mapping
// of its fields, with that function's errors. `names` from record_field_names(schema), or empty.
py::bytes build_record_value(const core::record::Schema& schema, py::handle value, py::handle names);
// Raises the construct error that stands for `error`.
[[noreturn]] void raise_record_error(const core::record::RecordError& error);


// ---------------------------------------------------------------------------------------------
// Files at the system's level (the local store)
// ---------------------------------------------------------------------------------------------

// The bytes of a path (text, bytes or path-like) as os.fsencode gives them; a path holding a NUL
// is refused with the interpreter's ValueError "embedded null byte".
std::string native_path(py::handle path);
// The interpreter's OSError for errno (FileNotFoundError, IsADirectoryError...), naming `path`.
[[noreturn]] void raise_os_error(py::handle path);
// The same for the errno of a system call made without the GIL, kept until the GIL was held again.
[[noreturn]] void raise_os_error(int error, py::handle path);
// Removes the name `target` (a link goes, never what it points to). False when nothing was there;
// any other failure raises the OSError naming `shown`, the path the caller was asked for.
bool remove_file(py::handle target, py::handle shown);
// Creates `directory` with its missing parents, each 0700 whatever the umask. An existing
// directory is no error; anything else in the way is.
void make_private_directories(py::handle directory);

// A file descriptor, closed when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~Descriptor();
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now, so that a write the close reports as failed is not taken for done.
  int close();

 private:
  int fd_;
};

// An exclusive flock on a directory, from the constructor (which waits for it) until release() or
// the end of the scope. A flock belongs to the open file description, which a forked child shares:
// the child's copy of the descriptor is closed as the child starts, so the child neither keeps the
// lock after this process lets it go nor lets it go early; and release() unlocks before closing, so
// that no copy made some other way (a child between its fork and its exec) keeps it either.
class DirectoryLock {
 public:
  // Waits for the lock without blocking the thread's other greenlets: between tries it sleeps
  // through time.sleep (gevent's under its monkey patching), and a signal handler that raises, as
  // Ctrl-C's does, ends the wait with its error. A file system that refuses flock (NFS without
  // local_lock, some FUSE and SMB mounts) leaves the directory unlocked, with the error it gave in
  // refused(); any other failure raises the OSError naming `directory`.
  explicit DirectoryLock(py::handle directory);
  ~DirectoryLock() { release(); }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  // The errno of the file system's refusal, 0 when the lock is (or was) held.
  int refused() const { return refused_; }
  void release() noexcept;

 private:
  // Registered for the fork handler while open, so it lives on the heap: a greenlet that holds
  // or waits for the lock has its stack moved while another runs, and the handler must not write
  // there.
  std::unique_ptr<int> fd_ = std::make_unique<int>(-1);
  int refused_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Network calls: secrets kept out of errors and log lines
// ---------------------------------------------------------------------------------------------

// Runs `body` on a best-effort basis: false when it failed, the error cleared. Only failures
// (`Exception`, a C++ exception such as std::bad_alloc) are passed over: a KeyboardInterrupt or
// SystemExit raised by the Python code it runs goes on to the caller.
template <class F>
bool best_effort(F&& body) {
  try {
    body();
    PyErr_Clear();
    return true;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  } catch (std::exception&) {
  }
  PyErr_Clear();
  return false;
}

// The text shown in place of a secret.
inline constexpr std::string_view kMask = core::mask::kMask;
// What stands in place of a text that could not be cleaned of a call's secrets (an error's
// arguments, a record's exception text), and of a record of the HTTP library that could not.
inline constexpr std::string_view kWithheldText = "[withheld: this text could not be cleaned of the call's secrets]";
inline constexpr std::string_view kWithheldRecord =
    "[withheld: this record could not be cleaned of the call's secrets]";

// A URL as a call uses it: a text or bytes as given, any other object (a URL object, which the HTTP
// library takes as its text) by its text, taken once here so that the request, its log lines and
// the cleaning of its errors all see the same text. An error of the object's __str__ is its own.
py::object url_text(py::handle url);

// Log lines. A URL as the log shows it (a text or bytes): the password of its user information
// masked, and its query either left out (a pre-signed URL's credential) or, `with_query`, shown
// with its secret members masked. Anything else is returned as it is: callers take a URL object's
// text once and show that.
py::object shown_url(py::handle url, bool with_query);
// A copy of a body or reply for a log line: the values of secret members, at any depth, are
// masked; a value shared by several containers is walked once and the walk is bounded in steps.
// A body that holds itself raises ValueError("Circular reference detected") as the JSON encoder
// does, and one nested beyond 1000 levels (or the interpreter's limit) RecursionError.
py::object masked_for_log(py::handle value);
// A body or query about to be sent, checked as masked_for_log checks it, copying nothing.
void check_body(py::handle value);
// Query parameters for a log line, however they are given: a mapping as a body is masked, pairs
// whose name is secret show the mask, a query text has its secret members masked.
py::object masked_params_for_log(py::handle params);

// What one call to the server or the object store sent and received: where its secrets come
// from. Empty handles are left out.
struct CallParts {
  py::handle url;  // a text or bytes: a URL object's text is taken once by the caller
  // The object store: the whole query of its URLs is a credential, whatever its members are
  // called, and its replies are the caller's data.
  bool object_store = false;
  py::handle api_key;  // any type: masked by its text
  py::handle token;
  py::handle headers;   // as sent: credential headers and an HTTP Basic credential's parts
  py::handle auth;      // a (user, password) pair of byte strings
  py::handle params;    // a mapping, pairs or a query text
  py::handle json;      // the texts under its secret members
  py::handle response;  // the reply, once there is one: its request as prepared, redirects included,
                        // and the texts under the secret members of a server's reply body
  // Exception objects that the application made and library code may raise for the call (the
  // object store's mapped statuses): their args and attributes stay as they were. Any iterable.
  py::handle application_errors;
};

// What every text of a call loses: the call's secrets by their exact values, and by their place:
// every URL's password, every query for an object-store call, the values of secret members in
// pieces of a server's reply.
class CallMask {
 public:
  explicit CallMask(const CallParts& call);
  CallMask(const CallMask&) = delete;
  CallMask& operator=(const CallMask&) = delete;
  // Whether every part of the call could be gathered and every secret is held.
  bool whole() const { return whole_; }
  // Whether every secret gathered is held: false when the call's secrets were too many to hold,
  // and a text may then show one that no rule finds.
  bool held_all() const { return held_all_; }
  core::mask::Rules rules() const;
  std::string text(std::string_view text) const;
  // A str or bytes masked: the very object when nothing had to go. Anything else as it is.
  py::object text(py::handle text) const;
  const core::mask::Forms& forms() const { return forms_; }

 private:
  core::mask::Forms forms_;  // the exact secrets in every form, found in one pass over a text
  bool object_store_;
  bool whole_;
  bool held_all_;
};

// Raises `caught` again, class and identity kept, without the secrets of `call`. Only what library
// code raised is cleaned (its innermost traceback frame runs code of this package, the standard
// library or a distribution the HTTP stack requires; or native code raised it): its message,
// args, attributes and the slots built-in errors keep their input in (a Unicode error's input
// masked character for character) lose what CallMask masks; the HTTP library's request and reply
// objects become copies holding only the cleaned URL, headers (credentials masked), status and
// body (a request's body is left out); the frames of the libraries the call went through lose
// their locals. Exception objects of `call.application_errors` keep their args and attributes and
// lose only the locals of library frames on their traceback. Each part is cleaned on its own, and
// a failure while cleaning never takes the place of `caught`.
[[noreturn]] void raise_without_secrets(const py::error_already_set& caught, const CallParts& call);

// While alive, the HTTP library's log records made in this call's context (urllib3's request,
// retry, redirect and header lines, the errors they carry) show none of the call's secrets: the
// call is registered in a context variable, so each thread, greenlet or task sees only its own
// running calls. An object-store transfer is registered by its URL `url` (a text or bytes): its
// exact secrets and any query are masked; attempts of a transfer register its URL once. A server
// call is registered by what it sends (`call`: URL, API key, token, headers, credential, query and
// body), whose exact secrets are masked. A call's secrets are gathered, and their matcher made,
// the first time a record needs them, and kept with the call: each record then costs a scan of
// its text per running call. A record that cannot be cleaned is withheld: its message says so.
class MaskedInHttpRecords {
 public:
  explicit MaskedInHttpRecords(py::handle url);
  explicit MaskedInHttpRecords(const CallParts& call);
  ~MaskedInHttpRecords();
  MaskedInHttpRecords(const MaskedInHttpRecords&) = delete;
  MaskedInHttpRecords& operator=(const MaskedInHttpRecords&) = delete;

 private:
  void enter(const py::tuple& calls, const CallParts& parts);

  PyObject* variable_ = nullptr;  // borrowed: the interpreter keeps it
  PyObject* token_ = nullptr;
};
// Installs, once per interpreter whichever module asks first, the one filter on the HTTP
// library's loggers that masks the values of secret query members and URL passwords in every
// record, and what the running calls of the record's context register.
void mask_http_library_logs(py::module_ m);

}  // namespace zelto::py
