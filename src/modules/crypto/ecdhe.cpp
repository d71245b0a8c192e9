// zelto.crypto.ecdhe: elliptic-curve Diffie-Hellman over the crypto library's key objects; the
// result is the raw shared x-coordinate, without key derivation.
#include "py/support.hpp"

namespace zp = zelto::py;
namespace py = pybind11;

PYBIND11_MODULE(ecdhe, m) {
  zp::module_state<zp::ModuleState>(m);
  m.attr("ec") = zp::import("cryptography.hazmat.primitives.asymmetric.ec");
  m.attr("ECDH") = m.attr("ec").attr("ECDH")();
  zp::def(m, "exchange", {zp::arg("private_key"), zp::arg("public_key")},
          [](const zp::Args& a) -> py::object {
            zp::ModuleState& st = a.state<zp::ModuleState>();
            return st.method(a.get("private_key"), "exchange", st.lookup("ECDH"), a.get("public_key"));
          },
          "Performs an Elliptic Curve Diffie Hellman key exchange.\n\n:returns: A shared key.");
}
