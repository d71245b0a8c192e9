// zelto.crypto.ecdsa: ECDSA with SHA-384 over the crypto library's P-384 key objects.
#include "py/support.hpp"

namespace zp = zelto::py;
namespace py = pybind11;

PYBIND11_MODULE(ecdsa, m) {
  zp::module_state<zp::ModuleState>(m);
  m.attr("ec") = zp::import("cryptography.hazmat.primitives.asymmetric.ec");
  m.attr("hashes") = zp::import("cryptography.hazmat.primitives.hashes");
  m.attr("ECDSA") = m.attr("ec").attr("ECDSA")(m.attr("hashes").attr("SHA384")());
  zp::def(m, "sign", {zp::arg("private_key"), zp::arg("data")},
          [](const zp::Args& a) -> py::object {
            py::module_ m = zp::module_of(a); return a[0].attr("sign")(a[1], m.attr("ECDSA")); },
          "Signs some data.\n\n:returns: The signature.");
  zp::def(m, "verify", {zp::arg("public_key"), zp::arg("data"), zp::arg("signature")},
          [](const zp::Args& a) -> py::object {
            py::module_ m = zp::module_of(a);
            a[0].attr("verify")(a[2], a[1], m.attr("ECDSA"));
            return py::none();
          },
          "Signature verification.\n\n:returns: None if the signature is valid, raises an exception otherwise.");
}
