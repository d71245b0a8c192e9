// The root services of zelto.crypto: randomness, the one back-end object that loads keys, FIPS
// mode, hexadecimal hashing, KDF2 and the key serialisations that stored files depend on.
#include <string>

#include "py/support.hpp"

namespace zp = zelto::py;
namespace py = pybind11;
namespace core = zelto::core;

namespace {

// The crypto library's modules, held; their attributes are read at each call.
struct State : zp::ModuleState {
  py::handle serialization, hashes, openssl;
};

// Text is hashed as its UTF-8 bytes; anything else must be bytes-like.
template <class F>
py::object with_data_bytes(py::handle data, F&& body) {
  if (zp::is_text(data)) {
    // encoded owns the bytes that buffer looks into, so it has to be declared first and live until
    // body returns. body must not keep the view, which ends with this call.
    py::bytes encoded = zp::utf8_bytes(data);
    zp::Buffer buffer(encoded);
    return body(buffer.view());
  }
  zp::Buffer buffer(data);
  return body(buffer.view());
}

// Unencrypted PKCS #8 in `encoding` ("DER" or "PEM"): the same bytes for the same key in every
// process, which stored data derived from it relies on.
py::object private_bytes(const zp::Args& a, const char* encoding) {
  State& st = a.state<State>();
  py::handle s = st.serialization;
  // The encoding is all that varies between the two callers, to_der_private and to_pem_private.
  // Format and encryption are fixed here; another choice would change the bytes and with them
  // whatever was derived from them.
  return st.method(a.get("key"), "private_bytes", zp::getattr(st.get(s, "Encoding"), st.n(encoding)),
                   st.get(st.get(s, "PrivateFormat"), "PKCS8"), st.method(s, "NoEncryption"));
}

py::object random_bytes(const zp::Args& a) {
  // Takes whatever supports __index__, so a float is a TypeError. A number too large for
  // Py_ssize_t raises OverflowError, because with an exception type given the conversion does not
  // clip.
  Py_ssize_t n = PyNumber_AsSsize_t(a.get("n").ptr(), PyExc_OverflowError);
  // -1 is both the error mark and a possible argument, so the pending error decides: random(-1)
  // has none and goes on to the ValueError below.
  if (n == -1 && PyErr_Occurred()) return zp::pending_error();
  if (n < 0) {
    PyErr_SetString(PyExc_ValueError, "random() needs a non-negative number of bytes");
    return zp::pending_error();
  }
  return zp::new_bytes(static_cast<std::size_t>(n), [&](std::uint8_t* out) {
    zp::python_errors_only([&] {
      core::random_bytes(core::MutableByteView(out, static_cast<std::size_t>(n)));
      return 0;
    });
  });
}

// Switches in two steps, the native OpenSSL first and the crypto library second. If the second
// fails, the first is undone, and the flag on backend is set after both, so it turns True just
// when both have switched.
py::object enable_fips(const zp::Args& a) {
  State& st = a.state<State>();
  // Looked up before the first switch, so a missing attribute fails while nothing has changed yet.
  py::object backend = st.lookup("backend");
  if (!zp::truthy(zp::call(st.lookup("_enable_native_fips")))) {
    PyErr_SetString(PyExc_AssertionError, "FIPS 140-2 mode is not available: OpenSSL has no FIPS provider.");
    return zp::pending_error();
  }
  try {
    st.method(zp::call(st.lookup("_library_backend")), "_enable_fips");
  } catch (py::error_already_set& e) {
    // Both switch or neither does.
    zp::call(st.lookup("_disable_native_fips"));
    // initialize in the _lobby module turns this AssertionError into its RuntimeError, so the
    // exception type is part of the contract between the two.
    zp::raise_in_context(e, PyExc_AssertionError,
                         "FIPS 140-2 mode is not available: the crypto library cannot enter it.");
  }
  st.set(backend, "_fips_enabled", Py_True);
  return py::none();
}

py::object hash_hex(const zp::Args& a) {
  State& st = a.state<State>();
  py::handle data = a.get("data");
  // The hash context is Python code that may keep what it is given: it receives an object that
  // owns its bytes (the UTF-8 of a text, or the caller's own bytes-like object), never a view.
  py::object message = zp::is_text(data) ? py::object(zp::utf8_bytes(data)) : py::reinterpret_borrow<py::object>(data);
  // The buffer lives for this one statement; it serves as a type check, and the hash context below
  // reads the object itself.
  if (!zp::is_text(data)) zp::Buffer check(data);  // TypeError for what is not bytes-like
  py::object ctx = st.method(st.hashes, "Hash", a.get("algorithm"));
  st.method(ctx, "update", message);
  return st.method(st.method(ctx, "finalize"), "hex");
}

py::object sha384_hex(const zp::Args& a) {
  return with_data_bytes(a.get("data"), [](core::ByteView data) -> py::object {
    std::string hex;
    // hex is a C++ string filled inside the native call; the Python text is made after it, since
    // creating Python objects needs the GIL. SHA-384 gives 48 bytes, hence 96 characters.
    zp::run_native(data.size(), [&] { hex = core::sha384_hex(data); });
    return py::str(hex);
  });
}

py::object kdf2(const zp::Args& a) {
  py::handle secret_arg = a.get("secret");
  // SHA384 encodes text as UTF-8, but here it is refused before the buffer is opened, with an
  // error that names the function.
  if (zp::is_text(secret_arg)) {
    PyErr_SetString(PyExc_TypeError, "KDF2() needs bytes, not str");
    return zp::pending_error();
  }
  zp::Buffer secret(secret_arg);
  // One SHA-384 output is 48 bytes, so a 32-byte key takes a single round with counter 1 and keeps
  // its first 32 bytes.
  return zp::new_bytes(32, [&](std::uint8_t* out) { core::kdf2_sha384(secret.view(), core::MutableByteView(out, 32)); });
}

}  // namespace

PYBIND11_MODULE(_root, m) {
  State& st = zp::module_state<State>(m);
  st.serialization = st.hold_import("cryptography.hazmat.primitives.serialization");
  st.hashes = st.hold_import("cryptography.hazmat.primitives.hashes");
  st.openssl = st.hold_import("cryptography.hazmat.backends.openssl");
  zp::def(m, "random", {zp::arg("n")}, random_bytes, "Returns n bytes from a cryptographically secure source.");

  // The one back end of the process: the crypto library takes it wherever it takes a backend,
  // and it loads keys into the library's own key objects.
  py::object backend_class =
      zp::ClassBuilder(m, "Backend", py::tuple(),
                       "The process's crypto back end: loads PEM and DER keys into the crypto "
                       "library's key objects and is switched into FIPS 140-2 mode in place.")
          .method("__init__", {zp::arg("self")},
                  [](const zp::Args& a) -> py::object {
                    // enable_fips changes this flag to True on the shared instance. The loaders
                    // below do not consult it.
                    a.state<State>().set(a.get("self"), "_fips_enabled", Py_False);
                    return py::none();
                  })
          .method("load_pem_public_key", {zp::arg("self"), zp::arg("data")},
                  [](const zp::Args& a) -> py::object {
                    State& st = a.state<State>();
                    return st.method(st.serialization, "load_pem_public_key", a.get("data"));
                  },
                  "Loads a public key from PEM bytes.")
          .method("load_pem_private_key", {zp::arg("self"), zp::arg("data"), zp::arg("password")},
                  [](const zp::Args& a) -> py::object {
                    State& st = a.state<State>();
                    // password is None for an unencrypted key; the library raises TypeError when a
                    // password is given for such a key or is missing for an encrypted one.
                    return st.method(st.serialization, "load_pem_private_key", a.get("data"), a.get("password"));
                  },
                  "Loads a private key from PEM bytes, encrypted under `password` or not (None).")
          .method("load_der_public_key", {zp::arg("self"), zp::arg("data")},
                  [](const zp::Args& a) -> py::object {
                    State& st = a.state<State>();
                    return st.method(st.serialization, "load_der_public_key", a.get("data"));
                  },
                  "Loads a public key from DER SubjectPublicKeyInfo bytes.")
          .finish();
  m.attr("Backend") = backend_class;
  // Built here, after the state is registered, because __init__ reaches for that state.
  // enable_fips marks this instance, so code that makes its own Backend does not see the flag.
  m.attr("backend") = backend_class();

  // This helper and the next two are module functions that enable_fips finds by name, so each step
  // can be replaced separately.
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
          [](const zp::Args& a) -> py::object {
            State& st = a.state<State>();
            return st.get(st.openssl, "backend");
          },
          "The crypto library's own OpenSSL back end.");
  zp::def(m, "enable_fips", {}, enable_fips,
          "Switches the crypto library and the native OpenSSL into FIPS 140-2 mode, in place.\n\n"
          "Raises AssertionError when FIPS mode is not available.");

  m.attr("ec") = zp::import("cryptography.hazmat.primitives.asymmetric.ec");
  // _hash works from the held st.hashes and not from this attribute, so replacing the attribute
  // does not alter digests.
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
            State& st = a.state<State>();
            py::handle s = st.serialization;
            return st.method(a.get("key"), "public_bytes", st.get(st.get(s, "Encoding"), "DER"),
                             st.get(st.get(s, "PublicFormat"), "SubjectPublicKeyInfo"));
          },
          "Returns the public key as DER SubjectPublicKeyInfo.");
  zp::def(m, "to_der_private", {zp::arg("key")},
          [](const zp::Args& a) -> py::object { return private_bytes(a, "DER"); },
          "Returns the private key as unencrypted PKCS #8 DER.");
  zp::def(m, "to_pem_private", {zp::arg("key")},
          [](const zp::Args& a) -> py::object { return private_bytes(a, "PEM"); },
          "Returns the private key as unencrypted PKCS #8 PEM.");
  m.attr("InvalidSignature") = zp::lookup("cryptography.exceptions", "InvalidSignature");
}
