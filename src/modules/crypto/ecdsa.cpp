// zelto.crypto.ecdsa: ECDSA with SHA-384 over the crypto library's P-384 key objects.
#include "py/support.hpp"

namespace zp = zelto::py;
namespace py = pybind11;

PYBIND11_MODULE(ecdsa, m) {
  zp::module_state<zp::ModuleState>(m);
  m.attr("ec") = zp::import("cryptography.hazmat.primitives.asymmetric.ec");
  m.attr("hashes") = zp::import("cryptography.hazmat.primitives.hashes");
  // One ECDSA instance, bound to SHA-384, is made at load and used by both functions. They find it
  // by this attribute's name, so renaming it here means changing both lookups.
  m.attr("ECDSA") = m.attr("ec").attr("ECDSA")(m.attr("hashes").attr("SHA384")());
  zp::def(m, "sign", {zp::arg("private_key"), zp::arg("data")},
          [](const zp::Args& a) -> py::object {
            zp::ModuleState& st = a.state<zp::ModuleState>();
            return st.method(a.get("private_key"), "sign", a.get("data"), st.lookup("ECDSA"));
          },
          "Signs some data.\n\n:returns: The signature.");
  zp::def(m, "verify", {zp::arg("public_key"), zp::arg("data"), zp::arg("signature")},
          [](const zp::Args& a) -> py::object {
            zp::ModuleState& st = a.state<zp::ModuleState>();
            // The library takes the signature before the data, the reverse of this function's own
            // order. A mismatch arrives as an exception, so the call's result is dropped and
            // reaching the return means the signature held.
            st.method(a.get("public_key"), "verify", a.get("signature"), a.get("data"), st.lookup("ECDSA"));
            return py::none();
          },
          "Signature verification.\n\n:returns: None if the signature is valid, raises an exception otherwise.");
}
