// Small runtime services for the modules: imports and call-time lookups, truth tests, `with`
// scopes driven like the interpreter, logging with the "zelto" trace gate, and byte buffers.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "py/shared.hpp"
#include "py/support.hpp"

namespace zelto::py {

py::module_ import(const char* name) {
  PyObject* found = PyImport_GetModule(py::str(name).ptr());
  if (found != nullptr) return py::reinterpret_steal<py::module_>(found);
  if (PyErr_Occurred()) throw py::error_already_set();
  return py::module_::import(name);
}

py::object lookup(const char* module, const char* attr) { return import(module).attr(attr); }

bool truthy(py::handle value) {
  int r = PyObject_IsTrue(value.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool is_text(py::handle value) { return PyUnicode_Check(value.ptr()); }
bool is_bytes(py::handle value) { return PyBytes_Check(value.ptr()); }

py::bytes utf8_bytes(py::handle text) {
  PyObject* encoded = PyUnicode_AsUTF8String(text.ptr());
  if (encoded != nullptr) return py::reinterpret_steal<py::bytes>(encoded);
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
  py::error_already_set caught;  // taken off the interpreter, so the new error has no context
  Py_ssize_t start = 0, end = 0;
  PyObject* reason = nullptr;
  if (PyUnicodeEncodeError_GetStart(caught.value().ptr(), &start) != 0 ||
      PyUnicodeEncodeError_GetEnd(caught.value().ptr(), &end) != 0 ||
      (reason = PyUnicodeEncodeError_GetReason(caught.value().ptr())) == nullptr) {
    throw py::error_already_set();
  }
  py::object reason_holder = py::reinterpret_steal<py::object>(reason);
  PyObject* unencodable = PyUnicode_Substring(text.ptr(), start, end);
  if (unencodable == nullptr) throw py::error_already_set();
  py::object holder = py::reinterpret_steal<py::object>(unencodable);
  PyObject* error = PyObject_CallFunction(PyExc_UnicodeEncodeError, "sOnnO", "utf-8", unencodable,
                                         Py_ssize_t{0}, end - start, reason);
  if (error == nullptr) throw py::error_already_set();
  PyErr_SetObject(PyExc_UnicodeEncodeError, error);
  Py_DECREF(error);
  throw py::error_already_set();
}

namespace {

// A special method of a `with` scope as the interpreter finds it: on the type (the instance is not
// consulted), bound to the manager through the descriptor protocol. A method descriptor (a
// function) is kept unbound with `self` set, to be called with the manager first, without a
// bound-method object; anything else is bound by its own __get__ (a staticmethod yields its
// function, a classmethod binds the class) or, without one, called as it is.
struct SpecialMethod {
  py::object callable;
  PyObject* self = nullptr;  // the manager when `callable` still needs it as first argument

  // callable(*args), with the manager first when it is to be passed.
  template <std::size_t N>
  PyObject* call(PyObject* const (&args)[N]) const {
    PyObject* stack[N + 1];
    stack[0] = self;
    for (std::size_t i = 0; i < N; ++i) stack[i + 1] = args[i];
    return self != nullptr ? PyObject_Vectorcall(callable.ptr(), stack, N + 1, nullptr)
                           : PyObject_Vectorcall(callable.ptr(), stack + 1, N | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  }
  PyObject* call() const {
    return self != nullptr ? PyObject_Vectorcall(callable.ptr(), &self, 1, nullptr)
                           : PyObject_Vectorcall(callable.ptr(), nullptr, 0, nullptr);
  }
};

// False when the type has no such member.
bool find_special(py::handle manager, const char* name, SpecialMethod& out) {
  py::object interned = steal(PyUnicode_InternFromString(name));
  PyTypeObject* type = Py_TYPE(manager.ptr());
  PyObject* found = _PyType_Lookup(type, interned.ptr());  // borrowed; sets no error
  if (found == nullptr) return false;
  py::object member = py::reinterpret_borrow<py::object>(found);
  if (PyType_HasFeature(Py_TYPE(found), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
    out.callable = std::move(member);
    out.self = manager.ptr();
    return true;
  }
  descrgetfunc get = Py_TYPE(found)->tp_descr_get;
  out.callable = get != nullptr ? steal(get(found, manager.ptr(), reinterpret_cast<PyObject*>(type))) : std::move(member);
  out.self = nullptr;
  return true;
}

}  // namespace

py::object with_scope(py::handle manager, const std::function<py::object(py::handle)>& body) {
  // Both methods are found before the scope is entered, with the interpreter's errors.
  SpecialMethod enter, exit;
  if (!find_special(manager, "__enter__", enter)) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                 Py_TYPE(manager.ptr())->tp_name);
    throw py::error_already_set();
  }
  if (!find_special(manager, "__exit__", exit)) {
    PyErr_Format(PyExc_TypeError,
                 "'%.200s' object does not support the context manager protocol (missed __exit__ method)",
                 Py_TYPE(manager.ptr())->tp_name);
    throw py::error_already_set();
  }
  py::object value = steal(enter.call());
  py::object result;
  bool failed = false;
  try {
    result = python_errors_only([&] { return body(value); });
  } catch (py::error_already_set& e) {
    e.restore();
    failed = true;
  }
  if (!failed) {
    steal(exit.call({Py_None, Py_None, Py_None}));
    return result;
  }
  // An error raised in native code has no traceback yet; the exit receives one that starts at
  // the calling Python frame, as it would for a `with` statement written there. It is taken off
  // again before the error propagates, where the interpreter adds that frame itself.
  PyObject *exc_type = nullptr, *exc_value = nullptr, *exc_trace = nullptr;
  PyErr_Fetch(&exc_type, &exc_value, &exc_trace);
  PyErr_NormalizeException(&exc_type, &exc_value, &exc_trace);
  const bool traced_here = exc_trace == nullptr && PyEval_GetFrame() != nullptr;
  if (traced_here) {
    PyErr_Restore(exc_type, exc_value, exc_trace);
    PyTraceBack_Here(PyEval_GetFrame());
    PyErr_Fetch(&exc_type, &exc_value, &exc_trace);
    if (exc_trace != nullptr) PyException_SetTraceback(exc_value, exc_trace);
  }
  py::object etype = py::reinterpret_steal<py::object>(exc_type);
  py::object evalue = py::reinterpret_steal<py::object>(exc_value);
  py::object etrace = exc_trace != nullptr ? py::reinterpret_steal<py::object>(exc_trace) : py::object(py::none());

  // The exit sees the exception as the one being handled.
  PyObject* previous = PyErr_GetHandledException();
  PyErr_SetHandledException(evalue.ptr());
  PyObject* suppressed = exit.call({etype.ptr(), evalue.ptr(), etrace.ptr()});
  PyErr_SetHandledException(previous);
  Py_XDECREF(previous);
  if (suppressed == nullptr) throw py::error_already_set();
  py::object suppressed_holder = py::reinterpret_steal<py::object>(suppressed);
  if (truthy(suppressed_holder)) return py::none();
  if (traced_here) {
    PyException_SetTraceback(evalue.ptr(), Py_None);
    etrace = py::none();
  }
  PyErr_Restore(etype.release().ptr(), evalue.release().ptr(), traced_here ? nullptr : etrace.release().ptr());
  throw py::error_already_set();
}

py::object get_logger(const char* name) { return import("logging").attr("getLogger")(name); }

void log(py::handle logger, int level, const char* message, py::tuple args) {
  PyObject* log_name = PyUnicode_InternFromString("log");
  if (log_name == nullptr) throw py::error_already_set();
  py::object method = steal(PyObject_GetAttr(logger.ptr(), log_name));
  Py_DECREF(log_name);
  const Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
  py::object call_args = steal(PyTuple_New(2 + n));
  PyObject* level_object = PyLong_FromLong(level);
  if (level_object == nullptr) throw py::error_already_set();
  PyTuple_SET_ITEM(call_args.ptr(), 0, level_object);
  PyObject* text = PyUnicode_FromString(message);
  if (text == nullptr) throw py::error_already_set();
  PyTuple_SET_ITEM(call_args.ptr(), 1, text);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyTuple_SET_ITEM(call_args.ptr(), 2 + i, Py_NewRef(PyTuple_GET_ITEM(args.ptr(), i)));
  }
  steal(PyObject_Call(method.ptr(), call_args.ptr(), nullptr));
}

void log(py::handle logger, int level, py::handle text) {
  py::object name = steal(PyUnicode_InternFromString("log"));
  py::object level_object = steal(PyLong_FromLong(level));
  PyObject* stack[] = {logger.ptr(), level_object.ptr(), text.ptr()};
  steal(PyObject_VectorcallMethod(name.ptr(), stack, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

bool debug_enabled(py::handle logger) {
  py::object name = steal(PyUnicode_InternFromString("isEnabledFor"));
  py::object level = steal(PyLong_FromLong(kDebug));
  PyObject* stack[] = {logger.ptr(), level.ptr()};
  return truthy(steal(PyObject_VectorcallMethod(name.ptr(), stack, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr)));
}

std::string message_text(py::handle value) {
  py::object text = steal(PyObject_Str(value.ptr()));
  Py_ssize_t size = 0;
  if (const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size)) return std::string(data, static_cast<std::size_t>(size));
  PyErr_Clear();
  py::object escaped = steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace"));
  return std::string(PyBytes_AS_STRING(escaped.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(escaped.ptr())));
}

void log_exception(py::handle logger, const py::error_already_set& caught, const char* message,
                   py::tuple args) {
  py::object method = logger.attr("exception");
  PyObject* call_args = PyTuple_New(1 + PyTuple_GET_SIZE(args.ptr()));
  if (call_args == nullptr) throw py::error_already_set();
  py::object holder = py::reinterpret_steal<py::object>(call_args);
  PyObject* text = PyUnicode_FromString(message);
  if (text == nullptr) throw py::error_already_set();
  PyTuple_SET_ITEM(call_args, 0, text);
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args.ptr()); ++i) {
    PyTuple_SET_ITEM(call_args, 1 + i, Py_NewRef(PyTuple_GET_ITEM(args.ptr(), i)));
  }
  Handling handling(caught);
  PyObject* r = PyObject_Call(method.ptr(), call_args, nullptr);
  if (r == nullptr) throw py::error_already_set();
  Py_DECREF(r);
}

bool is_trace_level(PyObject* level) {
  // The common case without building an int: a plain int, which may be of any size.
  if (PyLong_CheckExact(level)) {
    int overflow = 0;
    const long value = PyLong_AsLongAndOverflow(level, &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    return overflow == 0 && value == kDebug;
  }
  // Anything else is compared as the interpreter compares it (10.0, an int subclass, a Decimal).
  return equal(level, py::int_(kDebug));
}

core::ByteView bytes_view(py::handle value) {
  if (!PyBytes_Check(value.ptr())) raise(PyExc_TypeError, "a bytes object is required");
  return core::ByteView(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(value.ptr())),
                        static_cast<std::size_t>(PyBytes_GET_SIZE(value.ptr())));
}

namespace {

// Faults in the whole pages of a fresh buffer with one call, as transparent huge pages where it
// spans any. Both are advice: where the kernel lacks them the writes fault one page at a time.
void prepare_pages(std::uint8_t* out, std::size_t size) {
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif
  static const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  constexpr std::size_t kPrepareAbove = std::size_t{256} << 10;
  if (size < kPrepareAbove || page == 0 || (page & (page - 1)) != 0) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(out);
  auto inner = [&](std::uintptr_t unit) {
    return std::pair<std::uintptr_t, std::uintptr_t>((begin + unit - 1) & ~(unit - 1), (begin + size) & ~(unit - 1));
  };
#ifdef MADV_HUGEPAGE
  if (const auto [first, last] = inner(kHugePage); last > first) {
    madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
#endif
  if (const auto [first, last] = inner(page); last > first) {
    madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
  }
}

}  // namespace

py::bytes new_bytes(std::size_t size, const std::function<void(std::uint8_t*)>& fill) {
  PyObject* b = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (b == nullptr) throw py::error_already_set();
  py::bytes out = py::reinterpret_steal<py::bytes>(b);
  auto* data = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(b));
  if (size >= kReleaseGilAbove) {
    py::gil_scoped_release release;
    prepare_pages(data, size);
  }
  fill(data);
  return out;
}

py::bytes to_bytes(core::ByteView data) {
  return new_bytes_native(data.size(), [&](std::uint8_t* out) {
    if (!data.empty()) std::memcpy(out, data.data(), data.size());
  });
}

Buffer::Buffer(py::handle value) {
  if (PyObject_GetBuffer(value.ptr(), &buffer_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
}

Buffer::~Buffer() { PyBuffer_Release(&buffer_); }

core::ByteView Buffer::view() const {
  return core::ByteView(static_cast<const std::uint8_t*>(buffer_.buf), static_cast<std::size_t>(buffer_.len));
}

}  // namespace zelto::py
