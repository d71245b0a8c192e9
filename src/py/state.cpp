// Per-module state (interned names and held objects the collector sees), the types shared by
// every extension module of the interpreter, and the checks and members that modules share.
#include <cstring>
#include <memory>
#include <string>

#include "py/support.hpp"
#include "py/shared.hpp"

namespace zelto::py {

// ---------------------------------------------------------------------------------------------
// Objects and types shared by all modules of one interpreter
// ---------------------------------------------------------------------------------------------

py::handle per_interpreter(const char* key, const std::function<py::object()>& make) {
  // Kept in the interpreter's own dictionary: one object for every module of the package,
  // released with the interpreter, never by a library.
  PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
  if (dict == nullptr) throw py::error_already_set();
  // This lookup gives null for a missing key and sets no error, so null here simply leads on to
  // `make`.
  PyObject* found = PyDict_GetItemString(dict, key);  // borrowed
  if (found != nullptr) return found;
  // If `make` throws, nothing has been registered yet, and the next call with this key tries
  // again.
  py::object made = make();
  // `make` may run Python code, during which another thread can register an object of its own:
  // the first one registered is everyone's, and stays for the interpreter's life.
  py::object name = steal(PyUnicode_FromString(key));
  // Looks up and inserts in one step. If two threads both found the key missing and the other
  // registered X first, this returns X, and this thread's own object dies with `made` on return.
  PyObject* kept = PyDict_SetDefault(dict, name.ptr(), made.ptr());  // borrowed
  if (kept == nullptr) throw py::error_already_set();
  return kept;
}

// `spec` is read only when the key is not yet registered. A later caller gets the existing type
// whatever its own spec says, so modules sharing a key must agree on the object layout.
PyTypeObject* shared_type(const char* key, PyType_Spec* spec) {
  // One type for every module of the package, so that `type(aes.encrypt) is type(hmac.digest)`.
  return reinterpret_cast<PyTypeObject*>(
      per_interpreter(key, [&] { return steal(PyType_FromSpec(spec)); }).ptr());
}

// ---------------------------------------------------------------------------------------------
// ModuleState
// ---------------------------------------------------------------------------------------------

ModuleState::~ModuleState() {
  // Held objects go first, while the interned names are still alive, because a destructor run by
  // these releases may still use a name.
  clear();
  for (PyObject* n : names_) Py_DECREF(n);
  names_.clear();
}

// Each call adds one owned reference to `names_`, even for a text seen before. The returned handle
// is borrowed and stays good until the state is destroyed, since clear() leaves the names alone.
py::handle ModuleState::name(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);
  if (s == nullptr) throw py::error_already_set();
  names_.push_back(s);
  return s;
}

py::handle ModuleState::kwnames(std::initializer_list<const char*> names) {
  PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(names.size()));
  if (t == nullptr) throw py::error_already_set();
  // Handing the tuple over before it is filled means a failed intern below leaks nothing: the
  // destructor releases it, and tuple deallocation accepts slots that are still null.
  names_.push_back(t);  // owned from here on
  Py_ssize_t i = 0;
  for (const char* n : names) {
    PyObject* s = PyUnicode_InternFromString(n);
    if (s == nullptr) throw py::error_already_set();
    // Steals the reference to `s`, so the string belongs to the tuple and needs no entry of its
    // own in `names_`.
    PyTuple_SET_ITEM(t, i++, s);
  }
  return t;
}

// Takes over the caller's reference and returns a borrowed handle, good until clear(). The value
// must not be null, because clear() releases entries with Py_DECREF.
py::handle ModuleState::hold(py::object value) {
  PyObject* p = value.release().ptr();
  held_.push_back(p);
  return p;
}

py::handle ModuleState::hold_import(const char* dotted) { return hold(import(dotted)); }

// The module goes through hold(), so `module_` is just a borrowed alias of an entry in `held_`. If
// the module also owns the state object, the two form a cycle that traverse() and clear() let the
// collector break.
void ModuleState::set_module(py::handle m) { module_ = hold(py::reinterpret_borrow<py::object>(m)).ptr(); }

// Adds a literal to an open-addressing table keyed by the address of the text, not its characters.
// Equal texts at two addresses take two slots that share one interned string. There is no check
// for an existing entry, so a repeated address would take a second slot.
py::handle ModuleState::intern_literal(const char* literal) {
  // Keeps the table at most half full, so probing always meets an empty slot. With 8 slots the
  // fourth literal still fits (2 * 4 = 8), while the fifth (2 * 5 = 10) doubles the table to 16.
  if (2 * (literal_count_ + 1) > literals_.size()) {
    std::vector<Slot> old(literals_.size() * 2, Slot{nullptr, nullptr});
    old.swap(literals_);
    literal_count_ = 0;
    for (const Slot& slot : old) {
      if (slot.key == nullptr) continue;
      // Masking works as a modulo only for a power of two. Doubling keeps that property, so the
      // initial size must be a nonzero power of two.
      const std::size_t mask = literals_.size() - 1;
      // A slot's position depends on the table size, so entries are placed anew rather than copied
      // across. With 16 slots, address 0x1048 gives 0x209 after the shift and lands in slot 9.
      std::size_t i = (reinterpret_cast<std::uintptr_t>(slot.key) >> 3) & mask;
      while (literals_[i].key != nullptr) i = (i + 1) & mask;
      literals_[i] = slot;
      ++literal_count_;
    }
  }
  // Made before any slot is written: if interning throws, the table holds no half-filled entry.
  py::handle made = name(literal);
  const std::size_t mask = literals_.size() - 1;
  std::size_t i = (reinterpret_cast<std::uintptr_t>(literal) >> 3) & mask;
  while (literals_[i].key != nullptr) i = (i + 1) & mask;
  literals_[i] = Slot{literal, made.ptr()};
  ++literal_count_;
  return made;
}

// The logger is fetched once and kept as an owned reference, but its level is read on every call,
// so a level changed at run time takes effect at once.
bool ModuleState::trace_enabled() {
  if (zelto_logger_ == nullptr) zelto_logger_ = get_logger("zelto").release().ptr();
  return is_trace_level(zelto::py::getattr(zelto_logger_, n_level).ptr());
}

// Reports the owned references that can take part in a cycle. `names_` is left out because it
// holds strings and tuples of strings, and `module_` because its reference is already counted in
// `held_`; visiting it again would upset the collector's count.
int ModuleState::traverse(visitproc visit, void* arg) {
  for (PyObject* p : held_) Py_VISIT(p);
  Py_VISIT(zelto_logger_);
  return 0;
}

void ModuleState::clear() {
  // Emptied before the references go: a destructor run by a release may look at the state.
  cleared_ = true;
  // Dropped before the releases below, since one of them may free the module this points to.
  module_ = nullptr;
  std::vector<PyObject*> held;
  // Moving the list into a local means code run by a release finds `held_` empty, and a second
  // clear(), such as the destructor's, releases nothing twice.
  held.swap(held_);
  for (PyObject* p : held) Py_DECREF(p);
  Py_CLEAR(zelto_logger_);
}

namespace {

// The Python object that owns a ModuleState. It ties the C++ state to reference counting and lets
// the garbage collector reach the objects held there.
struct StateObject {
  PyObject_HEAD
  ModuleState* state;
};

int state_traverse(PyObject* self, visitproc visit, void* arg) {
  // Instances of a heap type own a reference to their type, which has to be reported as well or a
  // cycle through the type could not be collected.
  Py_VISIT(Py_TYPE(self));
  auto* s = reinterpret_cast<StateObject*>(self);
  return s->state != nullptr ? s->state->traverse(visit, arg) : 0;
}

int state_clear(PyObject* self) {
  auto* s = reinterpret_cast<StateObject*>(self);
  if (s->state != nullptr) s->state->clear();
  return 0;
}

void state_dealloc(PyObject* self) {
  // Saved first because tp_free releases the memory of `self`. The instance's reference to its
  // type is dropped last, as the type is needed for that call.
  PyTypeObject* type = Py_TYPE(self);
  // Untracked before the state is deleted, so a collection triggered by the releases does not
  // traverse a half-destroyed object.
  PyObject_GC_UnTrack(self);
  auto* s = reinterpret_cast<StateObject*>(self);
  delete s->state;
  s->state = nullptr;
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot state_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(state_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(state_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(state_clear)},
    {0, nullptr},
};

// Python code cannot instantiate this type; instances come from attach_state, which fills in
// `state`.
PyType_Spec state_spec = {
    "zelto.module_state",
    sizeof(StateObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    state_slots,
};

// The module attribute through which attach_state stores the state object and state_object_of
// finds it again.
constexpr const char* kStateKey = "__zelto_state__";

}  // namespace

namespace detail {

py::object attach_state(py::module_ m, ModuleState* state) {
  // Takes ownership at once, so a failure to make the type or allocate the object still deletes
  // the state.
  std::unique_ptr<ModuleState> owned(state);
  PyTypeObject* type = shared_type("zelto.module_state", &state_spec);
  auto* obj = PyObject_GC_New(StateObject, type);
  if (obj == nullptr) throw py::error_already_set();
  // The new object's own fields are uninitialised, so `state` must be set before tracking starts:
  // the collector may call state_traverse from then on.
  obj->state = owned.release();
  PyObject_GC_Track(obj);
  py::object holder = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(obj));
  // The module gets a reference of its own next to the returned one. If this fails, `holder` drops
  // the last reference and state_dealloc deletes the state.
  if (PyObject_SetAttrString(m.ptr(), kStateKey, holder.ptr()) != 0) throw py::error_already_set();
  return holder;
}

// Casts without checking the type, so the argument must be an object made by attach_state. The
// pointer lasts as long as that object.
ModuleState* state_of(py::handle state_object) {
  return reinterpret_cast<StateObject*>(state_object.ptr())->state;
}

// Returns an empty object, with no error pending, both for something that is not a module and for
// a module with no state attached.
py::object state_object_of(py::handle module) {
  PyObject* dict = PyModule_GetDict(module.ptr());
  if (dict == nullptr) {
    PyErr_Clear();
    return py::object();
  }
  PyObject* found = PyDict_GetItemString(dict, kStateKey);
  if (found == nullptr) return py::object();
  return py::reinterpret_borrow<py::object>(found);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Args
// ---------------------------------------------------------------------------------------------

Args::Args(std::vector<py::object> values) : owned_(std::move(values)) {
  // The vector's buffer is read below as a plain array of PyObject pointers, which requires
  // py::object to be exactly one pointer wide. `slots_` points into that buffer, so `owned_` must
  // not be resized afterwards.
  static_assert(sizeof(py::object) == sizeof(PyObject*));
  slots_ = reinterpret_cast<PyObject* const*>(owned_.data());
  size_ = owned_.size();
}

py::handle Args::get(const char* name) const {
  if (params_ != nullptr) {
    // Bounded by both counts, so a parameter that has no slot is reported as unknown instead of
    // being read past the end.
    for (std::size_t i = 0; i < params_->size() && i < size_; ++i) {
      if ((*params_)[i].name == name) return slots_[i];
    }
  }
  PyErr_Format(PyExc_SystemError, "no parameter named '%s'", name);
  throw py::error_already_set();
}

py::handle Args::closure(std::size_t i) const {
  if (closure_ == nullptr || !PyTuple_Check(closure_) || i >= static_cast<std::size_t>(PyTuple_GET_SIZE(closure_))) {
    PyErr_SetString(PyExc_SystemError, "the closure of this function is gone");
    throw py::error_already_set();
  }
  return PyTuple_GET_ITEM(closure_, static_cast<Py_ssize_t>(i));
}

// Passes the vectorcall arguments on unchanged, keywords and flag bits of `nargsf` included,
// without building a tuple or dict.
py::object Call::forward(py::handle f) const { return steal(PyObject_Vectorcall(f.ptr(), args, nargsf, kwnames)); }

py::tuple Call::positional() const {
  const std::size_t n = nargs();
  py::object t = steal(PyTuple_New(static_cast<Py_ssize_t>(n)));
  // The arguments are borrowed from the caller while the tuple steals what it stores, hence a new
  // reference for each.
  for (std::size_t i = 0; i < n; ++i) PyTuple_SET_ITEM(t.ptr(), static_cast<Py_ssize_t>(i), Py_NewRef(args[i]));
  return py::reinterpret_steal<py::tuple>(t.release());
}

py::dict Call::keywords() const {
  py::object d = steal(PyDict_New());
  if (kwnames != nullptr) {
    const std::size_t n = nargs();
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
      // Keyword values follow the positional ones in `args`. For f(1, 2, x=3), nargs() is 2 and
      // `kwnames` is ("x",), so the value of x is args[2].
      if (PyDict_SetItem(d.ptr(), PyTuple_GET_ITEM(kwnames, k), args[n + static_cast<std::size_t>(k)]) != 0) {
        throw py::error_already_set();
      }
    }
  }
  return py::reinterpret_steal<py::dict>(d.release());
}

py::module_ module_of(const Args& a) {
  return py::reinterpret_borrow<py::module_>(a.state<ModuleState>().this_module());
}

// Tells two failures apart: a function that never had a state, and one whose state was emptied by
// clear(). In the second case the held objects are gone although the state itself still exists.
ModuleState* Args::checked_state() const {
  if (state_ == nullptr || state_->cleared()) {
    PyErr_SetString(PyExc_SystemError, state_ == nullptr ? "function defined without module state"
                                                         : "the module of this function has been torn down");
    throw py::error_already_set();
  }
  return state_;
}

// ---------------------------------------------------------------------------------------------
// Shared checks and members
// ---------------------------------------------------------------------------------------------

py::object getattr_opt(py::handle obj, py::handle name) {
  PyObject* value = PyObject_GetAttr(obj.ptr(), name.ptr());
  if (value != nullptr) return py::reinterpret_steal<py::object>(value);
  // Only a missing attribute becomes an empty object. Any other exception raised by a getter goes
  // on to the caller.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::object();
}

bool equal(py::handle a, py::handle b) {
  // This call treats identical objects as equal without asking `__eq__`, so a NaN compared with
  // itself gives true.
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

void require_bytes(py::handle value, const char* name) {
  if (PyBytes_Check(value.ptr())) return;
  // Despite the wording of the message, other buffer objects such as bytearray and memoryview
  // pass. Text and objects without a buffer are refused.
  if (PyUnicode_Check(value.ptr()) || PyObject_CheckBuffer(value.ptr()) == 0) {
    PyErr_Format(PyExc_TypeError, "%s must be bytes, not %s", name, Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
  }
}

std::uint64_t to_u64(py::handle value) {
  if (PyLong_CheckExact(value.ptr())) {
    unsigned long long v = PyLong_AsUnsignedLongLong(value.ptr());
    // The error value is also a valid result: 2**64 - 1 converts to the same bits as -1, so only a
    // pending exception marks a failure. Negative numbers and 2**64 upwards raise OverflowError.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
    return v;
  }
  // Accepts int subclasses and objects with `__index__`; a float has none and raises TypeError.
  py::object index = steal(PyNumber_Index(value.ptr()));
  unsigned long long v = PyLong_AsUnsignedLongLong(index.ptr());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

core::ByteView utf8_view(py::handle text, const char* what) {
  if (!PyUnicode_Check(text.ptr())) {
    PyErr_Format(PyExc_TypeError, "%s must be text, not %s", what, Py_TYPE(text.ptr())->tp_name);
    throw py::error_already_set();
  }
  Py_ssize_t size = 0;
  // The bytes are cached inside the string object, so the returned view is valid only while `text`
  // lives. A lone surrogate such as U+D800 makes the encoding fail.
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data == nullptr) {
    // The codec's error carries the whole text in its arguments; a secret must not travel on it.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeError)) throw py::error_already_set();
    PyErr_Clear();
    PyErr_Format(PyExc_ValueError, "%s cannot be encoded as UTF-8", what);
    throw py::error_already_set();
  }
  return core::ByteView(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size));
}

void require_encodable(py::handle value, const char* name, py::handle logger) {
  if (!PyUnicode_Check(value.ptr())) return;
  try {
    utf8_view(value, name);
  } catch (py::error_already_set& e) {
    // The caught exception has already taken the error out of the interpreter, so the logger runs
    // with none pending. Other failures, such as running out of memory, are rethrown without this
    // log line.
    if (e.matches(PyExc_ValueError)) log(logger, kInfo, (std::string(name) + " cannot be encoded as UTF-8").c_str());
    throw;
  }
}

void require_valid(py::handle validator, py::handle value, Credential credential, py::handle logger) {
  if (truthy(call(validator, value))) return;
  const char* refusal = credential == Credential::Password     ? "password does not meet complexity requirements."
                        : credential == Credential::Passphrase ? "passphrase does not meet complexity requirements."
                                                               : "reminder does not meet complexity requirements.";
  // The log and the exception carry the same fixed sentence, which never includes the refused
  // value.
  log(logger, kInfo, refusal);
  raise(PyExc_ValueError, refusal);
}

py::object ne_from_eq(const Args& a) {
  PyObject* stack[2] = {a[0].ptr(), a[1].ptr()};
  py::object eq_name = a.state_or_null() != nullptr ? py::reinterpret_borrow<py::object>(a.state_or_null()->n_eq)
                                                    : steal(PyUnicode_InternFromString("__eq__"));
  py::object result = steal(PyObject_VectorcallMethod(eq_name.ptr(), stack, 2, nullptr));
  return py::bool_(!truthy(result));
}

py::object eq_by_field(ModuleState& state, const Args& a, const char* field) {
  py::handle self = a.get("self"), other = a.get("other");
  int same = is_same_kind(self, other);
  // A negative result means the kind check itself raised, so the pending Python error is passed
  // on. Different kinds compare unequal before any field is read.
  if (same < 0) return pending_error();
  if (same == 0) return py::bool_(false);
  return py::bool_(equal(state.get(self, field), state.get(other, field)));
}

bool fields_equal(ModuleState& state, py::handle self, py::handle other, std::initializer_list<const char*> fields,
                  py::handle logger, const char* title, const char* line_format) {
  auto compare = [&](const char* field) {
    py::handle field_name = state.n(field);
    py::object mine = getattr_or_none(self, field_name);  // read before theirs: getters may have effects
    return compare_eq(mine, getattr_or_none(other, field_name));
  };
  // Tracing runs its own pass over the fields, so with it enabled each getter and comparison runs
  // twice: once for the log and once for the verdict.
  if (state.trace_enabled()) {
    log(logger, kDebug, title);
    for (const char* field : fields) log(logger, kDebug, line_format, py::make_tuple(py::str(field), compare(field)));
  }
  // Every field is compared before judging: a difference does not stop the later getters.
  bool same = true;
  for (const char* field : fields) {
    py::object result = compare(field);
    if (!truthy(result)) same = false;
  }
  return same;
}

// The attribute ends up holding either None or whatever `uuid_class` returns for the value; an
// exception from that call leaves the attribute as it was.
void set_user_id(py::handle self, py::handle attribute, py::handle value, py::handle uuid_class) {
  if (value.is_none()) {
    zelto::py::setattr(self, attribute, value);
  } else {
    zelto::py::setattr(self, attribute, call(uuid_class, value));
  }
}

void set_time(ModuleState& state, py::handle self, py::handle attribute, py::handle value,
              py::handle datetime_class, py::handle arrow_module) {
  if (value.is_none()) {
    zelto::py::setattr(self, attribute, value);
    return;
  }
  int is_datetime = PyObject_IsInstance(value.ptr(), datetime_class.ptr());
  if (is_datetime < 0) throw py::error_already_set();
  // A datetime, subclasses included, is stored as given, so one without a time zone stays that
  // way.
  if (is_datetime == 1) {
    zelto::py::setattr(self, attribute, value);
    return;
  }
  // Other values are parsed by arrow, and the plain datetime taken from the result is stored, so
  // readers of the attribute do not meet arrow's own type.
  py::object moment = call_method(arrow_module, state.n_get, value);
  zelto::py::setattr(self, attribute, zelto::py::getattr(moment, state.n_datetime));
}

}  // namespace zelto::py
