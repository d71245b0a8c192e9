// zelto.crypto.aes: AES in counter mode on the native core, the making of keys and IVs, and
// DecryptionError, the one exception class the library defines.
#include <cstring>

#include "py/support.hpp"

namespace zp = zelto::py;
namespace py = pybind11;
namespace core = zelto::core;

namespace {

constexpr const char* kDecryptionErrorDoc =
    "Raised for decryption problems.\n\n"
    "For example, decrypted data that should be a JSON text and is not.";

// Byte arguments: bytes-like objects, never text. Checked before any output exists.
void require_bytes(py::handle value, const char* name) {
  if (zp::is_text(value) || PyObject_CheckBuffer(value.ptr()) == 0) {
    zp::raise(PyExc_TypeError, std::string(name) + " must be bytes, not " + Py_TYPE(value.ptr())->tp_name);
  }
}

py::object ctr(const zp::Args& a) {
  require_bytes(a[0], "data");
  require_bytes(a[1], "cipher_key");
  require_bytes(a[2], "iv");
  zp::Buffer data(a[0]), key(a[1]), iv(a[2]);
  zp::python_errors_only([&] {
    core::check_aes_ctr_arguments(key.view(), iv.view());
    return 0;
  });
  auto in = data.view();
  return zp::new_bytes(in.size(), [&](std::uint8_t* out) {
    zp::run_native(in.size(), [&] { core::aes_ctr(key.view(), iv.view(), in, out); });
  });
}

}  // namespace

PYBIND11_MODULE(aes, m) {
  m.attr("pad") = zp::lookup("zelto.utils", "pad");
  m.attr("crypto") = zp::import("zelto.crypto");
  py::module_ ciphers = zp::import("cryptography.hazmat.primitives.ciphers");
  m.attr("Cipher") = ciphers.attr("Cipher");
  m.attr("algorithms") = ciphers.attr("algorithms");
  m.attr("modes") = ciphers.attr("modes");
  m.attr("NONCE_LENGTH") = ciphers.attr("algorithms").attr("AES").attr("block_size").attr("__floordiv__")(16);
  m.attr("DecryptionError") =
      zp::ClassBuilder(m, "DecryptionError", py::make_tuple(py::handle(PyExc_Exception)), kDecryptionErrorDoc).finish();

  const std::vector<zp::Param> params = {zp::arg("data"), zp::arg("cipher_key"), zp::arg("iv")};
  zp::def(m, "encrypt", params, ctr,
          "Encrypts data with AES in counter mode.\n\n"
          ":param data: The plaintext bytes.\n:param cipher_key: A 16, 24 or 32 byte key.\n"
          ":param iv: The 16-byte initial counter block.\n:returns: The ciphertext, as long as the data.");
  zp::def(m, "decrypt", params, ctr,
          "Decrypts data with AES in counter mode.\n\n"
          ":param data: The ciphertext bytes.\n:param cipher_key: A 16, 24 or 32 byte key.\n"
          ":param iv: The 16-byte initial counter block.\n:returns: The plaintext, as long as the data.");
  zp::def(m, "create_iv", {},
          [m](const zp::Args&) -> py::object {
            py::object nonce_length = m.attr("NONCE_LENGTH");
            py::object nonce = zp::lookup("zelto.crypto", "random")(nonce_length);
            return m.attr("pad")(nonce, py::arg("length") = nonce_length.attr("__mul__")(2));
          },
          "Creates a fresh 16-byte initialisation vector: a random nonce padded to one block.");
  zp::def(m, "create_key", {},
          [](const zp::Args&) -> py::object { return zp::lookup("zelto.crypto", "random")(32); },
          "Creates a key suitable for usage with AES256.");
}
