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

// Each kwnames tuple names the trailing values of its call in order, so the arguments at the call
// site must keep the order written here.
struct State : zp::ModuleState {
  py::handle base64, zero, empty_tuple;
  py::handle kw_encrypt = kwnames({"data", "sender_keys", "recip_keys", "obj_id"});
  py::handle kw_sender_keys = kwnames({"sender_keys"});
};

// Both routes end with raw and struct set. A truthy seal_data wins and the keywords are then
// ignored; None or an empty text goes to _create_seal instead, which needs all four of its
// arguments. Only that second route sets sender_user_id and recipient_user_id.
py::object seal_init(const zp::Args& a) {
  State& st = a.state<State>();
  py::handle self = a.get("self"), seal_data = a.get("seal_data"), kwargs = a.get("kwargs");
  if (zp::truthy(seal_data)) {
    // The standard decoder without validation: characters outside the alphabet are skipped.
    py::object raw = st.method(st.base64, "b64decode", seal_data);
    // The envelope is only parsed here, with no keys at hand; its signature is not checked until
    // get_container_keys passes raw to decrypt.
    st.set(self, "raw", raw);
    st.set(self, "struct", st.method(st.get(st.lookup("ies"), "IESStruct"), "parse", raw));
    return py::none();
  }
  // Looked up on the instance, so a subclass's own _create_seal is used. The keywords are passed
  // on unchanged with no positional arguments, which leaves it to that method's signature to
  // refuse missing or unknown names.
  py::object create_seal = st.get(self, "_create_seal");
  PyObject* result = PyObject_Call(create_seal.ptr(), st.empty_tuple.ptr(), kwargs.ptr());
  // A null result means a Python exception is already pending. Otherwise the call returned a new
  // reference, dropped here because the method's work is done through the attributes it sets on
  // self.
  if (result == nullptr) return zp::pending_error();
  Py_DECREF(result);
  return py::none();
}

py::object seal_create(const zp::Args& a) {
  State& st = a.state<State>();
  py::handle self = a.get("self"), container_id = a.get("container_id"), container_keys = a.get("container_keys");
  py::handle sender_keys = a.get("sender_keys"), recip_keys = a.get("recip_keys");
  py::object key_type = st.lookup("KeyType");
  // get_first_valid picks the active key of lowest index: with key 0 inactive and keys 1 and 2
  // active, it returns key 1. With no active key it returns None, and reading user_id from that
  // below raises before anything is encrypted.
  py::object deriv_key = st.method(recip_keys, "get_first_valid", st.get(key_type, "DERIVATION"));
  py::object signing_key = st.method(sender_keys, "get_first_valid", st.get(key_type, "AUTH"));
  st.set(self, "sender_user_id", st.get(signing_key, "user_id"));
  st.set(self, "recipient_user_id", st.get(deriv_key, "user_id"));
  py::object data = zp::steal(PyObject_Bytes(container_keys.ptr()));
  py::object ies = st.lookup("ies");
  // encrypt receives the whole rings, not the two keys picked above, which serve here only for the
  // user ids. The container id travels as obj_id.
  py::object raw = zp::call_kw(st.get(ies, "encrypt"), st.kw_encrypt, data, sender_keys, recip_keys, container_id);
  st.set(self, "raw", raw);
  // Parsed from the bytes just stored, so struct describes the same envelope as raw; replacing one
  // without the other would make them disagree.
  st.set(self, "struct", st.method(st.get(ies, "IESStruct"), "parse", raw));
  return py::none();
}

// The container key record inside was written with index 0 for both keys; any other index is a
// record this library never makes, refused also when Python runs with -O.
py::object seal_get_container_keys(const zp::Args& a) {
  State& st = a.state<State>();
  py::handle self = a.get("self"), recip_keys = a.get("recip_keys"), sender_keys = a.get("sender_keys");
  // The stored bytes are decrypted anew on every call and nothing is kept on self. An omitted
  // sender_keys reaches decrypt as None.
  py::object txt = zp::call_kw(st.get(st.lookup("ies"), "decrypt"), st.kw_sender_keys, st.get(self, "raw"),
                               recip_keys, sender_keys);
  py::object keys = st.method(st.lookup("ContainerKeys"), "from_bytes", txt);
  if (!zp::equal(st.get(keys, "cipher_index"), st.zero)) zp::raise_assertion();
  if (!zp::equal(st.get(keys, "mac_index"), st.zero)) zp::raise_assertion();
  return keys;
}

// Encodes raw, not struct, so passing the result back to SEAL restores the same envelope bytes.
py::object seal_b64(const zp::Args& a) {
  State& st = a.state<State>();
  return st.method(st.base64, "b64encode", st.get(a.get("self"), "raw"));
}

// Only the envelope bytes count, so a newly made seal equals the one read back from its Base64
// text, though the latter has no user ids set.
py::object seal_eq(const zp::Args& a) {
  return zp::eq_by_field(a.state<State>(), a, "raw");
}

}  // namespace

PYBIND11_MODULE(seal, m) {
  State& st = zp::module_state<State>(m);
  // base64 is held in the state, whereas the names set on the module below are looked up at each
  // call, so rebinding one of those changes later calls.
  st.base64 = st.hold_import("base64");
  st.zero = st.hold(py::int_(0));
  st.empty_tuple = st.hold(py::tuple());
  m.attr("ContainerKeys") = zp::lookup("zelto.crypto.container", "ContainerKeys");
  m.attr("KeyType") = zp::lookup("zelto.crypto.keys", "KeyType");
  m.attr("ies") = zp::import("zelto.crypto.ies");
  m.attr("VERSION") = py::int_(1);
  m.attr("log") = zp::get_logger("zelto.crypto.seal");

  m.attr("SEAL") =
      zp::ClassBuilder(m, "SEAL", py::tuple(), kSealDoc)
          .method("__init__", {zp::arg("self"), zp::arg("seal_data", py::none()), zp::starstar("kwargs")},
                  seal_init)
          .method("_create_seal",
                  {zp::arg("self"), zp::arg("container_id"), zp::arg("container_keys"),
                   zp::arg("sender_keys"), zp::arg("recip_keys")},
                  seal_create,
                  "Seals the container keys for the recipient's first active derivation key, signed with\n"
                  "the sender's first active signing key.")
          .method("get_container_keys",
                  {zp::arg("self"), zp::arg("recip_keys"), zp::arg("sender_keys", py::none())},
                  seal_get_container_keys,
                  "Verifies the envelope against the sender's key ring and opens it with the recipient's\n"
                  "private key ring.\n\n:returns: The ContainerKeys.")
          .property("b64", seal_b64, "The Base64 text form of the envelope, as ASCII bytes.")
          .method("to_bytes", {zp::arg("self")},
                  [](const zp::Args& a) -> py::object { return a.state<State>().get(a.get("self"), "raw"); },
                  "Returns the envelope's bytes.")
          .method("__eq__", {zp::arg("self"), zp::arg("other")}, seal_eq)
          .method("__ne__", {zp::arg("self"), zp::arg("other")}, zp::ne_from_eq)
          .method("__repr__", {zp::arg("self")},
                  [](const zp::Args& a) -> py::object {
                    // Gives the repr of the bytes object itself, in the b'...' form, with no class
                    // name around it.
                    return zp::steal(PyObject_Repr(a.state<State>().get(a.get("self"), "raw").ptr()));
                  })
          .finish();
}
