// zelto.permissions: the eight permission flags of a grant as named attribute records, their
// 8-bit integer mask in both directions, a fixed text form and comparison by mask. The mask
// arithmetic is done on Python integers so that any integer (huge, negative, bool) reads as the
// interpreter would read it.
#include "py/support.hpp"

namespace zp = zelto::py;
namespace py = pybind11;

namespace {

constexpr const char* kModuleDoc =
    "Permissions that one user holds on one container through a grant (Access).\n"
    "\n"
    "The flags are rules of the server: it answers the create, get, update and delete\n"
    "operations on a container, and sends container access events, according to the flags of\n"
    "the user's grant. This module neither enforces nor validates them; it names them, converts\n"
    "them to and from an 8-bit integer (the permission mask), prints them and compares them by\n"
    "mask.\n"
    "\n"
    "========================  ===  ====  =======  ===========\n"
    "Flag                      Bit  Mask  Creator  Other users\n"
    "========================  ===  ====  =======  ===========\n"
    "container.download        0    1     true     true\n"
    "container.decrypt         1    2     true     true\n"
    "container.upload          2    4     true     false\n"
    "access.view               3    8     true     true\n"
    "access.modify             4    16    true     false\n"
    "container.type.modify     5    32    true     false\n"
    "container.type.view       6    64    true     false\n"
    "container.access_events   7    128   true     true\n"
    "========================  ===  ====  =======  ===========\n"
    "\n"
    "access.view\n"
    "    May see the container's full access list: all other users' ids, expiration dates and\n"
    "    permissions.\n"
    "access.modify\n"
    "    May add, remove or update any user's access to the container.\n"
    "container.access_events\n"
    "    Whenever a recipient fetches the container's information, every recipient holding this\n"
    "    flag receives a container access event; if it also holds access.view, the event names\n"
    "    the user who fetched.\n"
    "container.decrypt\n"
    "    May obtain the container-specific keys that this user needs to decrypt the container's\n"
    "    content and header.\n"
    "container.download\n"
    "    May download the encrypted container data; without it a fetched container carries\n"
    "    neither decrypted content nor header.\n"
    "container.type.view\n"
    "    May see the container's type attribute.\n"
    "container.type.modify\n"
    "    May change the container's type attribute.\n"
    "container.upload\n"
    "    May upload changes to the container's content and header.\n"
    "\n"
    "Defaults: the creator of a container holds Permissions() (every flag, mask 255); other\n"
    "users are meant to receive DEFAULT_RECIP_PERMISSIONS (mask 139: container.download,\n"
    "container.decrypt, container.access_events and access.view).\n"
    "\n"
    "Combinations with adverse effects (the server decides them; this module accepts every\n"
    "combination):\n"
    "\n"
    "1. access.modify without access.view: the user can rewrite the access list without seeing\n"
    "   who is on it, so an update may remove every other user.\n"
    "2. container.upload and access.view without access.modify: the server rejects it, because\n"
    "   uploading content re-keys the container and every user's access must then be renewed\n"
    "   with new keys. A grant with container.upload should therefore also hold access.view and\n"
    "   access.modify.\n"
    "3. container.upload false: updates of the container may be rejected.\n"
    "4. container.download or container.decrypt false: unless the container is cached in the\n"
    "   local OFS, a fetched container has no data in either content or header.\n";

constexpr const char* kClassDoc =
    "An easy way to set access permissions.\n"
    "\n"
    "An instance may be passed when specifying an Access. The module documentation has the\n"
    "table of flags: what each allows, its bit in the mask and its defaults.\n"
    "\n"
    "Usage::\n"
    "\n"
    "    >>> p = Permissions()\n"
    "    >>> int(p)\n"
    "    255\n"
    "    >>> p\n"
    "    <Permission(container.download|container.decrypt|container.upload|container.access_events"
    "|container.type.view|container.type.modify|access.view|access.modify) int=255>\n"
    "\n"
    "    >>> p.container.download = False\n"
    "    >>> p.container.decrypt = False\n"
    "    >>> int(p)\n"
    "    252\n"
    "    >>> p\n"
    "    <Permission(container.upload|container.access_events|container.type.view"
    "|container.type.modify|access.view|access.modify) int=252>\n"
    "\n"
    "    >>> p = Permissions(value=0)\n"
    "    >>> p.access.view = True\n"
    "    >>> int(p)\n"
    "    8\n"
    "    >>> p\n"
    "    <Permission(access.view) int=8>\n"
    "\n"
    "    >>> Permissions(value=42)\n"
    "    <Permission(container.decrypt|container.type.modify|access.view) int=42>\n";

// The flag paths in listing order (the order of construction, mask and text), with the class
// attribute that holds each one's bit.
struct Flag {
  const char* group;     // "container" or "access"
  const char* subgroup;  // "type" or nullptr
  const char* leaf;
  const char* name;      // printed name
  // Holds an attribute name, not a number: the bit is looked up through the instance whenever it
  // is needed.
  const char* bit_attr;
};

// The row order is not the bit order: container.access_events is row 3 but bit 7. init relies on
// the positions, with rows 0 to 3 directly under container, 4 and 5 under container.type, and 6
// and 7 under access, so moving a row means changing init too.
constexpr Flag kFlags[] = {
    {"container", nullptr, "download", "container.download", "_container_download_bit"},
    {"container", nullptr, "decrypt", "container.decrypt", "_container_decrypt_bit"},
    {"container", nullptr, "upload", "container.upload", "_container_upload_bit"},
    {"container", nullptr, "access_events", "container.access_events", "_container_access_events_bit"},
    {"container", "type", "view", "container.type.view", "_container_type_view_bit"},
    {"container", "type", "modify", "container.type.modify", "_container_type_modify_bit"},
    {"access", nullptr, "view", "access.view", "_access_view_bit"},
    {"access", nullptr, "modify", "access.modify", "_access_modify_bit"},
};
constexpr std::size_t kFlagCount = sizeof(kFlags) / sizeof(kFlags[0]);

struct State : zp::ModuleState {
  py::handle SimpleNamespace = name("SimpleNamespace"), test_bit = name("_test_bit");
  // Parallel to kFlags: index i in each array belongs to row i of the table.
  py::handle group[kFlagCount], subgroup[kFlagCount], leaf[kFlagCount], bit[kFlagCount];
  // The order must match the arguments that init passes by position, flags 0 to 3 and then the
  // nested type namespace.
  py::handle kw_container = kwnames({"download", "decrypt", "upload", "access_events", "type"});
  py::handle kw_view_modify = kwnames({"view", "modify"});
  py::handle one;  // the int 1

  State() {
    for (std::size_t i = 0; i < kFlagCount; ++i) {
      group[i] = name(kFlags[i].group);
      // An empty handle marks a flag that sits directly under its group; read_flag tests for it.
      subgroup[i] = kFlags[i].subgroup != nullptr ? name(kFlags[i].subgroup) : py::handle();
      leaf[i] = name(kFlags[i].leaf);
      bit[i] = name(kFlags[i].bit_attr);
    }
    // `one` is a bare handle and owns no reference, so the new int is given to hold() instead of
    // being left to a temporary that would release it at the end of the statement.
    one = hold(py::int_(1));
  }
};

// A small exact int (bool included) as a C long, for the arithmetic fast paths.
bool small_int(py::handle value, long& out) {
  // Other int subclasses are turned away because they may define their own & or <<, which the C
  // arithmetic would bypass. bool cannot be subclassed, so it is accepted.
  if (!PyLong_Check(value.ptr()) || !(PyLong_CheckExact(value.ptr()) || PyBool_Check(value.ptr()))) return false;
  int overflow = 0;
  out = PyLong_AsLongAndOverflow(value.ptr(), &overflow);
  // An integer too large for a C long is reported through `overflow` without an exception. The
  // caller must use `out` only when the result is true, as it holds -1 after an overflow.
  if (overflow != 0 || (out == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return false;
  }
  return true;
}

// Python's `1 << offset`, so any offset the interpreter accepts works the same way.
py::object one_shifted(const State& st, py::handle offset) {
  // An offset of 3 gives 8; a negative offset raises the interpreter's ValueError.
  return zp::steal(PyNumber_Lshift(st.one.ptr(), offset.ptr()));
}

py::object read_flag(const State& st, py::handle self, std::size_t i) {
  // Index 4 reads self.container.type.view in three steps, while index 0 reads
  // self.container.download in two. The flags are stored only in these namespaces, so a later
  // assignment to one is seen at the next read.
  py::object holder = zp::getattr(self, st.group[i]);
  if (st.subgroup[i]) holder = zp::getattr(holder, st.subgroup[i]);
  return zp::getattr(holder, st.leaf[i]);
}

py::object init(const zp::Args& a) {
  State& st = a.state<State>();
  py::handle self = a.get("self"), value = a.get("value");
  // Method and bit numbers are read from the instance on every test, so a subclass or an
  // instance attribute can replace either.
  py::object flags[kFlagCount];
  // For value 42 (2 + 8 + 32) bits 1, 3 and 5 are set, so this loop turns on container.decrypt and
  // container.type.modify, and the second loop turns on access.view. Higher bits are not tested:
  // 257 gives the same flags as 1.
  for (std::size_t i = 0; i < 6; ++i) {
    flags[i] = zp::call_method(self, st.test_bit, value, zp::getattr(self, st.bit[i]));
  }
  py::object ns = st.lookup(st.SimpleNamespace);
  // The type namespace is built first because it becomes a member of the container namespace
  // created next.
  py::object type = zp::call_kw(ns, st.kw_view_modify, flags[4], flags[5]);
  zp::setattr(self, st.group[0], zp::call_kw(ns, st.kw_container, flags[0], flags[1], flags[2], flags[3], type));
  // These two tests run only after `container` has been assigned, so an overriding _test_bit can
  // already see self.container here, but not yet self.access.
  for (std::size_t i = 6; i < kFlagCount; ++i) {
    flags[i] = zp::call_method(self, st.test_bit, value, zp::getattr(self, st.bit[i]));
  }
  zp::setattr(self, st.group[6], zp::call_kw(ns, st.kw_view_modify, flags[6], flags[7]));
  return py::none();
}

py::object to_int(const zp::Args& a) {
  const State& st = a.state<State>();
  py::handle self = a.get("self");
  // Plain booleans and small bit numbers are combined in C; anything else (a huge or negative
  // number, None, text) goes through the interpreter's own operators and errors.
  long mask = 0;
  // Stays empty while the fast path suffices. Once set, it holds the whole result so far, and the
  // remaining flags take the slow path too.
  py::object big;
  for (std::size_t i = 0; i < kFlagCount; ++i) {
    py::object flag = read_flag(st, self, i);
    py::object bit = zp::getattr(self, st.bit[i]);
    long f = 0, b = 0;
    // The limits keep f << b below 2 to the power 48. f need not be 0 or 1: an access.view set to
    // the integer 2 contributes 2 << 3 = 16, as the interpreter's shift would.
    if (!big && small_int(flag, f) && small_int(bit, b) && b >= 0 && b < 32 && f >= 0 && f < (1L << 16)) {
      mask |= f << b;
      continue;
    }
    // The flag itself is shifted: True/False read as 1/0, and a flag holding a non-integer
    // (None, text) fails here with the interpreter's TypeError.
    py::object shifted = zp::steal(PyNumber_Lshift(flag.ptr(), bit.ptr()));
    // The first slow flag carries over what the fast path has gathered; without this the earlier
    // flags would be lost from the result.
    if (!big) big = zp::steal(PyLong_FromLong(mask));
    big = zp::steal(PyNumber_Or(big.ptr(), shifted.ptr()));
  }
  if (big) return big;
  return zp::steal(PyLong_FromLong(mask));
}

py::object test_bit(const zp::Args& a) {
  py::handle value = a.get("value"), offset = a.get("offset");
  long v = 0, o = 0;
  // For value 42 and offset 3, 42 >> 3 is 5, whose lowest bit is 1, so the bit is set; offset 2
  // gives 10 and a clear bit. Negative offsets, offsets from 62 up and values beyond a C long go
  // on to the interpreter's operators.
  if (small_int(value, v) && small_int(offset, o) && o >= 0 && o < 62) {
    return py::bool_(((v >> o) & 1) != 0);
  }
  // The AND leaves either zero or the one tested bit, so its truth value is the answer. A value
  // without & support, such as None, raises TypeError here, and a negative offset raises
  // ValueError.
  py::object anded = zp::steal(PyNumber_And(value.ptr(), one_shifted(a.state<State>(), offset).ptr()));
  return py::bool_(zp::truthy(anded));
}

py::object repr(const zp::Args& a) {
  const State& st = a.state<State>();
  py::handle self = a.get("self");
  py::object flags[kFlagCount];
  // All flags are read before any text is built, so a missing namespace or flag raises at once.
  for (std::size_t i = 0; i < kFlagCount; ++i) flags[i] = read_flag(st, self, i);
  std::string text = "<Permission(";
  bool first = true;
  for (std::size_t i = 0; i < kFlagCount; ++i) {
    // Listing goes by truth value, whereas the number comes from shifting the flag. A flag set to
    // None is therefore left out of the list, but the conversion to int below still raises
    // TypeError for it.
    if (!zp::truthy(flags[i])) continue;
    if (!first) text += "|";
    text += kFlags[i].name;
    first = false;
  }
  // The conversion goes through the object's __int__, so a subclass that overrides it also changes
  // the number printed. With no flag set the text is <Permission() int=0>.
  py::object mask = zp::steal(PyNumber_Long(self.ptr()));
  py::object digits = zp::steal(PyObject_Str(mask.ptr()));
  Py_ssize_t n = 0;
  // The character buffer belongs to `digits`, which must stay alive until the append below has
  // copied it.
  const char* d = PyUnicode_AsUTF8AndSize(digits.ptr(), &n);
  if (d == nullptr) throw py::error_already_set();
  text += ") int=";
  text.append(d, static_cast<std::size_t>(n));
  text += ">";
  return zp::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// Equality by mask. A value with no integer form (None, an arbitrary object, text that is not a
// decimal integer, an infinite or NaN float) is simply unequal: generic code such as `x in list`
// or comparing grants must not fail on it. A broken flag on our own side still raises.
py::object eq(const zp::Args& a) {
  // Our own mask is computed before and outside the error handling for the other side, which is
  // why a broken flag here is raised and not read as unequal.
  py::object mine = zp::steal(PyNumber_Long(a.get("self").ptr()));
  // The other side is converted as int() would do it, so Permissions(value=8) equals 8, the text
  // "8" and also 8.9, which truncates to 8. The raw pointer is kept so that a failure can be
  // examined before anything is thrown.
  PyObject* theirs = PyNumber_Long(a.get("other").ptr());
  if (theirs == nullptr) {
    // None gives TypeError, unreadable text or NaN gives ValueError, and an infinite float gives
    // OverflowError. Another error, for instance from the other object's own __int__, is passed
    // on.
    if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError) ||
        PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      return py::bool_(false);
    }
    throw py::error_already_set();
  }
  py::object other = py::reinterpret_steal<py::object>(theirs);
  return py::bool_(zp::equal(mine, other));
}

}  // namespace

PYBIND11_MODULE(permissions, m) {
  m.doc() = kModuleDoc;
  State& st = zp::module_state<State>(m);
  // init looks this name up on the module, and the default permissions at the end of this function
  // already create an instance, so it has to be set before then.
  m.attr("SimpleNamespace") = zp::lookup("types", "SimpleNamespace");

  py::object cls =
      zp::ClassBuilder(m, "Permissions", py::tuple(), kClassDoc)
          .attr("_container_download_bit", py::int_(0))
          .attr("_container_decrypt_bit", py::int_(1))
          .attr("_container_upload_bit", py::int_(2))
          .attr("_access_view_bit", py::int_(3))
          .attr("_access_modify_bit", py::int_(4))
          .attr("_container_type_modify_bit", py::int_(5))
          .attr("_container_type_view_bit", py::int_(6))
          .attr("_container_access_events_bit", py::int_(7))
          .method("__init__", {zp::arg("self"), zp::arg("value", py::int_(255))},
                  init,
                  "Sets the eight flags from the bits of the permission mask `value`.\n\n"
                  ":param value: The permission mask; only its low eight bits count.")
          .method("__int__", {zp::arg("self")}, to_int, "The permission mask of the current flags.")
          .method("_test_bit", {zp::arg("self"), zp::arg("value"), zp::arg("offset")}, test_bit,
                  "Whether bit `offset` of `value` is set.")
          .method("__repr__", {zp::arg("self")}, repr, "Prints the flags of all permissions that are set.")
          .method("__eq__", {zp::arg("self"), zp::arg("other")}, eq,
                  "Compares permission masks; a value without an integer form is unequal.")
          .method("__ne__", {zp::arg("self"), zp::arg("other")}, zp::ne_from_eq)
          .finish();
  m.attr("Permissions") = cls;

  // Starts empty, so the first bit's value is taken as it is and the others are ORed in: 1, then 1
  // | 2 = 3, then 3 | 128 = 131, then 131 | 8 = 139.
  py::object mask;
  for (const char* bit : {"_container_download_bit", "_container_decrypt_bit", "_container_access_events_bit",
                          "_access_view_bit"}) {
    // The bit numbers are read from the finished class, so this default follows a change to the
    // bit attributes above.
    py::object value = one_shifted(st, cls.attr(bit));
    mask = mask ? zp::steal(PyNumber_Or(mask.ptr(), value.ptr())) : value;
  }
  // This is one shared object with writable flags: setting a flag on it changes the default for
  // everyone who uses it, so a caller wanting a variation should create a new Permissions.
  m.attr("DEFAULT_RECIP_PERMISSIONS") = cls(py::arg("value") = mask);
}
