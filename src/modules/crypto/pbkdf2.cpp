// zelto.crypto.pbkdf2: the key-derivation engines by wallet version and create_key. Derivations
// with the stock engine run natively with the GIL released (100,000 iterations).
#include "py/support.hpp"

namespace zp = zelto::py;
namespace py = pybind11;
namespace core = zelto::core;

namespace {

// The module's init fills these handles once and create_key reads them on each call; kw_salt names
// the one keyword handed to an engine that is not the stock one.
struct State : zp::ModuleState {
  py::handle stock;  // the stock engine, recognised at each call
  py::handle one, empty;
  py::handle kw_salt = kwnames({"salt"});
};
// Shared by the native derivation and the stock engine's partial, so both give the same key for
// one secret and salt; another value would change every derived key.
constexpr std::uint32_t kIterations = 100000;

py::object create_key(const zp::Args& a) {
  State& st = a.state<State>();
  py::handle secret = a.get("secret"), salt = a.get("salt"), length_arg = a.get("length");
  // Engine 1 as the table holds it now; only the stock engine is replaced by the native
  // derivation (which also honours `length`), any other is used as it is.
  py::object engine = zp::steal(PyObject_GetItem(st.lookup("engines").ptr(), st.one.ptr()));
  // A falsy salt, None included, becomes the held bytes object, so neither path below receives
  // None.
  py::handle salt_bytes = zp::truthy(salt) ? salt : st.empty;
  // The test is identity, not equality: even an identically configured partial put under 1 is
  // called here, without length and without the checks below.
  if (!engine.is(st.stock)) return st.method(zp::call_kw(engine, st.kw_salt, salt_bytes), "derive", secret);
  zp::require_bytes(secret, "secret");
  zp::require_bytes(salt_bytes, "salt");
  // Python's bool is a subclass of int, so True would otherwise pass as a length of 1.
  if (!PyLong_Check(length_arg.ptr()) || PyBool_Check(length_arg.ptr())) {
    PyErr_SetString(PyExc_TypeError, "length must be an integer");
    return zp::pending_error();
  }
  long long length = PyLong_AsLongLong(length_arg.ptr());
  // -1 is also a legal conversion result: 2**70 leaves an OverflowError pending and stops here,
  // while a real -1 goes on to the range check.
  if (length == -1 && PyErr_Occurred()) return zp::pending_error();
  if (length < 1 || length > 1024) {
    PyErr_SetString(PyExc_ValueError, "length must be from 1 to 1024 bytes");
    return zp::pending_error();
  }
  // Both buffers are taken while the GIL is held and outlive the lambda, which must touch no
  // Python object once it has released the GIL.
  zp::Buffer secret_buf(secret), salt_buf(salt_bytes);
  return zp::new_bytes(static_cast<std::size_t>(length), [&](std::uint8_t* out) {
    py::gil_scoped_release release;
    core::pbkdf2_hmac_sha384(secret_buf.view(), salt_buf.view(), kIterations,
                             core::MutableByteView(out, static_cast<std::size_t>(length)));
  });
}

}  // namespace

PYBIND11_MODULE(pbkdf2, m) {
  State& st = zp::module_state<State>(m);
  st.one = st.hold(py::int_(1));
  st.empty = st.hold(py::bytes(""));
  m.attr("partial") = zp::lookup("functools", "partial");
  m.attr("backend") = zp::lookup("zelto.crypto", "backend");
  m.attr("hashes") = zp::import("cryptography.hazmat.primitives.hashes");
  m.attr("PBKDF2HMAC") = zp::lookup("cryptography.hazmat.primitives.kdf.pbkdf2", "PBKDF2HMAC");
  // Only salt is left open, so each call builds a new PBKDF2HMAC, whose derive works only once per
  // instance.
  m.attr("V1_PBKDF2") = m.attr("partial")(m.attr("PBKDF2HMAC"), py::arg("algorithm") = m.attr("hashes").attr("SHA384")(),
                                          py::arg("length") = 32, py::arg("iterations") = kIterations,
                                          py::arg("backend") = m.attr("backend"));
  py::dict engines;
  engines[py::int_(1)] = m.attr("V1_PBKDF2");
  m.attr("engines") = engines;
  // Must be the same object as engines[1], or create_key would never take the native path.
  st.stock = st.hold(m.attr("V1_PBKDF2"));

  zp::def(m, "create_key", {zp::arg("secret"), zp::arg("salt", py::none()), zp::arg("length", py::int_(32))},
          create_key,
          "Generates a key using HMACSHA384 and 100k iterations.\n\n"
          ":param secret: The bytes to derive from.\n"
          ":param salt: The salt; none or empty means no salt.\n"
          ":param length: The number of bytes of the key (32 unless told otherwise).");
}
