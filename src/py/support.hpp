// Binding support shared by every extension module of the package: the function type that
// behaves like a Python function, the class builder, exact `with` scopes, raising with implicit
// context, logging helpers, zero-copy buffers and call-time lookups. Modules use these and do
// not re-implement them.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/crypto.hpp"
#include "core/record.hpp"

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

// Arguments bound by the declared signature, one slot per parameter in declaration order.
// A *args slot holds a tuple, a **kwargs slot a dict.
class Args {
 public:
  explicit Args(std::vector<py::object> values) : values_(std::move(values)) {}
  py::handle operator[](std::size_t i) const { return values_[i]; }
  py::handle self() const { return values_[0]; }
  py::tuple tuple(std::size_t i) const { return py::reinterpret_borrow<py::tuple>(values_[i]); }
  py::dict dict(std::size_t i) const { return py::reinterpret_borrow<py::dict>(values_[i]); }
  std::size_t size() const { return values_.size(); }

 private:
  std::vector<py::object> values_;
};

// An implementation returns the result; an empty py::object means None.
using Impl = std::function<py::object(const Args&)>;

struct FunctionSpec {
  std::string name;
  std::string qualname;
  std::string module;
  const char* doc = nullptr;  // nullptr: __doc__ is None
  std::vector<Param> params;
  Impl impl;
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

// Throws the Python exception `type(*args)`.
[[noreturn]] void raise(py::handle type, const std::string& message);
[[noreturn]] void raise(py::handle type);  // no arguments
[[noreturn]] void raise_assertion();       // AssertionError(), made whether or not -O is in force

// Raises `type(message)` (or `type()` when message is null) while `caught` counts as the exception
// being handled: the new exception's __context__ is `caught`, its __cause__ is unset, exactly as
// a `raise` inside an `except` block.
[[noreturn]] void raise_in_context(const py::error_already_set& caught, py::handle type,
                                   const char* message);
// The same with an exception instance already made.
[[noreturn]] void raise_instance_in_context(const py::error_already_set& caught, py::handle exc);

// Raises `caught` again without the decrypted data it may carry, for errors raised while
// decrypted bytes are decoded or parsed. Decoders put their whole input on their errors (a JSON
// error's `doc`, a Unicode error's `object` and `args`) and the frames of a traceback hold it as
// locals. For every exception of the __context__/__cause__ chain: `doc` becomes empty, a Unicode
// decoding error's input becomes zeros of its length (keeping the one offending byte its message
// shows) and the traceback is dropped. Class, message and positions stay.
[[noreturn]] void raise_without_decrypted_data(const py::error_already_set& caught);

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
// getattr(obj, name, None): a missing attribute, or a getter failing with AttributeError, reads
// as None; any other error passes.
py::object getattr_or_none(py::handle obj, const char* name);
bool is_text(py::handle value);   // str or a subclass
bool is_bytes(py::handle value);  // bytes or a subclass
// The UTF-8 bytes of a text. The codec's own error would carry the whole text in its arguments,
// and the text may be a password or a private key: the UnicodeEncodeError raised in its place
// holds only the characters that cannot be encoded.
py::bytes utf8_bytes(py::handle text);

// Runs `body(value)` inside `with manager as value:` exactly as the interpreter drives it: the
// exit always runs, receives the exception of a failing body, and a true result suppresses it.
py::object with_scope(py::handle manager, const std::function<py::object(py::handle)>& body);

// Logging. Levels as in the logging module.
inline constexpr int kDebug = 10, kInfo = 20, kWarning = 30, kError = 40;
py::object get_logger(const char* name);
// logger.log(level, message, *args): arguments are formatted lazily by logging itself.
void log(py::handle logger, int level, const char* message, py::tuple args = py::tuple());
// True when the logger "zelto" has its own level set to exactly DEBUG (the trace gate).
bool trace_enabled();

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

// ---------------------------------------------------------------------------------------------
// Binary records
// ---------------------------------------------------------------------------------------------

// The Python object for a record schema: `build(value)` takes a mapping with an entry per field
// (nested mappings for nested records) and returns bytes; `parse(data)` returns construct
// Container values with the field names. Errors are construct's own classes.
py::object make_record(py::module_ m, const char* name, const core::record::Schema& schema);
// construct Container values for a parsed record.
py::object record_value(const core::record::Schema& schema, const std::vector<core::record::Value>& fields);
// Raises the construct error that stands for `error`.
[[noreturn]] void raise_record_error(const core::record::RecordError& error);

}  // namespace zelto::py
