// zelto.crypto.hmac: HMAC-SHA384 digests and their constant-time check on the native core, with
// the table of HMAC factories by index that stored data names.
#include "py/support.hpp"

namespace zp = zelto::py;
namespace py = pybind11;
namespace core = zelto::core;

namespace {

struct State : zp::ModuleState {
  py::handle crypto, exceptions;  // zelto.crypto and cryptography.exceptions, read at each call
};

py::object digest(const zp::Args& a) {
  py::handle key_arg = a.get("private_key"), data_arg = a.get("data");
  zp::require_bytes(key_arg, "private_key");
  zp::require_bytes(data_arg, "data");
  zp::Buffer key(key_arg), data(data_arg);
  // The core writes the digest straight into the new bytes object, whose size is fixed at
  // kSha384Size before the computation starts.
  return zp::new_bytes(core::kSha384Size, [&](std::uint8_t* out) {
    zp::run_native(data.view().size(), [&] { core::hmac_sha384(key.view(), data.view(), out); });
  });
}

py::object verify(const zp::Args& a) {
  State& st = a.state<State>();
  py::handle key_arg = a.get("private_key"), data_arg = a.get("data"), digest_arg = a.get("digest");
  zp::require_bytes(key_arg, "private_key");
  zp::require_bytes(data_arg, "data");
  zp::require_bytes(digest_arg, "digest");
  zp::Buffer key(key_arg), data(data_arg), expected(digest_arg);
  bool ok = false;
  // The native step only sets a flag. The Python exception is raised after it has returned,
  // because touching Python's error state needs the interpreter lock.
  zp::run_native(data.view().size(), [&] { ok = core::hmac_sha384_verify(key.view(), data.view(), expected.view()); });
  if (ok) return py::none();
  // Taking the class from the cryptography package lets callers catch a bad HMAC with the same
  // except clause as a bad ECDSA signature.
  py::object invalid = st.get(st.exceptions, "InvalidSignature");
  PyErr_SetNone(invalid.ptr());
  return zp::pending_error();
}

}  // namespace

PYBIND11_MODULE(hmac, m) {
  State& st = zp::module_state<State>(m);
  st.exceptions = st.hold_import("cryptography.exceptions");
  st.crypto = st.hold_import("zelto.crypto");
  m.attr("partial") = zp::lookup("functools", "partial");
  m.attr("hmac") = zp::import("cryptography.hazmat.primitives.hmac");
  m.attr("hashes") = zp::import("cryptography.hazmat.primitives.hashes");
  m.attr("crypto") = zp::import("zelto.crypto");
  py::dict table;
  // The partial leaves only the key open: table[0](key) amounts to HMAC(key, algorithm=SHA384(),
  // backend=backend). The algorithm object is created once and shared by every HMAC made through
  // this entry.
  table[py::int_(0)] = m.attr("partial")(m.attr("hmac").attr("HMAC"),
                                         py::arg("algorithm") = m.attr("hashes").attr("SHA384")(),
                                         py::arg("backend") = m.attr("crypto").attr("backend"));
  m.attr("HMAC") = table;
  // This must stay a key of the table above, and since stored data names factories by index, an
  // entry already in use must keep its number.
  m.attr("FIPS_INDEX") = 0;
  // 128 bytes is exactly SHA-384's block size; HMAC would first hash a longer key down to 48
  // bytes.
  m.attr("HMAC_KEY_LENGTH") = 128;

  zp::def(m, "generate_key", {},
          [](const zp::Args& a) -> py::object {
            State& st = a.state<State>();
            // The length is looked up by name at each call rather than fixed in the code here.
            return st.method(st.crypto, "random", st.lookup("HMAC_KEY_LENGTH"));
          },
          "Generates a key for HMAC-SHA384.\n\n:returns: HMAC_KEY_LENGTH random bytes.");
  zp::def(m, "digest", {zp::arg("private_key"), zp::arg("data")}, digest,
          "Computes the HMAC-SHA384 digest of some data.\n\n:returns: The 48-byte digest.");
  zp::def(m, "verify", {zp::arg("private_key"), zp::arg("data"), zp::arg("digest")}, verify,
          "Verifies an HMAC-SHA384 digest in constant time.\n\n"
          ":returns: None if the digest is valid, raises InvalidSignature otherwise.");
}
