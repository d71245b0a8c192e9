// zelto.access: one recipient's grant on one container — permissions, expiry, audit fields and
// the container's keys sealed for the recipient, made through the current provider the first
// time they are read.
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

struct State : zp::ModuleState {
  py::handle kw_value = kwnames({"value"});
  py::handle kw_seal_data = kwnames({"seal_data"});
  // call_kw pairs these names with its values by position, so the order must stay that of the call
  // in get_key_blob. Swapping the last two would give SEAL the sender's keys as the recipient's.
  py::handle kw_seal = kwnames({"container_id", "container_keys", "sender_keys", "recip_keys"});
  py::handle kw_repr = kwnames({"expiration", "permissions"});
  py::handle repr_format;
  // The class's own audit properties (see init).
  py::handle created_at, created_by, modified_at, modified_by;
};

py::object init(const zp::Args& a) {
  State& st = a.state<State>();
  py::handle self = a.get("self"), user_id = a.get("user_id"), permissions = a.get("permissions"),
             expiration = a.get("expiration"), key = a.get("key");
  py::handle none = Py_None;
  // The private field is set first so that a later read of key_blob finds None and builds the
  // seal, rather than failing on a missing attribute.
  st.set(self, "_key_blob", none);
  // Stored as given, with no conversion to a UUID, unlike the created_by and modified_by setters,
  // which are handed the UUID class.
  st.set(self, "user_id", user_id);
  // Each audit property stores None as None: while the property is the class's own, its field is
  // set without the call.
  auto audit_none = [&](const char* property, py::handle original, const char* field) {
    // When a subclass has replaced the property, the identity test fails and the replacement's
    // setter gets the None, so an override sees the same assignment it would see from Python code.
    if (zp::member_is(self, st.n(property), original)) {
      st.set(self, field, none);
    } else {
      st.set(self, property, none);
    }
  };
  audit_none("created_at", st.created_at, "_created_at");
  audit_none("created_by", st.created_by, "_created_by");
  audit_none("modified_at", st.modified_at, "_modified_at");
  audit_none("modified_by", st.modified_by, "_modified_by");

  py::object permissions_class = st.lookup("Permissions");
  if (permissions.is_none()) {
    st.set(self, "permissions", zp::call(permissions_class));
  } else if (PyLong_Check(permissions.ptr())) {
    // This branch takes int subclasses too, bool among them, and comes before the instance test.
    // permissions=5 becomes Permissions(value=5).
    st.set(self, "permissions", zp::call_kw(permissions_class, st.kw_value, permissions));
  } else {
    // PyObject_IsInstance answers 1, 0 or -1, where -1 means that the check itself raised. Testing
    // for -1 first keeps that error from being read as a yes.
    const int is_permissions = PyObject_IsInstance(permissions.ptr(), permissions_class.ptr());
    if (is_permissions < 0) throw py::error_already_set();
    if (is_permissions == 0) zp::raise(PyExc_ValueError, "Cannot set permissions");
    st.set(self, "permissions", permissions);
  }

  if (!expiration.is_none()) {
    // A datetime.date value is refused here, because date is the base class of datetime and not
    // the reverse.
    const int is_datetime = PyObject_IsInstance(expiration.ptr(), st.lookup("datetime").ptr());
    if (is_datetime < 0) throw py::error_already_set();
    if (is_datetime == 0) zp::raise(PyExc_ValueError, "expiration must be a datetime if provided");
  }
  st.set(self, "expiration", expiration);

  // An empty string or empty bytes counts as no key, so the grant seals on first read. A real key
  // goes through the property, whose setter turns it into a SEAL. This comes last, after the other
  // arguments have been accepted.
  if (zp::truthy(key)) st.set(self, "key_blob", key);
  return py::none();
}

py::object get_key_blob(const zp::Args& a) {
  State& st = a.state<State>();
  py::handle self = a.get("self");
  py::object held = st.get(self, "_key_blob");
  if (!held.is_none()) return held;

  // The provider getter is taken from zelto.providers at the time of the read and is not an
  // attribute of this module, so a replacement has to be made there.
  py::object scope = st.method(zp::import("zelto.providers"), "get");
  zp::with_scope(scope, [&](py::handle provider) -> py::object {
    py::object sender = st.get(st.get(provider, "session"), "user");
    // Sealing needs a sender to sign; checked whatever the interpreter's optimisation level.
    if (sender.is_none()) zp::raise_assertion();
    py::object seal_class = st.lookup("SEAL");
    // Evaluated in this order: a grant without `container` fails before any key is fetched.
    py::object container_id = st.get(st.get(self, "container"), "id");
    py::object container_keys = st.get(st.get(self, "container"), "container_keys");
    py::object sender_keys = st.get(sender, "keys");
    py::object recip_keys = st.method(st.get(provider, "keys"), "get", st.get(self, "user_id"));
    // The field is assigned once SEAL has been built, so a failure in between leaves it None and
    // the next read tries again. Later reads return the held seal and do not see a change in the
    // container's keys.
    st.set(self, "_key_blob", zp::call_kw(seal_class, st.kw_seal, container_id, container_keys, sender_keys, recip_keys));
    return py::none();
  });
  // Read back from the grant because the scope returns no seal: if the scope's exit swallowed a
  // failure, the result is None.
  return st.get(self, "_key_blob");
}

py::object set_key_blob(const zp::Args& a) {
  State& st = a.state<State>();
  // Made before it replaces the held one, so a refused value leaves the grant as it was.
  py::object seal = zp::call_kw(st.lookup("SEAL"), st.kw_seal_data, a.get("value"));
  st.set(a.get("self"), "_key_blob", seal);
  return py::none();
}

// The audit fields: a getter and a setter over the private attribute `field`.
zp::Impl field_getter(const char* field) {
  // The closure keeps the pointer and not the text, so field must outlive the class; the callers
  // pass string literals, which do.
  return [field](const zp::Args& a) -> py::object { return a.state<State>().get(a.get("self"), field); };
}

zp::Impl time_setter(const char* field) {
  return [field](const zp::Args& a) -> py::object {
    State& st = a.state<State>();
    // datetime and arrow are looked up on each assignment, so the setter follows the module
    // attributes of those names.
    zp::set_time(st, a.get("self"), st.n(field), a.get("value"), st.lookup("datetime"), st.lookup("arrow"));
    return py::none();
  };
}

zp::Impl user_setter(const char* field) {
  return [field](const zp::Args& a) -> py::object {
    State& st = a.state<State>();
    zp::set_user_id(a.get("self"), st.n(field), a.get("value"), st.lookup("UUID"));
    return py::none();
  };
}

py::object repr(const zp::Args& a) {
  State& st = a.state<State>();
  py::handle self = a.get("self");
  // Neither key_blob nor container is read, so printing a grant does not seal it or need a
  // logged-in user.
  return zp::call_kw(st.get(st.repr_format, "format"), st.kw_repr, st.get(self, "expiration"),
                     st.get(self, "permissions"));
}

py::object eq(const zp::Args& a) {
  State& st = a.state<State>();
  py::handle self = a.get("self"), other = a.get("other");
  int is_grant = zp::is_same_kind(self, other);
  if (is_grant < 0) throw py::error_already_set();
  // An object of another kind is simply unequal. Past this point key_blob is read on both sides,
  // so comparing two unsealed grants builds both seals and needs a container on each and a
  // logged-in user.
  if (is_grant == 0) return py::bool_(false);
  // Every field is compared, also after a mismatch, so every getter (and seal build) runs.
  return py::bool_(zp::fields_equal(st, self, other,
                                    {"user_id", "key_blob", "created_at", "created_by", "modified_at",
                                     "modified_by", "expiration", "permissions"},
                                    st.lookup("log"), "Comparing Access Equality", "%s %s"));
}

}  // namespace

PYBIND11_MODULE(access, m) {
  State& st = zp::module_state<State>(m);
  st.repr_format = st.hold(py::str("<Access Expires={expiration} {permissions}>"));
  m.attr("arrow") = zp::import("arrow");
  m.attr("logging") = zp::import("logging");
  m.attr("datetime") = zp::lookup("datetime", "datetime");
  m.attr("Permissions") = zp::lookup("zelto.permissions", "Permissions");
  m.attr("SEAL") = zp::lookup("zelto.crypto.seal", "SEAL");
  m.attr("UUID") = zp::lookup("zelto.utils", "UUID");
  m.attr("log") = zp::get_logger("zelto.access");

  py::object access =
      zp::ClassBuilder(m, "Access", py::tuple(), kClassDoc)
          .method("__init__",
                  {zp::arg("self"), zp::arg("user_id"), zp::arg("permissions", py::none()),
                   zp::arg("expiration", py::none()), zp::arg("key", py::none())},
                  init)
          .property(
              "key_blob", get_key_blob, "value", set_key_blob, kKeyBlobDoc)
          .property("created_at", field_getter("_created_at"), "value", time_setter("_created_at"),
                    "When the grant was created (a datetime), or None.")
          .property("created_by", field_getter("_created_by"), "value", user_setter("_created_by"),
                    "Who created the grant (a UUID), or None.")
          .property("modified_at", field_getter("_modified_at"), "value", time_setter("_modified_at"),
                    "When the grant was last changed (a datetime), or None.")
          .property("modified_by", field_getter("_modified_by"), "value", user_setter("_modified_by"),
                    "Who last changed the grant (a UUID), or None.")
          .method("__repr__", {zp::arg("self")}, repr)
          .method("__eq__", {zp::arg("self"), zp::arg("other")}, eq)
          .method("__ne__", {zp::arg("self"), zp::arg("other")}, zp::ne_from_eq)
          .finish();
  m.attr("Access") = access;
  // The property objects exist only after finish(), and init compares against them to decide
  // whether it may write the private fields directly.
  st.created_at = st.hold_member(access, "created_at");
  st.created_by = st.hold_member(access, "created_by");
  st.modified_at = st.hold_member(access, "modified_at");
  st.modified_by = st.hold_member(access, "modified_by");
}
