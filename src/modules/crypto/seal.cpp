// zelto.crypto.seal: a container's keys sealed for one recipient. A SEAL is one envelope whose
// plaintext is the container key record; it travels as the Base64 text of the envelope and is
// opened with the recipient's private ring and the sender's public ring.
#include "py/support.hpp"

namespace zp = zelto::py;
namespace py = pybind11;

namespace {

constexpr const char* kSealDoc =
    "The keys of one container sealed for one recipient: one signed envelope (raw) and its\n"
    "parsed record (struct). SEAL(text) reads the Base64 text form; SEAL(container_id=...,\n"
    "container_keys=..., sender_keys=..., recip_keys=...) seals new keys.";

py::object seal_init(py::module_ m, const zp::Args& a) {
  py::handle self = a.self(), seal_data = a[1];
  py::dict kwargs = a.dict(2);
  if (zp::truthy(seal_data)) {
    // The standard decoder without validation: characters outside the alphabet are skipped.
    py::object raw = zp::lookup("base64", "b64decode")(seal_data);
    self.attr("raw") = raw;
    self.attr("struct") = m.attr("ies").attr("IESStruct").attr("parse")(raw);
    return py::none();
  }
  PyObject* create = PyObject_GetAttrString(self.ptr(), "_create_seal");
  if (create == nullptr) throw py::error_already_set();
  py::object create_seal = py::reinterpret_steal<py::object>(create);
  PyObject* result = PyObject_Call(create_seal.ptr(), py::tuple().ptr(), kwargs.ptr());
  if (result == nullptr) throw py::error_already_set();
  Py_DECREF(result);
  return py::none();
}

py::object seal_create(py::module_ m, const zp::Args& a) {
  py::handle self = a.self(), container_id = a[1], container_keys = a[2];
  py::handle sender_keys = a[3], recip_keys = a[4];
  py::object key_type = m.attr("KeyType");
  py::object deriv_key = recip_keys.attr("get_first_valid")(key_type.attr("DERIVATION"));
  py::object signing_key = sender_keys.attr("get_first_valid")(key_type.attr("AUTH"));
  self.attr("sender_user_id") = signing_key.attr("user_id");
  self.attr("recipient_user_id") = deriv_key.attr("user_id");
  PyObject* record = PyObject_Bytes(container_keys.ptr());
  if (record == nullptr) throw py::error_already_set();
  py::object data = py::reinterpret_steal<py::object>(record);
  py::object ies = m.attr("ies");
  py::object raw = ies.attr("encrypt")(py::arg("data") = data, py::arg("sender_keys") = sender_keys,
                                       py::arg("recip_keys") = recip_keys, py::arg("obj_id") = container_id);
  self.attr("raw") = raw;
  self.attr("struct") = ies.attr("IESStruct").attr("parse")(raw);
  return py::none();
}

// The container key record inside was written with index 0 for both keys; any other index is a
// record this library never makes, refused also when Python runs with -O.
py::object seal_get_container_keys(py::module_ m, const zp::Args& a) {
  py::handle self = a.self(), recip_keys = a[1], sender_keys = a[2];
  py::object txt =
      m.attr("ies").attr("decrypt")(self.attr("raw"), recip_keys, py::arg("sender_keys") = sender_keys);
  py::object keys = m.attr("ContainerKeys").attr("from_bytes")(txt);
  py::int_ zero(0);
  if (!py::object(keys.attr("cipher_index")).equal(zero)) zp::raise_assertion();
  if (!py::object(keys.attr("mac_index")).equal(zero)) zp::raise_assertion();
  return keys;
}

py::object seal_b64(const zp::Args& a) { return zp::lookup("base64", "b64encode")(a.self().attr("raw")); }

py::object seal_eq(const zp::Args& a) {
  py::handle self = a.self(), other = a[1];
  int r = PyObject_IsInstance(other.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
  if (r < 0) throw py::error_already_set();
  if (r == 0) return py::bool_(false);
  return py::bool_(py::object(self.attr("raw")).equal(other.attr("raw")));
}

}  // namespace

PYBIND11_MODULE(seal, m) {
  zp::module_state<zp::ModuleState>(m);
  m.attr("ContainerKeys") = zp::lookup("zelto.crypto.container", "ContainerKeys");
  m.attr("KeyType") = zp::lookup("zelto.crypto.keys", "KeyType");
  m.attr("ies") = zp::import("zelto.crypto.ies");
  m.attr("VERSION") = py::int_(1);
  m.attr("log") = zp::get_logger("zelto.crypto.seal");

  m.attr("SEAL") =
      zp::ClassBuilder(m, "SEAL", py::tuple(), kSealDoc)
          .method("__init__", {zp::arg("self"), zp::arg("seal_data", py::none()), zp::starstar("kwargs")},
                  [](const zp::Args& a) { return seal_init(zp::module_of(a), a); })
          .method("_create_seal",
                  {zp::arg("self"), zp::arg("container_id"), zp::arg("container_keys"),
                   zp::arg("sender_keys"), zp::arg("recip_keys")},
                  [](const zp::Args& a) { return seal_create(zp::module_of(a), a); },
                  "Seals the container keys for the recipient's first active derivation key, signed with\n"
                  "the sender's first active signing key.")
          .method("get_container_keys",
                  {zp::arg("self"), zp::arg("recip_keys"), zp::arg("sender_keys", py::none())},
                  [](const zp::Args& a) { return seal_get_container_keys(zp::module_of(a), a); },
                  "Verifies the envelope against the sender's key ring and opens it with the recipient's\n"
                  "private key ring.\n\n:returns: The ContainerKeys.")
          .property("b64", seal_b64, "The Base64 text form of the envelope, as ASCII bytes.")
          .method("to_bytes", {zp::arg("self")},
                  [](const zp::Args& a) -> py::object { return a.self().attr("raw"); },
                  "Returns the envelope's bytes.")
          .method("__eq__", {zp::arg("self"), zp::arg("other")}, seal_eq)
          .method("__ne__", {zp::arg("self"), zp::arg("other")},
                  [](const zp::Args& a) -> py::object {
                    return py::bool_(!zp::truthy(a.self().attr("__eq__")(a[1])));
                  })
          .method("__repr__", {zp::arg("self")},
                  [](const zp::Args& a) -> py::object { return py::repr(a.self().attr("raw")); })
          .finish();
}
