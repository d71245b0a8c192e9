// zelto.crypto.hmac: HMAC-SHA384 digests and their constant-time check on the native core, with
// the table of HMAC factories by index that stored data names.
#include "py/support.hpp"

namespace zp = zelto::py;
namespace py = pybind11;
namespace core = zelto::core;

namespace {

void require_bytes(py::handle value, const char* name) {
  if (zp::is_text(value) || PyObject_CheckBuffer(value.ptr()) == 0) {
    zp::raise(PyExc_TypeError, std::string(name) + " must be bytes, not " + Py_TYPE(value.ptr())->tp_name);
  }
}

}  // namespace

PYBIND11_MODULE(hmac, m) {
  zp::module_state<zp::ModuleState>(m);
  m.attr("partial") = zp::lookup("functools", "partial");
  m.attr("hmac") = zp::import("cryptography.hazmat.primitives.hmac");
  m.attr("hashes") = zp::import("cryptography.hazmat.primitives.hashes");
  m.attr("crypto") = zp::import("zelto.crypto");
  py::dict table;
  table[py::int_(0)] = m.attr("partial")(m.attr("hmac").attr("HMAC"),
                                         py::arg("algorithm") = m.attr("hashes").attr("SHA384")(),
                                         py::arg("backend") = m.attr("crypto").attr("backend"));
  m.attr("HMAC") = table;
  m.attr("FIPS_INDEX") = 0;
  m.attr("HMAC_KEY_LENGTH") = 128;

  zp::def(m, "generate_key", {},
          [](const zp::Args& a) -> py::object {
            py::module_ m = zp::module_of(a);
            return zp::lookup("zelto.crypto", "random")(m.attr("HMAC_KEY_LENGTH"));
          },
          "Generates a key for HMAC-SHA384.\n\n:returns: HMAC_KEY_LENGTH random bytes.");
  zp::def(m, "digest", {zp::arg("private_key"), zp::arg("data")},
          [](const zp::Args& a) -> py::object {
            require_bytes(a[0], "private_key");
            require_bytes(a[1], "data");
            zp::Buffer key(a[0]), data(a[1]);
            return zp::new_bytes(core::kSha384Size, [&](std::uint8_t* out) {
              zp::run_native(data.view().size(), [&] { core::hmac_sha384(key.view(), data.view(), out); });
            });
          },
          "Computes the HMAC-SHA384 digest of some data.\n\n:returns: The 48-byte digest.");
  zp::def(m, "verify", {zp::arg("private_key"), zp::arg("data"), zp::arg("digest")},
          [](const zp::Args& a) -> py::object {
            require_bytes(a[0], "private_key");
            require_bytes(a[1], "data");
            require_bytes(a[2], "digest");
            zp::Buffer key(a[0]), data(a[1]), expected(a[2]);
            bool ok = false;
            zp::run_native(data.view().size(),
                           [&] { ok = core::hmac_sha384_verify(key.view(), data.view(), expected.view()); });
            if (!ok) zp::raise(zp::lookup("cryptography.exceptions", "InvalidSignature"));
            return py::none();
          },
          "Verifies an HMAC-SHA384 digest in constant time.\n\n"
          ":returns: None if the digest is valid, raises InvalidSignature otherwise.");
}
