// zelto.crypto.p384: new NIST P-384 private keys, and PEM/DER key material turned into the crypto
// library's key objects, each guaranteed to be an elliptic-curve key on P-384.
#include "py/support.hpp"

namespace zp = zelto::py;
namespace py = pybind11;

namespace {

// Loads through the back end's loader `method` (a literal), tests the curve and reports every
// refusal as ValueError(message), logged at INFO just before, chained to the refused attempt.
py::object load(zp::ModuleState& st, py::handle key, const char* method, bool with_password, const char* message) {
  py::object ec = st.lookup("ec");
  try {
    py::object backend = st.lookup("backend");
    py::object loaded = with_password ? zp::call_method(backend, st.n(method), key, py::none())
                                      : zp::call_method(backend, st.n(method), key);
    // A class test of the curve; keys of other algorithms have no curve and fail it too. Made
    // on every call, whatever the interpreter's optimisation level.
    py::object curve = zp::getattr_opt(loaded, st.n("curve"));
    if (!curve) zp::raise_assertion();
    int r = PyObject_IsInstance(curve.ptr(), st.get(ec, "SECP384R1").ptr());
    if (r < 0) throw py::error_already_set();
    if (r == 0) zp::raise_assertion();
    return loaded;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_AssertionError) && !e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    zp::log(st.lookup("log"), zp::kInfo, message);
    zp::raise_in_context(e, PyExc_ValueError, message);
  }
}

// PEM text as UTF-8, before the guarded block: an encoding error is not a refused key. It names
// only the characters that cannot be encoded, never the key text around them.
py::object utf8_if_text(py::handle key) {
  if (zp::is_text(key)) return zp::utf8_bytes(key);
  return py::reinterpret_borrow<py::object>(key);
}

constexpr const char* kPublicPem = "Public Key is not an EC P384 key in PEM format.";
constexpr const char* kPrivatePem = "Private Key is not an EC P384 in PEM foramt.";
constexpr const char* kPublicDer = "Public Key is not an EC P384 key in DER format.";

}  // namespace

PYBIND11_MODULE(p384, m) {
  zp::module_state<zp::ModuleState>(m);
  m.attr("logging") = zp::import("logging");
  m.attr("ec") = zp::import("cryptography.hazmat.primitives.asymmetric.ec");
  m.attr("backend") = zp::lookup("zelto.crypto", "backend");
  m.attr("log") = zp::get_logger("zelto.crypto.p384");

  zp::def(m, "generate_private_key", {},
          [](const zp::Args& a) -> py::object {
            zp::ModuleState& st = a.state<zp::ModuleState>();
            py::object ec = st.lookup("ec");
            return st.method(ec, "generate_private_key", st.method(ec, "SECP384R1"), st.lookup("backend"));
          });
  zp::def(m, "load_pem_public_key", {zp::arg("key")},
          [](const zp::Args& a) -> py::object {
            return load(a.state<zp::ModuleState>(), utf8_if_text(a.get("key")), "load_pem_public_key", false,
                        kPublicPem);
          },
          "Loads a public Elliptic Curve P-384 key from PEM format.\n\n"
          ":param key: The public key material to load.\n:type key: PEM encoded.");
  zp::def(m, "load_pem_private_key", {zp::arg("key")},
          [](const zp::Args& a) -> py::object {
            return load(a.state<zp::ModuleState>(), utf8_if_text(a.get("key")), "load_pem_private_key", true,
                        kPrivatePem);
          },
          "Loads a private Elliptic Curve P-384 key from PEM format.\n\n"
          ":param key: The private key material to load.\n:type key: PEM encoded.");
  zp::def(m, "load_der_public_key", {zp::arg("key")},
          [](const zp::Args& a) -> py::object {
            return load(a.state<zp::ModuleState>(), a.get("key"), "load_der_public_key", false, kPublicDer);
          },
          "Loads a public Elliptic Curve P-384 key from DER format.\n\n"
          ":param key: The public key material to load.\n:type key: DER encoded.");
}
