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

struct State : zp::ModuleState {
  py::handle kw_length = kwnames({"length"});
  py::handle two;
};

// Byte arguments are bytes-like objects, never text, checked before any output exists.
py::object ctr(const zp::Args& a) {
  py::handle data_arg = a.get("data"), key_arg = a.get("cipher_key"), iv_arg = a.get("iv");
  // The checks run in the order data, cipher_key, iv, so with several wrong arguments the error
  // names the first of them.
  zp::require_bytes(data_arg, "data");
  zp::require_bytes(key_arg, "cipher_key");
  zp::require_bytes(iv_arg, "iv");
  // The three buffers stay open until ctr returns, which keeps the views given to the cipher
  // valid.
  zp::Buffer data(data_arg), key(key_arg), iv(iv_arg);
  zp::python_errors_only([&] {
    core::check_aes_ctr_arguments(key.view(), iv.view());
    return 0;
  });
  auto in = data.view();
  // Counter mode XORs the data with a key stream, so the output is as long as the input with no
  // padding, and running it twice with the same key and IV gives the data back. That is why
  // encrypt and decrypt share this function.
  return zp::new_bytes(in.size(), [&](std::uint8_t* out) {
    zp::run_native(in.size(), [&] { core::aes_ctr(key.view(), iv.view(), in, out); });
  });
}

}  // namespace

PYBIND11_MODULE(aes, m) {
  State& st = zp::module_state<State>(m);
  st.two = st.hold(py::int_(2));
  m.attr("pad") = zp::lookup("zelto.utils", "pad");
  m.attr("crypto") = zp::import("zelto.crypto");
  py::module_ ciphers = zp::import("cryptography.hazmat.primitives.ciphers");
  m.attr("Cipher") = ciphers.attr("Cipher");
  m.attr("algorithms") = ciphers.attr("algorithms");
  m.attr("modes") = ciphers.attr("modes");
  // block_size is in bits: 128 // 16 = 8, so the nonce is 8 bytes, half of a 16-byte block.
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
          [](const zp::Args& a) -> py::object {
            State& st = a.state<State>();
            py::object nonce_length = st.lookup("NONCE_LENGTH");
            py::object nonce = st.method(st.lookup("crypto"), "random", nonce_length);
            // pad is asked for a length of 8 * 2 = 16 bytes, one AES block, which is the size ctr
            // requires of an IV. The random part is 8 bytes.
            return zp::call_kw(st.lookup("pad"), st.kw_length, nonce, st.method(nonce_length, "__mul__", st.two));
          },
          "Creates a fresh 16-byte initialisation vector: a random nonce padded to one block.");
  zp::def(m, "create_key", {},
          [](const zp::Args& a) -> py::object {
            State& st = a.state<State>();
            // 32 bytes are 256 bits. The call goes through the crypto module attribute, as
            // create_iv does, so both draw on the same source.
            return st.method(st.lookup("crypto"), "random", py::int_(32));
          },
          "Creates a key suitable for usage with AES256.");
}
