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

py::object owned(PyObject* result) {
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// Python's `1 << offset`, so any offset the interpreter accepts works the same way.
py::object one_shifted(py::handle offset) { return owned(PyNumber_Lshift(py::int_(1).ptr(), offset.ptr())); }

// The flag paths in listing order (the order of construction, mask and text), with the class
// attribute that holds each one's bit.
struct Flag {
  const char* group;     // "container" or "access"
  const char* subgroup;  // "type" or nullptr
  const char* leaf;
  const char* name;      // printed name
  const char* bit_attr;
};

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

py::object read_flag(py::handle self, const Flag& f) {
  py::object holder = self.attr(f.group);
  if (f.subgroup != nullptr) holder = holder.attr(f.subgroup);
  return holder.attr(f.leaf);
}

py::object init(py::module_ m, const zp::Args& a) {
  py::handle self = a[0], value = a[1];
  // Method and bit numbers are read from the instance on every test, so a subclass or an
  // instance attribute can replace either.
  auto flag = [&](const char* bit_attr) { return self.attr("_test_bit")(value, self.attr(bit_attr)); };

  py::object download = flag("_container_download_bit");
  py::object decrypt = flag("_container_decrypt_bit");
  py::object upload = flag("_container_upload_bit");
  py::object access_events = flag("_container_access_events_bit");
  py::object type_view = flag("_container_type_view_bit");
  py::object type_modify = flag("_container_type_modify_bit");

  py::object ns = m.attr("SimpleNamespace");
  py::object type = ns(py::arg("view") = type_view, py::arg("modify") = type_modify);
  self.attr("container") = ns(py::arg("download") = download, py::arg("decrypt") = decrypt,
                              py::arg("upload") = upload, py::arg("access_events") = access_events,
                              py::arg("type") = type);

  py::object access_view = flag("_access_view_bit");
  py::object access_modify = flag("_access_modify_bit");
  self.attr("access") = ns(py::arg("view") = access_view, py::arg("modify") = access_modify);
  return py::none();
}

py::object to_int(const zp::Args& a) {
  py::handle self = a[0];
  py::object mask;
  for (const Flag& f : kFlags) {
    // The flag itself is shifted: True/False read as 1/0, and a flag holding a non-integer
    // (None, text) fails here with the interpreter's TypeError.
    py::object shifted = owned(PyNumber_Lshift(read_flag(self, f).ptr(), self.attr(f.bit_attr).ptr()));
    mask = mask ? owned(PyNumber_Or(mask.ptr(), shifted.ptr())) : shifted;
  }
  return mask;
}

py::object test_bit(const zp::Args& a) {
  py::object anded = owned(PyNumber_And(a[1].ptr(), one_shifted(a[2]).ptr()));
  return py::bool_(zp::truthy(anded));
}

py::object repr(const zp::Args& a) {
  py::handle self = a[0];
  std::vector<std::pair<py::object, const char*>> pairs;
  for (const Flag& f : kFlags) pairs.emplace_back(read_flag(self, f), f.name);
  std::string names;
  for (const auto& [value, name] : pairs) {
    if (!zp::truthy(value)) continue;
    if (!names.empty()) names += "|";
    names += name;
  }
  py::object mask = owned(PyNumber_Long(self.ptr()));
  return py::str("<Permission(" + names + ") int=" + py::str(mask).cast<std::string>() + ">");
}

// Equality by mask. A value with no integer form (None, an arbitrary object, text that is not a
// decimal integer, an infinite or NaN float) is simply unequal: generic code such as `x in list`
// or comparing grants must not fail on it. A broken flag on our own side still raises.
py::object eq(const zp::Args& a) {
  py::object mine = owned(PyNumber_Long(a[0].ptr()));
  PyObject* theirs = PyNumber_Long(a[1].ptr());
  if (theirs == nullptr) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError) ||
        PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      return py::bool_(false);
    }
    throw py::error_already_set();
  }
  py::object other = py::reinterpret_steal<py::object>(theirs);
  return py::bool_(mine.equal(other));
}

py::object ne(const zp::Args& a) {
  py::object result = a[0].attr("__eq__")(a[1]);
  return py::bool_(!zp::truthy(result));
}

}  // namespace

PYBIND11_MODULE(permissions, m) {
  m.doc() = kModuleDoc;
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
                  [m](const zp::Args& a) { return init(m, a); },
                  "Sets the eight flags from the bits of the permission mask `value`.\n\n"
                  ":param value: The permission mask; only its low eight bits count.")
          .method("__int__", {zp::arg("self")}, to_int, "The permission mask of the current flags.")
          .method("_test_bit", {zp::arg("self"), zp::arg("value"), zp::arg("offset")}, test_bit,
                  "Whether bit `offset` of `value` is set.")
          .method("__repr__", {zp::arg("self")}, repr, "Prints the flags of all permissions that are set.")
          .method("__eq__", {zp::arg("self"), zp::arg("other")}, eq,
                  "Compares permission masks; a value without an integer form is unequal.")
          .method("__ne__", {zp::arg("self"), zp::arg("other")}, ne)
          .finish();
  m.attr("Permissions") = cls;

  py::object mask;
  for (const char* bit : {"_container_download_bit", "_container_decrypt_bit", "_container_access_events_bit",
                          "_access_view_bit"}) {
    py::object value = one_shifted(cls.attr(bit));
    mask = mask ? owned(PyNumber_Or(mask.ptr(), value.ptr())) : value;
  }
  m.attr("DEFAULT_RECIP_PERMISSIONS") = cls(py::arg("value") = mask);
}
