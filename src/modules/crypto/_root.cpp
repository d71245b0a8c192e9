// The root services of zelto.crypto: randomness, the one back-end object that loads keys, FIPS
// mode, hexadecimal hashing, KDF2 and the key serialisations that stored files depend on.
#include <string>

#include "py/support.hpp"

namespace zp = zelto::py;
namespace py = pybind11;
namespace core = zelto::core;

namespace {

py::object serialization() { return zp::import("cryptography.hazmat.primitives.serialization"); }

// Text is hashed as its UTF-8 bytes; anything else must be bytes-like.
template <class F>
py::object with_data_bytes(py::handle data, F&& body) {
  if (zp::is_text(data)) {
    py::bytes encoded = zp::utf8_bytes(data);
    zp::Buffer buffer(encoded);
    return body(buffer.view());
  }
  zp::Buffer buffer(data);
  return body(buffer.view());
}

// Unencrypted PKCS #8 in `encoding` ("DER" or "PEM"): the same bytes for the same key in every
// process, which stored data derived from it relies on.
py::object private_bytes(py::handle key, const char* encoding) {
  py::object s = serialization();
  return key.attr("private_bytes")(s.attr("Encoding").attr(encoding), s.attr("PrivateFormat").attr("PKCS8"),
                                   s.attr("NoEncryption")());
}

py::object random_bytes(const zp::Args& a) {
  Py_ssize_t n = PyNumber_AsSsize_t(a[0].ptr(), PyExc_OverflowError);
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (n < 0) zp::raise(PyExc_ValueError, "random() needs a non-negative number of bytes");
  return zp::new_bytes(static_cast<std::size_t>(n), [&](std::uint8_t* out) {
    zp::python_errors_only([&] {
      core::random_bytes(core::MutableByteView(out, static_cast<std::size_t>(n)));
      return 0;
    });
  });
}

py::object enable_fips(const zp::Args&) {
  py::module_ root = zp::import("zelto.crypto._root");
  py::object backend = root.attr("backend");
  if (!zp::truthy(root.attr("_enable_native_fips")())) {
    zp::raise(PyExc_AssertionError, "FIPS 140-2 mode is not available: OpenSSL has no FIPS provider.");
  }
  try {
    root.attr("_library_backend")().attr("_enable_fips")();
  } catch (py::error_already_set& e) {
    // Both switch or neither does.
    root.attr("_disable_native_fips")();
    zp::raise_in_context(e, PyExc_AssertionError,
                         "FIPS 140-2 mode is not available: the crypto library cannot enter it.");
  }
  backend.attr("_fips_enabled") = py::bool_(true);
  return py::none();
}

py::object hash_hex(const zp::Args& a) {
  py::object hashes = zp::import("cryptography.hazmat.primitives.hashes");
  py::handle data = a.get("data");
  // The hash context is Python code that may keep what it is given: it receives an object that
  // owns its bytes (the UTF-8 of a text, or the caller's own bytes-like object), never a view.
  py::object message = zp::is_text(data) ? py::object(zp::utf8_bytes(data)) : py::reinterpret_borrow<py::object>(data);
  if (!zp::is_text(data)) zp::Buffer check(data);  // TypeError for what is not bytes-like
  py::object ctx = hashes.attr("Hash")(a.get("algorithm"));
  ctx.attr("update")(message);
  return ctx.attr("finalize")().attr("hex")();
}

py::object sha384_hex(const zp::Args& a) {
  return with_data_bytes(a[0], [](core::ByteView data) -> py::object {
    std::string hex;
    zp::run_native(data.size(), [&] { hex = core::sha384_hex(data); });
    return py::str(hex);
  });
}

py::object kdf2(const zp::Args& a) {
  if (zp::is_text(a[0])) zp::raise(PyExc_TypeError, "KDF2() needs bytes, not str");
  zp::Buffer secret(a[0]);
  return zp::new_bytes(32, [&](std::uint8_t* out) { core::kdf2_sha384(secret.view(), core::MutableByteView(out, 32)); });
}

}  // namespace

PYBIND11_MODULE(_root, m) {
  zp::def(m, "random", {zp::arg("n")}, random_bytes, "Returns n bytes from a cryptographically secure source.");

  // The one back end of the process: the crypto library takes it wherever it takes a backend,
  // and it loads keys into the library's own key objects.
  py::object backend_class =
      zp::ClassBuilder(m, "Backend", py::tuple(),
                       "The process's crypto back end: loads PEM and DER keys into the crypto "
                       "library's key objects and is switched into FIPS 140-2 mode in place.")
          .method("__init__", {zp::arg("self")},
                  [](const zp::Args& a) -> py::object {
                    a.self().attr("_fips_enabled") = py::bool_(false);
                    return py::none();
                  })
          .method("load_pem_public_key", {zp::arg("self"), zp::arg("data")},
                  [](const zp::Args& a) -> py::object { return serialization().attr("load_pem_public_key")(a[1]); },
                  "Loads a public key from PEM bytes.")
          .method("load_pem_private_key", {zp::arg("self"), zp::arg("data"), zp::arg("password")},
                  [](const zp::Args& a) -> py::object {
                    return serialization().attr("load_pem_private_key")(a[1], a[2]);
                  },
                  "Loads a private key from PEM bytes, encrypted under `password` or not (None).")
          .method("load_der_public_key", {zp::arg("self"), zp::arg("data")},
                  [](const zp::Args& a) -> py::object { return serialization().attr("load_der_public_key")(a[1]); },
                  "Loads a public key from DER SubjectPublicKeyInfo bytes.")
          .finish();
  m.attr("Backend") = backend_class;
  m.attr("backend") = backend_class();

  zp::def(m, "_enable_native_fips", {},
          [](const zp::Args&) -> py::object { return py::bool_(core::enable_fips()); },
          "Switches the native OpenSSL into FIPS 140-2 mode; answers whether it could.");
  zp::def(m, "_disable_native_fips", {},
          [](const zp::Args&) -> py::object {
            core::disable_fips();
            return py::none();
          },
          "Takes the native OpenSSL out of FIPS 140-2 mode again.");
  zp::def(m, "_library_backend", {},
          [](const zp::Args&) -> py::object {
            return zp::lookup("cryptography.hazmat.backends.openssl", "backend");
          },
          "The crypto library's own OpenSSL back end.");
  zp::def(m, "enable_fips", {}, enable_fips,
          "Switches the crypto library and the native OpenSSL into FIPS 140-2 mode, in place.\n\n"
          "Raises AssertionError when FIPS mode is not available.");

  m.attr("ec") = zp::import("cryptography.hazmat.primitives.asymmetric.ec");
  m.attr("hashes") = zp::import("cryptography.hazmat.primitives.hashes");
  zp::def(m, "_hash", {zp::arg("data"), zp::arg("algorithm")}, hash_hex,
          "Returns the digest of data (text is hashed as UTF-8) as lowercase hexadecimal text.");
  zp::def(m, "SHA384", {zp::arg("data")}, sha384_hex,
          "Returns the SHA-384 digest of data as 96 lowercase hexadecimal characters.");
  zp::def(m, "KDF2", {zp::arg("secret")}, kdf2,
          "Derives a 32-byte AES key from key material: ANSI X9.63 / ISO 18033-2 KDF2 with SHA-384,\n"
          "counter from 1, no shared information.");
  zp::def(m, "to_der_public", {zp::arg("key")},
          [](const zp::Args& a) -> py::object {
            py::object s = serialization();
            return a[0].attr("public_bytes")(s.attr("Encoding").attr("DER"),
                                             s.attr("PublicFormat").attr("SubjectPublicKeyInfo"));
          },
          "Returns the public key as DER SubjectPublicKeyInfo.");
  zp::def(m, "to_der_private", {zp::arg("key")},
          [](const zp::Args& a) -> py::object { return private_bytes(a[0], "DER"); },
          "Returns the private key as unencrypted PKCS #8 DER.");
  zp::def(m, "to_pem_private", {zp::arg("key")},
          [](const zp::Args& a) -> py::object { return private_bytes(a[0], "PEM"); },
          "Returns the private key as unencrypted PKCS #8 PEM.");
  m.attr("InvalidSignature") = zp::lookup("cryptography.exceptions", "InvalidSignature");
}
