// zelto.access: one recipient's grant on one container — permissions, expiry, audit fields and
// the container's keys sealed for the recipient, made through the current provider the first
// time they are read.
#include <array>

#include "py/support.hpp"

namespace zp = zelto::py;
namespace py = pybind11;

namespace {

constexpr const char* kClassDoc =
    "One user's access to one container.\n"
    "\n"
    "A new grant is made without a key: attach the (encrypted or decrypted) container as the\n"
    "attribute `container`, and the first read of `key_blob`, while a user is logged in, seals\n"
    "the container's keys for the recipient with that user as sender. A grant restored from\n"
    "storage is made with its stored key.\n"
    "\n"
    ":param user_id: For whom the access applies.\n"
    ":type user_id: UUID or str\n"
    ":param permissions: What level of access the recipient has; None gives every permission.\n"
    ":type permissions: Permissions or int\n"
    ":param expiration: When the access will be revoked; None: the access never expires.\n"
    ":type expiration: datetime\n"
    ":param key: The recipient's key blob as Base64 data.\n"
    ":type key: str or bytes";

constexpr const char* kKeyBlobDoc =
    "The unique keys required to decrypt the container for this particular access (a SEAL).\n"
    "\n"
    "Built on the first read when the grant holds none. Written with the Base64 text or bytes\n"
    "of a sealed key blob.";

// The fields that equality compares, in the order it compares (and traces) them.
constexpr std::array<const char*, 8> kCompared = {"user_id",     "key_blob",    "created_at", "created_by",
                                                  "modified_at", "modified_by", "expiration", "permissions"};


py::object compare_field(py::handle self, py::handle other, const char* name) {
  py::object mine = zp::getattr_or_none(self, name);
  py::object theirs = zp::getattr_or_none(other, name);
  PyObject* result = PyObject_RichCompare(mine.ptr(), theirs.ptr(), Py_EQ);
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

py::object init(py::module_ m, const zp::Args& a) {
  py::handle self = a[0], user_id = a[1], permissions = a[2], expiration = a[3], key = a[4];
  self.attr("_key_blob") = py::none();
  self.attr("user_id") = user_id;
  for (const char* audit : {"created_at", "created_by", "modified_at", "modified_by"}) {
    py::setattr(self, audit, py::none());
  }

  py::object permissions_class = m.attr("Permissions");
  if (permissions.is_none()) {
    self.attr("permissions") = permissions_class();
  } else if (PyLong_Check(permissions.ptr())) {
    self.attr("permissions") = permissions_class(py::arg("value") = permissions);
  } else if (py::isinstance(permissions, permissions_class)) {
    self.attr("permissions") = permissions;
  } else {
    zp::raise(PyExc_ValueError, "Cannot set permissions");
  }

  if (!expiration.is_none() && !py::isinstance(expiration, m.attr("datetime"))) {
    zp::raise(PyExc_ValueError, "expiration must be a datetime if provided");
  }
  self.attr("expiration") = expiration;

  if (zp::truthy(key)) py::setattr(self, "key_blob", key);
  return py::none();
}

py::object get_key_blob(py::module_ m, const zp::Args& a) {
  py::handle self = a[0];
  py::object held = self.attr("_key_blob");
  if (!held.is_none()) return held;

  py::object scope = zp::import("zelto.providers").attr("get")();
  zp::with_scope(scope, [&](py::handle provider) -> py::object {
    py::object sender = provider.attr("session").attr("user");
    // Sealing needs a sender to sign; checked whatever the interpreter's optimisation level.
    if (sender.is_none()) zp::raise_assertion();
    py::object seal_class = m.attr("SEAL");
    // Evaluated in this order: a grant without `container` fails before any key is fetched.
    py::object container_id = self.attr("container").attr("id");
    py::object container_keys = self.attr("container").attr("container_keys");
    py::object sender_keys = sender.attr("keys");
    py::object recip_keys = provider.attr("keys").attr("get")(self.attr("user_id"));
    self.attr("_key_blob") = seal_class(py::arg("container_id") = container_id,
                                        py::arg("container_keys") = container_keys,
                                        py::arg("sender_keys") = sender_keys, py::arg("recip_keys") = recip_keys);
    return py::none();
  });
  return self.attr("_key_blob");
}

py::object set_key_blob(py::module_ m, const zp::Args& a) {
  // Made before it replaces the held one, so a refused value leaves the grant as it was.
  py::object seal = m.attr("SEAL")(py::arg("seal_data") = a[1]);
  a[0].attr("_key_blob") = seal;
  return py::none();
}

zp::Impl field_getter(const char* field) {
  return [field](const zp::Args& a) -> py::object { return a[0].attr(field); };
}

zp::Impl time_setter(py::module_ m, const char* field) {
  return [m, field](const zp::Args& a) -> py::object {
    py::handle value = a[1];
    py::object stored;
    if (value.is_none() || py::isinstance(value, m.attr("datetime"))) {
      stored = py::reinterpret_borrow<py::object>(value);
    } else {
      stored = m.attr("arrow").attr("get")(value).attr("datetime");
    }
    a[0].attr(field) = stored;
    return py::none();
  };
}

zp::Impl user_setter(py::module_ m, const char* field) {
  return [m, field](const zp::Args& a) -> py::object {
    py::handle value = a[1];
    py::object stored = value.is_none() ? py::object(py::none()) : m.attr("UUID")(value);
    a[0].attr(field) = stored;
    return py::none();
  };
}

py::object repr(const zp::Args& a) {
  py::handle self = a[0];
  return py::str("<Access Expires={expiration} {permissions}>")
      .attr("format")(py::arg("expiration") = self.attr("expiration"),
                      py::arg("permissions") = self.attr("permissions"));
}

py::object eq(py::module_ m, const zp::Args& a) {
  py::handle self = a[0], other = a[1];
  int is_grant = PyObject_IsInstance(other.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
  if (is_grant < 0) throw py::error_already_set();
  if (is_grant == 0) return py::bool_(false);

  if (zp::trace_enabled()) {
    py::object log = m.attr("log");
    zp::log(log, zp::kDebug, "Comparing Access Equality");
    for (const char* name : kCompared) {
      zp::log(log, zp::kDebug, "%s %s", py::make_tuple(name, compare_field(self, other, name)));
    }
  }
  // Every field is compared, also after a mismatch, so every getter (and seal build) runs.
  std::array<py::object, kCompared.size()> results;
  for (std::size_t i = 0; i < kCompared.size(); ++i) results[i] = compare_field(self, other, kCompared[i]);
  for (const py::object& r : results) {
    if (!zp::truthy(r)) return py::bool_(false);
  }
  return py::bool_(true);
}

py::object ne(const zp::Args& a) {
  py::object result = a[0].attr("__eq__")(a[1]);
  return py::bool_(!zp::truthy(result));
}

}  // namespace

PYBIND11_MODULE(access, m) {
  m.attr("arrow") = zp::import("arrow");
  m.attr("logging") = zp::import("logging");
  m.attr("datetime") = zp::lookup("datetime", "datetime");
  m.attr("Permissions") = zp::lookup("zelto.permissions", "Permissions");
  m.attr("SEAL") = zp::lookup("zelto.crypto.seal", "SEAL");
  m.attr("UUID") = zp::lookup("zelto.utils", "UUID");
  m.attr("log") = zp::get_logger("zelto.access");

  m.attr("Access") =
      zp::ClassBuilder(m, "Access", py::tuple(), kClassDoc)
          .method("__init__",
                  {zp::arg("self"), zp::arg("user_id"), zp::arg("permissions", py::none()),
                   zp::arg("expiration", py::none()), zp::arg("key", py::none())},
                  [m](const zp::Args& a) { return init(m, a); })
          .property(
              "key_blob", [m](const zp::Args& a) { return get_key_blob(m, a); }, "value",
              [m](const zp::Args& a) { return set_key_blob(m, a); }, kKeyBlobDoc)
          .property("created_at", field_getter("_created_at"), "value", time_setter(m, "_created_at"),
                    "When the grant was created (a datetime), or None.")
          .property("created_by", field_getter("_created_by"), "value", user_setter(m, "_created_by"),
                    "Who created the grant (a UUID), or None.")
          .property("modified_at", field_getter("_modified_at"), "value", time_setter(m, "_modified_at"),
                    "When the grant was last changed (a datetime), or None.")
          .property("modified_by", field_getter("_modified_by"), "value", user_setter(m, "_modified_by"),
                    "Who last changed the grant (a UUID), or None.")
          .method("__repr__", {zp::arg("self")}, repr)
          .method("__eq__", {zp::arg("self"), zp::arg("other")}, [m](const zp::Args& a) { return eq(m, a); })
          .method("__ne__", {zp::arg("self"), zp::arg("other")}, ne)
          .finish();
}
