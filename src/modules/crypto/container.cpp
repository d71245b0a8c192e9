// zelto.crypto.container: the container of the library — a JSON header and a content payload, each
// sealed encrypt-then-MAC under per-container keys and held together in one binary record — with
// its payload classes, its key set and the three records.

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "py/support.hpp"

namespace zp = zelto::py;
namespace py = pybind11;
namespace core = zelto::core;
namespace rec = zelto::core::record;

namespace {

constexpr const char* kDigestFailure = "Container Digest verification failure.";
constexpr const char* kRefusedSet = "Can't set attribute for a decrypted container.";
constexpr const char* kNoKeys = "No Container Keys exist; cannot decrypt.";
constexpr const char* kNotStrOrBytes = "Can only encrypt str or bytes";
constexpr const char* kNotBytes = "Can only set bytes.";
constexpr const char* kEmptyCipherKey = "Container key record holds an empty cipher key.";
constexpr const char* kEmptyMacKey = "Container key record holds an empty MAC key.";

constexpr const char* kContainerKeysDoc = "Unique keys to perform cyrptographic operations on a Container.";
constexpr const char* kRawPayloadDoc =
    "One of the two portions of an Container.\n\n"
    "Makes no assumptions about the type of data being stored.";
constexpr const char* kJsonPayloadDoc =
    "Assumes that the payload type is JSON.\n\n"
    "Converts the data to/from JSON as it is accessed.";
constexpr const char* kContainerInitDoc =
    "Creates a Container, either in plaintext from a header and a content or encrypted from the\n"
    "bytes of a container record.\n\n"
    ":param data: A whole container record (bytes). When given, the container is built encrypted\n"
    "    from it and container_id, header and content are ignored.\n"
    ":param content_cls: The class of the content payload (RawPayload or JSONPayload).\n"
    ":param container_id: The id of a new plaintext container: a UUID or UUID text. A new random\n"
    "    UUID is made when it is absent.\n"
    ":param header: The plaintext header value: a JSON-serialisable value or JSON text.\n"
    ":param content: The plaintext content, as the content class accepts it (bytes or None for\n"
    "    RawPayload; a JSON-serialisable value or JSON text for JSONPayload).\n"
    ":param type: A free value that organises containers on the server.";
constexpr const char* kEncryptDoc =
    "Encrypts a Container.\n\n"
    ":param container_keys: The ContainerKeys to encrypt with. When none are passed, a new set of\n"
    "    ContainerKeys is created.\n"
    ":returns: The ContainerKeys used, or None when the container was already encrypted.";
constexpr const char* kDecryptDoc =
    "Decrypts a Container.\n\n"
    ":param container_keys: Optional ContainerKeys, those that came from opening the recipient key\n"
    "    blob (SEAL). Without them the keys stored during encryption are used.";
constexpr const char* kDataDoc = "The data of a container.";
constexpr const char* kEncryptedDoc =
    "A property that returns a boolean indicating whether or not the container is encrypted.";
constexpr const char* kCreatedByDoc = "Which user ID is responsible for the creation of this container.";
constexpr const char* kModifiedByDoc = "Which user ID is responsible for last updating this container.";

// The names that container equality compares, in order.
constexpr const char* kComparedNames[] = {"id",         "data",       "access",      "container_keys",
                                          "created_at", "created_by", "modified_at", "modified_by",
                                          "type",       "length"};

struct State : zp::ModuleState {
  py::handle kw_ptxt_data = kwnames({"ptxt_data"}), kw_enc_data = kwnames({"enc_data"});
  py::handle kw_bytes_le = kwnames({"bytes_le"});
  // call_kw pairs these names with its values by position, so kw_keys has to keep the order
  // cipher_index, mac_index, cipher_key, mac_key used by keys_from_bytes and container_decrypt.
  py::handle kw_keys = kwnames({"cipher_index", "mac_index", "cipher_key", "mac_key"});
  // The key record object this module made and its field names: while `ContainerKeysStruct` is
  // still that object, its build and parse are done here without the calls in between.
  py::handle keys_struct, keys_struct_names;
  py::handle container_names;  // field names of the container record
  // Container's own audit properties (see set_audit).
  py::handle created_at, created_by, modified_at, modified_by;
  py::handle raw_data;  // RawPayload's own `data` property
};

py::object store_user_id(State& st, py::handle self, const char* attribute, py::handle user_id);
py::object store_time(State& st, py::handle self, const char* attribute, py::handle value);

// self.<property> = value for an audit property: stored here as the property's setter stores it
// while the property is Container's own, else set through whatever the class has now.
void set_audit(State& st, py::handle self, const char* property, py::handle original, const char* field,
               py::handle value) {
  // original must be one of the four audit properties held in State. The two time properties are
  // told apart below, and the remaining case is stored as a user id, so a fifth property would
  // need a branch of its own.
  if (!zp::member_is(self, st.n(property), original)) {
    st.set(self, property, value);
  } else if (original.is(st.created_at) || original.is(st.modified_at)) {
    store_time(st, self, field, value);
  } else {
    store_user_id(st, self, field, value);
  }
}

// kwargs.get(name), borrowed; empty when absent.
py::handle kwarg(State& st, py::handle kwargs, const char* name) {
  // A null result means either that the name is absent or that the lookup failed, and the pending
  // error tells which. The reference is borrowed, so it is valid as long as kwargs holds the
  // value.
  PyObject* found = PyDict_GetItemWithError(kwargs.ptr(), st.n(name).ptr());
  if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
  return found;
}

// kwargs[name], raising KeyError as the mapping does.
py::handle kwarg_required(State& st, py::handle kwargs, const char* name) {
  // An argument passed as None is present: the handle is then to None and not empty. header=None
  // is accepted for that reason, while leaving header out raises KeyError.
  py::handle found = kwarg(st, kwargs, name);
  if (!found) {
    PyErr_SetObject(PyExc_KeyError, st.n(name).ptr());
    throw py::error_already_set();
  }
  return found;
}

// Byte arguments of the cipher and the MAC, refused with the wording of the aes and hmac modules.
void require_bytes(py::handle value, const char* name) {
  // With cipher_key=None the message reads "cipher_key must be bytes, not NoneType". bytearray and
  // memoryview pass, since the buffer protocol is what counts.
  if (zp::is_text(value) || PyObject_CheckBuffer(value.ptr()) == 0) {
    zp::raise(PyExc_TypeError, std::string(name) + " must be bytes, not " + Py_TYPE(value.ptr())->tp_name);
  }
}


py::object equal(py::handle a, py::handle b) {
  PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// __ne__ of every class here: the negated truth of the object's own __eq__.

py::object length_of(py::handle value) {
  Py_ssize_t n = PyObject_Length(value.ptr());
  if (n < 0) throw py::error_already_set();
  return py::int_(n);
}

bool is_text_or_bytes(py::handle value) { return zp::is_text(value) || zp::is_bytes(value); }

// `loads(value)` when it succeeds, else the value itself: a string that is no JSON stays a string.
py::object parsed_if_json(State& st, py::handle value) {
  // Values that are neither text nor bytes are taken as already parsed. For text, '{"a": 1}'
  // becomes a dict, '5' becomes the number 5 and 'hello', which is no JSON, stays the string
  // 'hello'.
  if (!is_text_or_bytes(value)) return py::reinterpret_borrow<py::object>(value);
  py::object json = st.lookup("json");
  PyObject* stack[2] = {json.ptr(), value.ptr()};
  // The count of 2 includes the json module as receiver. The offset flag permits the callee to
  // overwrite slot 0 for the duration of the call, which affects nothing else because stack is
  // local.
  PyObject* parsed = PyObject_VectorcallMethod(st.n("loads").ptr(), stack, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  if (parsed != nullptr) return py::reinterpret_steal<py::object>(parsed);
  // Text that is no JSON stays as it is (an error that is no Exception, such as
  // KeyboardInterrupt, still propagates).
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
  // Without this the failed parse would stay pending and surface in an unrelated later call.
  PyErr_Clear();
  return py::reinterpret_borrow<py::object>(value);
}

// The bytes a section seals: bytes as given, text as UTF-8. ASCII text (all JSON that simplejson
// writes) is read in place, so a large JSON payload is not copied before it is encrypted.
struct Plaintext {
  // view points into the memory of owner, so the two travel together and the view ends with the
  // owner.
  py::object owner;
  core::ByteView view;
};

Plaintext plaintext_of(py::handle ptxt) {
  if (zp::is_text(ptxt)) {
    // For compact ASCII the UTF-8 form is the string's own storage. For other text,
    // PyUnicode_AsUTF8AndSize would cache a second copy inside the string object, so that case
    // encodes into a separate bytes object which goes away with the Plaintext.
    if (PyUnicode_IS_COMPACT_ASCII(ptxt.ptr())) {
      Py_ssize_t size = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(ptxt.ptr(), &size);
      if (utf8 == nullptr) throw py::error_already_set();
      return {py::reinterpret_borrow<py::object>(ptxt),
              core::ByteView(reinterpret_cast<const std::uint8_t*>(utf8), static_cast<std::size_t>(size))};
    }
    PyObject* encoded = PyUnicode_AsUTF8String(ptxt.ptr());
    if (encoded == nullptr) throw py::error_already_set();
    py::object owner = py::reinterpret_steal<py::object>(encoded);
    core::ByteView view = zp::bytes_view(owner);
    return {owner, view};
  }
  if (zp::is_bytes(ptxt)) return {py::reinterpret_borrow<py::object>(ptxt), zp::bytes_view(ptxt)};
  // None ends here as well, so a RawPayload that holds None cannot be sealed, while empty bytes
  // pass.
  zp::raise(PyExc_ValueError, kNotStrOrBytes);
}

// ---------------------------------------------------------------------------------------------
// Sections
// ---------------------------------------------------------------------------------------------

// A private copy of a key, wiped when released. The native work runs without the GIL, and a
// caller's mutable buffer (a bytearray) could be rewritten by another thread meanwhile: a section
// sealed or opened under a key that changed half-way gives wrong plaintext without an error.
std::unique_ptr<core::SecretBytes> key_copy(py::handle value) {
  zp::Buffer buffer(value);
  const core::ByteView view = buffer.view();
  auto copy = std::make_unique<core::SecretBytes>(view.size());
  // An empty view may carry a null pointer, which memcpy does not accept even for a size of zero.
  if (!view.empty()) std::memcpy(copy->data(), view.data(), view.size());
  return copy;
}

py::object encrypt_section(State& st, py::handle ptxt, py::handle container_keys) {
  Plaintext plaintext = plaintext_of(ptxt);
  // Every section gets a fresh IV. Header and content are sealed under the same cipher key, and in
  // counter mode a repeated IV would repeat the key stream, so that XORing the two ciphertexts
  // would give the XOR of the plaintexts.
  py::object iv = st.method(st.get(st.lookup("crypto"), "aes"), "create_iv");
  // Every argument is checked, in the order the aes and hmac functions check theirs, before the
  // output exists.
  py::object cipher_key = st.get(container_keys, "cipher_key");
  require_bytes(cipher_key, "cipher_key");
  require_bytes(iv, "iv");
  std::unique_ptr<core::SecretBytes> key = key_copy(cipher_key);
  zp::Buffer iv_buffer(iv);
  zp::python_errors_only([&] {
    core::check_aes_ctr_arguments(key->view(), iv_buffer.view());
    return 0;
  });
  py::object mac_key = st.get(container_keys, "mac_key");
  // The error text calls the MAC key private_key, which is the hmac module's wording.
  require_bytes(mac_key, "private_key");
  std::unique_ptr<core::SecretBytes> mac = key_copy(mac_key);

  const core::ByteView in = plaintext.view;
  // The final size is known before sealing, so the result is written once into one bytes object,
  // with no separate ciphertext to join on.
  const std::size_t size = rec::section::sealed_size(in.size());
  // The cipher writes straight into the section; the MAC reads the ciphertext back from there.
  return zp::python_errors_only([&]() -> py::object {
    return zp::new_bytes_native(size, [&](std::uint8_t* out) {
      rec::section::seal(key->view(), mac->view(), iv_buffer.view(), in, core::MutableByteView(out, size));
    });
  });
}

py::object decrypt_section(State& st, py::handle ciphertxt, py::handle container_keys) {
  // A mutable buffer (bytearray, memoryview) can be written between the MAC check and the
  // decryption, so it is read from a copy: what is decrypted is exactly what was verified.
  py::object owned = py::reinterpret_borrow<py::object>(ciphertxt);
  if (!zp::is_bytes(ciphertxt)) {
    zp::Buffer given(ciphertxt);
    owned = zp::to_bytes(given.view());
  }
  zp::Buffer section(owned);
  // The view refers to memory inside owned, so owned and section have to live to the end of the
  // function. A section that does not parse raises here, before either key is read.
  const rec::section::View view = zp::python_errors_only([&] { return rec::section::read(section.view()); });

  py::object mac_key = st.get(container_keys, "mac_key");
  require_bytes(mac_key, "private_key");
  std::unique_ptr<core::SecretBytes> mac = key_copy(mac_key);
  // Both keys are taken before the native work starts, so the section is verified and decrypted
  // under one key set even if the caller's buffers change meanwhile. A cipher key that is no
  // byte buffer is still refused after the MAC check, as before.
  py::object cipher_key = st.get(container_keys, "cipher_key");
  std::unique_ptr<core::SecretBytes> key;
  if (!zp::is_text(cipher_key) && PyObject_CheckBuffer(cipher_key.ptr()) == 1) key = key_copy(cipher_key);
  bool verified = false;
  zp::run_native(view.encrypted.size(), [&] { verified = rec::section::verify(view, mac->view()); });
  // Releasing the copy wipes it, and that happens before the outcome is looked at, so the failure
  // path does not keep the MAC key copy either.
  mac.reset();
  if (!verified) {
    // Reported as the failed check of the crypto library would be: DecryptionError raised while
    // InvalidSignature is being handled.
    try {
      zp::raise(st.get(st.lookup("crypto"), "InvalidSignature"));
    } catch (py::error_already_set& invalid) {
      zp::log(st.lookup("log"), zp::kError, kDigestFailure);
      zp::raise_in_context(invalid, st.get(st.get(st.lookup("crypto"), "aes"), "DecryptionError"), kDigestFailure);
    }
  }

  // key is null when cipher_key was not a byte buffer. This call raises in just that case, which
  // is what makes the dereference below valid.
  require_bytes(cipher_key, "cipher_key");
  zp::python_errors_only([&] {
    core::check_aes_ctr_arguments(key->view(), view.iv);
    return 0;
  });
  return zp::python_errors_only([&]() -> py::object {
    // Decryption starts after the MAC has matched, so no plaintext is produced from a section that
    // fails the check. The plaintext is as long as the ciphertext, as counter mode adds no
    // padding.
    return zp::new_bytes_native(view.encrypted.size(), [&](std::uint8_t* out) {
      core::aes_ctr(key->view(), view.iv, view.encrypted, out);
    });
  });
}

// ---------------------------------------------------------------------------------------------
// Container keys
// ---------------------------------------------------------------------------------------------

void set_item(State& st, py::handle mapping, const char* key, py::handle value) {
  if (PyObject_SetItem(mapping.ptr(), st.n(key).ptr(), value.ptr()) != 0) throw py::error_already_set();
}

py::object get_item(State& st, py::handle mapping, const char* key) {
  return zp::steal(PyObject_GetItem(mapping.ptr(), st.n(key).ptr()));
}

py::object keys_init(State& st, const zp::Args& a) {
  py::handle self = a.get("self");
  py::object crypto = st.lookup("crypto");
  py::object cipher_key = py::reinterpret_borrow<py::object>(a.get("cipher_key"));
  // The test is for truth, so b"" is replaced by random bytes just as None is. CIPHER_KEY_LENGTH
  // is read from the module, where it is set to 32.
  if (!zp::truthy(cipher_key)) cipher_key = st.method(crypto, "random", st.lookup("CIPHER_KEY_LENGTH"));
  py::object mac_key = py::reinterpret_borrow<py::object>(a.get("mac_key"));
  if (!zp::truthy(mac_key)) mac_key = st.method(crypto, "random", st.get(st.lookup("hmac"), "HMAC_KEY_LENGTH"));

  py::object value = zp::call(st.lookup("ConstructContainer"));
  set_item(st, value, "version", st.lookup("KEY_BLOB_VERSION"));
  set_item(st, value, "cipher_index", a.get("cipher_index"));
  // The length fields are derived from the keys and not accepted from the caller, so record and
  // key agree: a 32-byte key is stored with cipher_key_length 32.
  set_item(st, value, "cipher_key_length", length_of(cipher_key));
  set_item(st, value, "cipher_key", cipher_key);
  set_item(st, value, "mac_index", a.get("mac_index"));
  set_item(st, value, "mac_key_length", length_of(mac_key));
  set_item(st, value, "mac_key", mac_key);
  // This mapping is the one place where the set keeps its values. The four properties read from
  // it, __bytes__ serialises it and __eq__ compares it.
  st.set(self, "container", value);
  return py::none();
}

py::object keys_from_bytes(State& st, const zp::Args& a) {
  py::object record = st.lookup("ContainerKeysStruct");
  py::object cipher_index, mac_index, cipher_key, mac_key;
  // The direct path is taken while the module attribute is the object held at import. If another
  // record object has been put there, its own parse is called instead.
  if (record.is(st.keys_struct)) {
    // The values that parsing gives, read straight from the record.
    zp::Buffer buffer(a.get("data"));
    const rec::Parsed parsed = zp::python_errors_only([&] { return rec::parse(rec::kContainerKeys, buffer.view()); });
    // The subscripts follow the record order: version 0, cipher_index 1, cipher_key_length 2,
    // cipher_key 3, mac_index 4, mac_key_length 5, mac_key 6. A change to the layout of
    // kContainerKeys has to be repeated here.
    cipher_index = zp::steal(PyLong_FromUnsignedLongLong(parsed.fields[1].number));
    cipher_key = zp::to_bytes(parsed.fields[3].bytes);
    mac_index = zp::steal(PyLong_FromUnsignedLongLong(parsed.fields[4].number));
    mac_key = zp::to_bytes(parsed.fields[6].bytes);
  } else {
    py::object parsed = st.method(record, "parse", a.get("data"));
    // Record values are read by item: construct's attribute access goes through a failed lookup
    // first, which costs more than the rest of the conversion.
    cipher_key = get_item(st, parsed, "cipher_key");
    mac_key = get_item(st, parsed, "mac_key");
    cipher_index = get_item(st, parsed, "cipher_index");
    mac_index = get_item(st, parsed, "mac_index");
  }
  // The constructor would replace an empty key with fresh random bytes: the set would then no
  // longer open the container whose keys the record was meant to carry. No writer makes such a
  // record, so it is refused.
  if (py::len(cipher_key) == 0) zp::raise(PyExc_ValueError, kEmptyCipherKey);
  if (py::len(mac_key) == 0) zp::raise(PyExc_ValueError, kEmptyMacKey);
  // The class is found by its module name, so calling from_bytes on a subclass still gives a
  // ContainerKeys.
  return zp::call_kw(st.lookup("ContainerKeys"), st.kw_keys, cipher_index, mac_index, cipher_key, mac_key);
}

py::object make_container_keys(py::module_ m) {
  auto field = [](const char* name) {
    return [name](const zp::Args& a) -> py::object {
      State& st = a.state<State>();
      // Fetched from the mapping on each read. None of the four properties has a setter, so a key
      // set is not changed through them.
      return zp::steal(PyObject_GetItem(st.get(a.self(), "container").ptr(), st.n(name).ptr()));
    };
  };
  return zp::ClassBuilder(m, "ContainerKeys", py::tuple(), kContainerKeysDoc)
      .staticmethod("from_bytes", {zp::arg("data")}, [](const zp::Args& a) { return keys_from_bytes(a.state<State>(), a); })
      .method("__init__",
              {zp::arg("self"), zp::arg("cipher_index", py::int_(0)), zp::arg("mac_index", py::int_(0)),
               zp::arg("cipher_key", py::none()), zp::arg("mac_key", py::none())},
              [](const zp::Args& a) { return keys_init(a.state<State>(), a); })
      .property("cipher_index", field("cipher_index"))
      .property("mac_index", field("mac_index"))
      .property("cipher_key", field("cipher_key"))
      .property("mac_key", field("mac_key"))
      .method("__bytes__", {zp::arg("self")},
              [](const zp::Args& a) -> py::object {
            [[maybe_unused]] State& st = a.state<State>();
                py::object record = st.lookup("ContainerKeysStruct");
                py::object container = st.get(a.self(), "container");
                // The reverse of from_bytes, with the same two paths: the native build for this
                // module's own record object, and the object's build method for a replacement.
                if (record.is(st.keys_struct))
                  return zp::build_record_value(rec::kContainerKeys, container, st.keys_struct_names);
                return st.method(record, "build", container);
              })
      .method("__eq__", {zp::arg("self"), zp::arg("other")},
              [](const zp::Args& a) -> py::object {
            [[maybe_unused]] State& st = a.state<State>();
                if (!py::isinstance(a[1], py::type::handle_of(a.self()))) return py::bool_(false);
                return equal(st.get(a.self(), "container"), st.get(a[1], "container"));
              })
      .method("__ne__", {zp::arg("self"), zp::arg("other")}, zp::ne_from_eq)
      .finish();
}

// ---------------------------------------------------------------------------------------------
// Payloads
// ---------------------------------------------------------------------------------------------

bool payload_encrypted(State& st, py::handle self) { return zp::truthy(st.get(self, "_encrypted")); }

py::object payload_encrypt(State& st, const zp::Args& a) {
  py::handle self = a[0];
  // Encrypting twice does nothing the second time, so a container can call this on payloads in
  // whatever state they are. payload_decrypt has the mirror image of this test.
  if (payload_encrypted(st, self)) return py::none();
  // Reads _data and not the data property. For a JSONPayload that is the JSON text itself, and for
  // a Header it includes the version wrapper that the property hides.
  py::object section = zp::call(st.lookup("_encrypt"), st.get(self, "_data"), a[1]);
  st.method(self, "set_encrypted_data", section);
  return py::none();
}

py::object payload_decrypt(State& st, const zp::Args& a) {
  py::handle self = a[0];
  if (!payload_encrypted(st, self)) return py::none();
  py::object plaintext = zp::call(st.lookup("_decrypt"), st.get(self, "_encrypted_data"), a[1]);
  // The plaintext is stored as it came from the cipher. A JSON payload is parsed when its data is
  // read, so text that is no JSON shows up there and not during decryption.
  st.method(self, "set_plaintext_data", plaintext);
  return py::none();
}

// "<Name(enc_data=...)>" or "<Name(ptxt_data=...)>" with str() of the payload's data.
py::object payload_repr(State& st, const char* name, py::handle self) {
  // Goes through the public properties, so a Header shows its custom data without the wrapper.
  // Three bytes of plaintext in a RawPayload give <RawPayload(ptxt_data=b'abc')>.
  const bool encrypted = zp::truthy(st.get(self, "encrypted"));
  py::str data = py::str(st.get(self, "data"));
  std::string text = std::string("<") + name + (encrypted ? "(enc_data=" : "(ptxt_data=");
  return py::str(text) + data + py::str(")>");
}

py::object set_raw_data(State& st, py::handle self, py::handle value) {
  if (!value.is_none() && !zp::is_bytes(value)) zp::raise(PyExc_ValueError, kNotBytes);
  st.method(self, "set_plaintext_data", value);
  return py::none();
}

py::object make_raw_payload(py::module_ m) {
  return zp::ClassBuilder(m, "RawPayload", py::tuple(), kRawPayloadDoc)
      .method("__init__",
              {zp::arg("self"), zp::arg("enc_data", py::none()), zp::arg("ptxt_data", py::none())},
              [](const zp::Args& a) -> py::object {
            [[maybe_unused]] State& st = a.state<State>();
                // enc_data wins when both are given. b"" counts as not given, and with neither
                // argument the payload's data is set to None as plaintext.
                if (zp::truthy(a[1])) {
                  st.method(a.self(), "set_encrypted_data", a[1]);
                } else if (zp::member_is(a.self(), st.n("data"), st.raw_data)) {
                  set_raw_data(st, a.self(), a[2]);  // what RawPayload's `data` setter does
                } else {
                  // JSONPayload and Header define their own data property and inherit this
                  // constructor, so they arrive here and their setters convert the value.
                  st.set(a.self(), "data", a[2]);
                }
                return py::none();
              })
      .property(
          "data",
          [](const zp::Args& a) -> py::object {
            [[maybe_unused]] State& st = a.state<State>();
            return payload_encrypted(st, a.self()) ? st.get(a.self(), "_encrypted_data") : st.get(a.self(), "_data");
          },
          "data", [](const zp::Args& a) { return set_raw_data(a.state<State>(), a.self(), a[1]); })
      .property("encrypted", [](const zp::Args& a) -> py::object {
            [[maybe_unused]] State& st = a.state<State>(); return st.get(a.self(), "_encrypted"); })
      .method("set_encrypted_data", {zp::arg("self"), zp::arg("ciphertext")},
              [](const zp::Args& a) -> py::object {
            [[maybe_unused]] State& st = a.state<State>();
                // None is accepted as ciphertext: container_set_data uses that to make an empty
                // payload that counts as encrypted.
                st.set(a.self(), "_encrypted", py::bool_(true));
                st.set(a.self(), "_encrypted_data", a[1]);
                return py::none();
              })
      .method("set_plaintext_data", {zp::arg("self"), zp::arg("plaintext")},
              [](const zp::Args& a) -> py::object {
            [[maybe_unused]] State& st = a.state<State>();
                st.set(a.self(), "_encrypted", py::bool_(false));
                // No type check is made here; RawPayload's data setter does it before calling this
                // method, and the decryption path hands over bytes.
                st.set(a.self(), "_data", a[1]);
                return py::none();
              })
      .method("decrypt", {zp::arg("self"), zp::arg("container_keys")},
              [](const zp::Args& a) { return payload_decrypt(a.state<State>(), a); })
      .method("encrypt", {zp::arg("self"), zp::arg("container_keys")},
              [](const zp::Args& a) { return payload_encrypt(a.state<State>(), a); })
      .method("__repr__", {zp::arg("self")},
              [](const zp::Args& a) { [[maybe_unused]] State& st = a.state<State>(); return payload_repr(st, "RawPayload", a.self()); })
      .method("__eq__", {zp::arg("self"), zp::arg("other")},
              [](const zp::Args& a) -> py::object {
            [[maybe_unused]] State& st = a.state<State>();
                // Equality is that of data, which for encrypted payloads is the ciphertext. Since
                // sealing takes a fresh IV, the same plaintext sealed twice normally compares
                // unequal.
                if (!py::isinstance(a[1], py::type::handle_of(a.self()))) return py::bool_(false);
                return equal(st.get(a.self(), "data"), st.get(a[1], "data"));
              })
      .method("__ne__", {zp::arg("self"), zp::arg("other")}, zp::ne_from_eq)
      .method("__len__", {zp::arg("self")},
              [](const zp::Args& a) { [[maybe_unused]] State& st = a.state<State>(); return length_of(st.get(a.self(), "data")); })
      .finish();
}

py::object json_get_data(State& st, py::handle self) {
  if (payload_encrypted(st, self)) return st.get(self, "_encrypted_data");
  try {
    // Parsed anew on every read, so the caller gets a fresh object each time. Changing the
    // returned dict does not change the payload; it has to be assigned back to data.
    return st.method(st.lookup("json"), "loads", st.get(self, "_data"));
  } catch (py::error_already_set& e) {
    // The data may be a decrypted payload, which the decoder's error would carry whole.
    zp::raise_without_decrypted_data(e);
  }
}

py::object json_set_data(State& st, py::handle self, py::handle value) {
  st.set(self, "_encrypted", py::bool_(false));
  // Text that is JSON is parsed and written out again, so {"a":1} is stored as {"a": 1}, and text
  // that is no JSON becomes a JSON string: hello is stored with quotes around it.
  py::object parsed = parsed_if_json(st, value);
  st.set(self, "_data", st.method(st.lookup("json"), "dumps", parsed));
  return py::none();
}

// Inherits the constructor, set_encrypted_data, set_plaintext_data and decrypt from RawPayload.
// What differs is the data property, which is routed through _get_data and _set_data so that a
// subclass can change the conversion.
py::object make_json_payload(py::module_ m, py::handle raw_payload) {
  return zp::ClassBuilder(m, "JSONPayload", py::make_tuple(raw_payload), kJsonPayloadDoc)
      .method("encrypt", {zp::arg("self"), zp::arg("container_keys")},
              [](const zp::Args& a) { return payload_encrypt(a.state<State>(), a); })
      .method("_get_data", {zp::arg("self")}, [](const zp::Args& a) { return json_get_data(a.state<State>(), a.self()); })
      .property(
          "data", [](const zp::Args& a) -> py::object {
            [[maybe_unused]] State& st = a.state<State>(); return st.method(a.self(), "_get_data"); }, "data",
          [](const zp::Args& a) -> py::object {
            [[maybe_unused]] State& st = a.state<State>(); return st.method(a.self(), "_set_data", a[1]); })
      .method("_set_data", {zp::arg("self"), zp::arg("data")},
              [](const zp::Args& a) { return json_set_data(a.state<State>(), a.self(), a[1]); })
      .method("__repr__", {zp::arg("self")},
              [](const zp::Args& a) { [[maybe_unused]] State& st = a.state<State>(); return payload_repr(st, "JSONPayload", a.self()); })
      .finish();
}

py::object make_header(py::module_ m, py::handle json_payload) {
  return zp::ClassBuilder(m, "Header", py::make_tuple(json_payload))
      .attr("version", py::int_(1))
      .property(
          "data",
          [](const zp::Args& a) -> py::object {
            [[maybe_unused]] State& st = a.state<State>();
            // The parsing is JSONPayload's; reading self.data here would come back to this getter
            // without end.
            py::object value = st.method(st.lookup("JSONPayload"), "_get_data", a.self());
            // An encrypted header yields its sealed bytes, and a header may hold JSON that is no
            // object; both are returned unchanged.
            if (!PyDict_Check(value.ptr())) return value;
            PyObject* custom = PyDict_GetItemWithError(value.ptr(), py::str("customData").ptr());
            // The wrapper is taken off: {"version": 1, "customData": [1, 2]} reads as [1, 2]. A
            // dict without customData is returned whole.
            if (custom != nullptr) return py::reinterpret_borrow<py::object>(custom);
            if (PyErr_Occurred()) throw py::error_already_set();
            return value;
          },
          "data",
          [](const zp::Args& a) -> py::object {
            [[maybe_unused]] State& st = a.state<State>();
            // Parsed before it is wrapped, so that JSON text is nested as a structure and not as a
            // quoted string: '{"a": 1}' is stored as {"version": 1, "customData": {"a": 1}}.
            py::object custom = parsed_if_json(st, a[1]);
            py::dict wrapped;
            wrapped["version"] = st.get(st.lookup("Header"), "version");
            wrapped["customData"] = custom;
            return st.method(st.lookup("JSONPayload"), "_set_data", a.self(), wrapped);
          })
      .finish();
}

// ---------------------------------------------------------------------------------------------
// Container
// ---------------------------------------------------------------------------------------------

py::object container_encrypted(State& st, py::handle self) { return st.get(self, "encrypted"); }

std::uint64_t record_u64(py::handle value, const char* field) {
  PyObject* index = PyNumber_Index(value.ptr());
  std::optional<std::uint64_t> number;
  if (index != nullptr) {
    // -1 converted to unsigned is also the largest valid value, 18446744073709551615, so it counts
    // as an error just when Python has one pending. Negative numbers and those above that limit
    // do.
    unsigned long long v = PyLong_AsUnsignedLongLong(index);
    Py_DECREF(index);
    if (!(v == static_cast<unsigned long long>(-1) && PyErr_Occurred())) number = v;
  }
  if (!number) {
    // The Python error is dropped in favour of one record error, so a wrong type, a negative
    // number and an overflow look the same to the caller, with a path of preamble and the field
    // name.
    PyErr_Clear();
    zp::raise_record_error(rec::RecordError(
        rec::RecordError::Reason::OutOfRange, false, {"preamble", field},
        "struct '<Q' error during building, given value " + py::repr(value).cast<std::string>()));
  }
  return *number;
}

// A copy of a payload's instance state, so that a failed encryption can put it back.
struct PayloadState {
  py::object payload;
  py::object saved;  // a copy of its __dict__; empty for a payload without one

  State& st;
  PayloadState(State& state, py::handle p) : payload(py::reinterpret_borrow<py::object>(p)), st(state) {
    py::object dict = zp::getattr_opt(p, st.n("__dict__"));
    // A shallow copy is enough because set_encrypted_data and set_plaintext_data replace
    // attributes and do not alter the old values.
    if (dict && PyDict_Check(dict.ptr())) saved = zp::steal(PyDict_Copy(dict.ptr()));
  }
  void restore() const {
    if (!saved) return;
    py::object dict = st.get(payload, "__dict__");
    // Cleared before the update so that attributes added since the copy, such as _encrypted_data,
    // disappear too. The dict object stays the same one.
    st.method(dict, "clear");
    st.method(dict, "update", saved);
  }
};

// The record of an encrypted container from its id and its two sealed payloads: the preamble
// followed by the two sections as parsed, written into one new bytes object.
py::object assemble_record(State& st, py::handle self, py::handle header, py::handle content) {
  const std::uint64_t version = record_u64(st.lookup("VERSION"), "version");
  py::object oid = st.get(st.get(self, "id"), "bytes_le");
  // length_of asks the payload's own __len__, which for an encrypted payload is the size of its
  // sealed section. container_encrypt has sealed both payloads by the time this runs.
  const std::uint64_t header_length = record_u64(length_of(header), "header_length");
  const std::uint64_t content_length = record_u64(length_of(content), "content_length");
  py::object header_section = st.get(header, "data");
  py::object content_section = st.get(content, "data");
  // The buffers have to stay open until build_record returns, since the field values below point
  // into them and nothing is copied in between.
  zp::Buffer header_buffer(header_section), content_buffer(content_section);
  if (zp::is_text(oid) || PyObject_CheckBuffer(oid.ptr()) == 0) {
    zp::raise_record_error(
        rec::RecordError(rec::RecordError::Reason::NotBytes, false, {"preamble", "oid"},
                         std::string("given non-bytes value of type ") + Py_TYPE(oid.ptr())->tp_name));
  }
  zp::Buffer oid_buffer(oid);

  return zp::python_errors_only([&]() -> py::object {
    const rec::Parsed header_parsed = rec::parse(rec::kContainerSection, header_buffer.view());
    const rec::Parsed content_parsed = rec::parse(rec::kContainerSection, content_buffer.view());
    auto section_values = [](const rec::Parsed& parsed) {
      std::vector<rec::BuildValue> values(parsed.fields.size());
      for (std::size_t i = 0; i < values.size(); ++i) {
        values[i].number = parsed.fields[i].number;
        values[i].bytes = parsed.fields[i].bytes;
      }
      return values;
    };
    // The three entries are the preamble, the header section and the content section. The six
    // children of the preamble stand in record order: version, oid, two indexes, header length,
    // content length.
    std::vector<rec::BuildValue> fields(3);
    fields[0].children.resize(6);
    fields[0].children[0].number = version;
    fields[0].children[1].bytes = oid_buffer.view();
    fields[0].children[2].number = 0;  // the indexes are always written as 0
    fields[0].children[3].number = 0;
    fields[0].children[4].number = header_length;
    fields[0].children[5].number = content_length;
    fields[1].children = section_values(header_parsed);
    fields[2].children = section_values(content_parsed);
    return zp::build_record(rec::kContainer, fields);
  });
}

py::object container_init(State& st, const zp::Args& a) {
  py::handle self = a.get("self");
  py::handle data = a.get("data");
  py::handle content_cls = a.get("content_cls");
  py::handle kwargs = a.get("kwargs");
  py::handle none = Py_None;

  // These must be set before data is: with header None, reading encrypted raises AttributeError,
  // and container_set_data takes that as leave to store the record.
  st.set(self, "container_keys", none);
  st.set(self, "header", none);
  st.set(self, "content", none);
  st.set(self, "id", none);
  py::handle type = kwarg(st, kwargs, "type");
  st.set(self, "type", type ? type : none);
  // created_by starts as None and is replaced inside the provider scope below, so the field still
  // exists when that scope ends early and its exit swallows the failure.
  set_audit(st, self, "created_by", st.created_by, "_created_by", none);
  set_audit(st, self, "created_at", st.created_at, "_created_at",
            st.get(st.method(st.lookup("arrow"), "utcnow"), "datetime"));
  set_audit(st, self, "modified_at", st.modified_at, "_modified_at", none);
  set_audit(st, self, "modified_by", st.modified_by, "_modified_by", none);

  zp::with_scope(st.method(st.lookup("providers"), "get"), [&](py::handle provider) -> py::object {
    py::object user = st.get(st.get(provider, "session"), "user");
    // With nobody logged in user is None, which has no id; the empty result then becomes None as
    // the creator.
    py::object user_id = zp::getattr_opt(user, st.n("id"));
    set_audit(st, self, "created_by", st.created_by, "_created_by", user_id ? user_id : py::none());
    return py::none();
  });

  // Needed before data is assigned, because container_set_data makes the content payload from this
  // class.
  st.set(self, "_content_cls", content_cls);
  st.set(self, "_enc_data", none);

  // b"" counts as no data, so the call goes on as for a new plaintext container and asks for
  // header and content.
  if (zp::truthy(data)) {
    st.set(self, "data", data);
    return py::none();
  }
  py::handle container_id = kwarg(st, kwargs, "container_id");
  // A new UUID is made when the argument is absent. container_id=None is present and is passed to
  // UUID.
  if (container_id) {
    st.set(self, "id", zp::call(st.lookup("UUID"), container_id));
  } else {
    st.set(self, "id", zp::call(st.lookup("uuid4")));
  }
  st.set(self, "header", zp::call_kw(st.lookup("Header"), st.kw_ptxt_data, kwarg_required(st, kwargs, "header")));
  st.set(self, "content", zp::call_kw(content_cls, st.kw_ptxt_data, kwarg_required(st, kwargs, "content")));
  return py::none();
}

py::object container_decrypt(State& st, const zp::Args& a) {
  py::handle self = a[0];
  // Keys passed in win over the stored ones. A container built from a record has container_keys
  // None, so without an argument it ends in the error below.
  py::object keys = zp::truthy(a[1]) ? py::reinterpret_borrow<py::object>(a[1]) : st.get(self, "container_keys");
  if (keys.is_none()) zp::raise(PyExc_RuntimeError, kNoKeys);
  st.method(st.get(self, "header"), "decrypt", keys);
  st.method(st.get(self, "content"), "decrypt", keys);
  // The container gets a key set of its own, built from the four values, so it does not share the
  // object that was passed in.
  st.set(self, "container_keys",
         zp::call_kw(st.lookup("ContainerKeys"), st.kw_keys, st.get(keys, "cipher_index"), st.get(keys, "mac_index"),
                     st.get(keys, "cipher_key"), st.get(keys, "mac_key")));
  return py::none();
}

py::object container_encrypt(State& st, const zp::Args& a) {
  py::handle self = a[0];
  // An encrypted container returns None and ignores keys passed in, so the result tells the caller
  // whether they were used.
  if (zp::truthy(container_encrypted(st, self))) return py::none();
  // Without an argument a new set is made even when container_keys still holds the one from an
  // earlier decryption.
  py::object keys = zp::truthy(a[1]) ? py::reinterpret_borrow<py::object>(a[1]) : st.lookup("ContainerKeys")();

  // All or nothing: a failure while sealing either payload or assembling the record leaves the
  // container exactly as it was, rather than a header sealed under keys that are then lost.
  py::object header = st.get(self, "header");
  py::object content = st.get(self, "content");
  // Both copies are taken before the first payload is sealed, since a failure in the second has to
  // undo the first.
  const PayloadState header_state(st, header), content_state(st, content);
  py::object record, fields;
  try {
    st.method(header, "encrypt", keys);
    st.method(content, "encrypt", keys);
    record = assemble_record(st, self, header, content);
    // The record's fields as parsing the record gives them back.
    fields = zp::python_errors_only([&] {
      const rec::Parsed parsed = rec::parse(rec::kContainer, zp::bytes_view(record));
      return zp::record_value(rec::kContainer, parsed.fields, st.lookup("ConstructContainer"), st.container_names);
    });
  } catch (...) {
    // The catch takes C++ exceptions as well as Python errors, and rethrows the original once both
    // payloads are as before.
    header_state.restore();
    content_state.restore();
    throw;
  }
  // Nothing on the container itself is changed until this point, so the failure path has to
  // restore the payloads alone.
  st.set(self, "_container", fields);
  st.set(self, "_enc_data", record);
  st.set(self, "container_keys", keys);
  // Comes after _enc_data is stored, because length_of(self) runs container_len, which now
  // measures that record.
  st.set(self, "length", length_of(self));
  return keys;
}

py::object container_get_data(const zp::Args& a) {
  State& st = a.state<State>();
  py::handle self = a[0];
  if (zp::truthy(container_encrypted(st, self))) return st.get(self, "_enc_data");
  py::object header_value = st.get(st.get(self, "header"), "data");
  py::object content_value = st.get(st.get(self, "content"), "data");
  if (zp::truthy(header_value) && zp::truthy(content_value)) {
    // With header {'a': 1} and content b'xy' this gives the text {'a': 1}b'xy', which is no
    // container record.
    return py::repr(header_value) + py::repr(content_value);
  }
  // With one side empty the other is returned as the object it is, not as its repr; with both
  // empty the content value comes back.
  return zp::truthy(header_value) ? header_value : content_value;
}

py::object container_set_data(State& st, const zp::Args& a) {
  py::handle self = a.get("self");
  py::handle data = a.get("data");
  // While the payloads are not set yet (construction) reading `encrypted` fails with
  // AttributeError, and the container counts as encrypted.
  py::object encrypted_value = zp::getattr_opt(self, st.n("encrypted"));
  // An encrypted container accepts a new record in place of the old one, while a plaintext
  // container refuses it.
  if (encrypted_value && !zp::truthy(encrypted_value)) {
    zp::log(st.lookup("log"), zp::kWarning, kRefusedSet);
    zp::raise(PyExc_AttributeError, kRefusedSet);
  }
  // The record is the container's own: a caller's mutable buffer (bytearray, memoryview) is
  // copied once into bytes, so that changing the buffer later does not change the container.
  py::object record = py::reinterpret_borrow<py::object>(data);
  if (!data.is_none() && !zp::is_bytes(data) && !zp::is_text(data) && PyObject_CheckBuffer(data.ptr()) == 1) {
    zp::Buffer given(data);
    record = zp::to_bytes(given.view());
  }
  st.set(self, "_enc_data", record);
  st.set(self, "_container", py::none());

  if (zp::truthy(record)) {
    zp::Buffer buffer(record);
    const core::ByteView bytes = buffer.view();
    const rec::Parsed parsed = zp::python_errors_only([&] { return rec::parse(rec::kContainer, bytes); });
    py::object fields = zp::record_value(rec::kContainer, parsed.fields, st.lookup("ConstructContainer"), st.container_names);
    st.set(self, "_container", fields);
    // Each payload gets its section's bytes exactly as they stand in the record, which is what
    // building the parsed section value again gives.
    auto record_size = [](const rec::Value& nested) {
      // An integer field takes 8 bytes, other fields take the length of their bytes. With five
      // integers and a 16-byte oid the preamble is 5 * 8 + 16 = 56 bytes.
      std::size_t size = 0;
      for (const rec::Value& field : nested.children)
        size += field.field->kind == rec::Kind::U64 ? 8 : field.bytes.size();
      return size;
    };
    const std::size_t preamble_size = record_size(parsed.fields[0]);
    const std::size_t header_size = record_size(parsed.fields[1]);
    const std::size_t content_size = record_size(parsed.fields[2]);
    // The sections follow one another without a gap. For a 56-byte preamble and a 100-byte header
    // section, the header is taken from offset 56 and the content from offset 156. Each is copied
    // out, so a payload does not depend on the record's memory.
    py::object header_section = zp::to_bytes(bytes.subspan(preamble_size, header_size));
    st.set(self, "header", zp::call_kw(st.lookup("Header"), st.kw_enc_data, header_section));
    py::object content_section = zp::to_bytes(bytes.subspan(preamble_size + header_size, content_size));
    st.set(self, "content", zp::call_kw(st.get(self, "_content_cls"), st.kw_enc_data, content_section));
    // Matches the bytes_le written by assemble_record. Reading the same 16 bytes as plain bytes
    // would swap the byte order in the first three UUID fields and give another id.
    st.set(self, "id", zp::call_kw(st.lookup("UUID"), st.kw_bytes_le, get_item(st, get_item(st, fields, "preamble"), "oid")));
  } else {
    // None or empty data gives two payloads that are marked encrypted but hold None. The container
    // then reports encrypted, has length 0 and keeps the id it had.
    py::object header = st.lookup("Header")();
    st.set(self, "header", header);
    st.method(header, "set_encrypted_data", py::none());
    py::object content = st.method(self, "_content_cls");
    st.set(self, "content", content);
    st.method(content, "set_encrypted_data", py::none());
  }
  st.set(self, "length", length_of(self));
  return py::none();
}

py::object container_len(const zp::Args& a) {
  State& st = a.state<State>();
  py::handle self = a[0];
  if (zp::truthy(container_encrypted(st, self))) {
    py::object enc = st.get(self, "_enc_data");
    return enc.is_none() ? py::int_(0) : length_of(enc);
  }
  // The plaintext length is the sum of len() of the two values and no byte count: header {'a': 1}
  // and content b'abcd' give 1 + 4 = 5. An empty header adds nothing and is skipped.
  if (zp::truthy(st.get(st.get(self, "header"), "data"))) {
    py::object header_length = length_of(st.get(st.get(self, "header"), "data"));
    py::object content_length = length_of(st.get(st.get(self, "content"), "data"));
    return header_length + content_length;
  }
  return length_of(st.get(st.get(self, "content"), "data"));
}

py::object container_eq(State& st, const zp::Args& a) {
  py::handle self = a[0];
  py::handle other = a[1];
  if (!py::isinstance(other, py::type::handle_of(self))) return py::bool_(false);
  if (!zp::truthy(equal(container_encrypted(st, self), container_encrypted(st, other)))) return py::bool_(false);

  // A name that an object lacks reads as None, such as length on a plaintext container that was
  // not encrypted before, so two containers that both lack it agree on it.
  auto same_field = [&](const char* name) {
    py::object mine = zp::getattr_or_none(self, st.n(name));  // read before theirs, as written in Python
    return equal(mine, zp::getattr_or_none(other, st.n(name)));
  };
  // The logged comparisons are a separate pass; the judging pass below repeats them, so tracing
  // does not decide the outcome.
  if (st.trace_enabled()) {
    py::object log = st.lookup("log");
    zp::log(log, zp::kDebug, "Checking Container Equality.");
    for (const char* name : kComparedNames) {
      py::object same = same_field(name);
      zp::log(log, zp::kDebug, "%s:         %s", py::make_tuple(py::str(name), same));
    }
  }
  // Every comparison is made before judging: a difference does not stop the later ones.
  std::vector<py::object> results;
  for (const char* name : kComparedNames)
    results.push_back(same_field(name));
  for (const py::object& result : results) {
    if (!zp::truthy(result)) return py::bool_(false);
  }
  return py::bool_(true);
}

py::object store_user_id(State& st, py::handle self, const char* attribute, py::handle user_id) {
  py::object value = user_id.is_none() ? py::object(py::none()) : zp::call(st.lookup("UUID"), user_id);
  st.set(self, attribute, value);
  return py::none();
}

py::object store_time(State& st, py::handle self, const char* attribute, py::handle value) {
  py::object stored;
  if (value.is_none()) {
    stored = py::none();
  } else if (py::isinstance(value, st.lookup("datetime"))) {
    // A datetime is kept unchanged, with or without a time zone; other values, such as ISO text,
    // are read by arrow.
    stored = py::reinterpret_borrow<py::object>(value);
  } else {
    stored = st.get(st.method(st.lookup("arrow"), "get", value), "datetime");
  }
  st.set(self, attribute, stored);
  return py::none();
}

py::object make_container(py::module_ m, py::handle raw_payload) {
  auto plain = [](const char* attribute) {
    return [attribute](const zp::Args& a) -> py::object { return a.state<State>().get(a.self(), attribute); };
  };
  return zp::ClassBuilder(m, "Container")
      .method(
          "__init__",
          {zp::arg("self"), zp::arg("data", py::none()),
           zp::arg("content_cls", py::reinterpret_borrow<py::object>(raw_payload)), zp::starstar("kwargs")},
          [](const zp::Args& a) { return container_init(a.state<State>(), a); }, kContainerInitDoc)
      .method(
          "decrypt", {zp::arg("self"), zp::arg("container_keys", py::none())},
          [](const zp::Args& a) { return container_decrypt(a.state<State>(), a); }, kDecryptDoc)
      .method(
          "encrypt", {zp::arg("self"), zp::arg("container_keys", py::none())},
          [](const zp::Args& a) { return container_encrypt(a.state<State>(), a); }, kEncryptDoc)
      .property(
          "data", container_get_data, "data", [](const zp::Args& a) { return container_set_data(a.state<State>(), a); },
          kDataDoc)
      .property(
          "encrypted",
          [](const zp::Args& a) -> py::object {
            // Read while the container is being built too, when the payloads are None and the
            // AttributeError is the answer: raised without a C++ exception.
            State& st = a.state<State>();
            // Gives a new reference, or null with the Python error still pending. The two callers
            // below take over the reference or report the error.
            auto payload_encrypted = [&](const char* payload) -> PyObject* {
              PyObject* p = PyObject_GetAttr(a.self().ptr(), st.n(payload).ptr());
              if (p == nullptr) return nullptr;
              PyObject* e = PyObject_GetAttr(p, st.n("encrypted").ptr());
              Py_DECREF(p);
              return e;
            };
            PyObject* header_encrypted = payload_encrypted("header");
            if (header_encrypted == nullptr) return zp::pending_error();
            py::object held = py::reinterpret_steal<py::object>(header_encrypted);
            // A header that is not encrypted settles the answer, so the container counts as
            // encrypted just when both payloads do.
            if (!zp::truthy(held)) return held;
            PyObject* content_encrypted = payload_encrypted("content");
            if (content_encrypted == nullptr) return zp::pending_error();
            return py::reinterpret_steal<py::object>(content_encrypted);
          },
          kEncryptedDoc)
      .property(
          "created_by", plain("_created_by"), "user_id",
          [](const zp::Args& a) { return store_user_id(a.state<State>(), a.self(), "_created_by", a[1]); }, kCreatedByDoc)
      .property(
          "modified_by", plain("_modified_by"), "user_id",
          [](const zp::Args& a) { return store_user_id(a.state<State>(), a.self(), "_modified_by", a[1]); }, kModifiedByDoc)
      .property("created_at", plain("_created_at"), "value",
                [](const zp::Args& a) { return store_time(a.state<State>(), a.self(), "_created_at", a[1]); })
      .property("modified_at", plain("_modified_at"), "value",
                [](const zp::Args& a) { return store_time(a.state<State>(), a.self(), "_modified_at", a[1]); })
      .method("__len__", {zp::arg("self")}, container_len)
      .method("__repr__", {zp::arg("self")},
              [](const zp::Args& a) -> py::object {
            [[maybe_unused]] State& st = a.state<State>();
                return py::str("<Container({id}) Encrypted: {encrypted}>")
                    .format(py::arg("id") = st.get(a.self(), "id"),
                            py::arg("encrypted") = container_encrypted(st, a.self()));
              })
      .method("__eq__", {zp::arg("self"), zp::arg("other")},
              [](const zp::Args& a) { return container_eq(a.state<State>(), a); })
      .method("__ne__", {zp::arg("self"), zp::arg("other")}, zp::ne_from_eq)
      .finish();
}

}  // namespace

PYBIND11_MODULE(container, m) {
  State& st = zp::module_state<State>(m);
  m.attr("arrow") = zp::import("arrow");
  m.attr("logging") = zp::import("logging");
  m.attr("json") = zp::import("simplejson");
  m.attr("datetime") = zp::lookup("datetime", "datetime");
  m.attr("uuid4") = zp::lookup("uuid", "uuid4");
  py::module_ construct = zp::import("construct");
  m.attr("Int64ul") = construct.attr("Int64ul");
  m.attr("Bytes") = construct.attr("Bytes");
  m.attr("Struct") = construct.attr("Struct");
  m.attr("this") = construct.attr("this");
  // Published under another name because Container is this module's own class, defined further
  // down.
  m.attr("ConstructContainer") = construct.attr("Container");
  m.attr("UUID") = zp::lookup("zelto.utils", "UUID");
  m.attr("providers") = zp::import("zelto.providers");
  m.attr("crypto") = zp::import("zelto.crypto");
  m.attr("hmac") = zp::import("zelto.crypto.hmac");
  m.attr("log") = zp::get_logger("zelto.crypto.container");
  m.attr("VERSION") = 1;
  m.attr("KEY_BLOB_VERSION") = 1;
  m.attr("CIPHER_KEY_LENGTH") = 32;
  m.attr("ContainerSectionStruct") = zp::make_record(m, "ContainerSectionStruct", rec::kContainerSection);
  m.attr("ContainerStruct") = zp::make_record(m, "ContainerStruct", rec::kContainer);
  m.attr("ContainerKeysStruct") = zp::make_record(m, "ContainerKeysStruct", rec::kContainerKeys);
  // Held right after it is made: from_bytes and __bytes__ compare the module attribute with this
  // object to choose the native path.
  st.keys_struct = st.hold(m.attr("ContainerKeysStruct"));
  st.keys_struct_names = st.hold(zp::record_field_names(rec::kContainerKeys));
  st.container_names = st.hold(zp::record_field_names(rec::kContainer));

  // The payload methods find _encrypt and _decrypt by these module names, so a replacement takes
  // effect for the payload classes here.
  zp::def(m, "_encrypt", {zp::arg("ptxt"), zp::arg("container_keys")},
          [](const zp::Args& a) { return encrypt_section(a.state<State>(), a.get("ptxt"), a.get("container_keys")); });
  zp::def(m, "_decrypt", {zp::arg("ciphertxt"), zp::arg("container_keys")},
          [](const zp::Args& a) { return decrypt_section(a.state<State>(), a.get("ciphertxt"), a.get("container_keys")); });

  m.attr("ContainerKeys") = make_container_keys(m);
  // Order matters from here: RawPayload is the base of JSONPayload, which is the base of Header,
  // and Container takes RawPayload as its default content class.
  py::object raw_payload = make_raw_payload(m);
  m.attr("RawPayload") = raw_payload;
  st.raw_data = st.hold_member(raw_payload, "data");
  py::object json_payload = make_json_payload(m, raw_payload);
  m.attr("JSONPayload") = json_payload;
  m.attr("Header") = make_header(m, json_payload);
  py::object container = make_container(m, raw_payload);
  m.attr("Container") = container;
  // The held properties are what set_audit compares with, so they have to be taken from the
  // finished class before a container is created.
  st.created_at = st.hold_member(container, "created_at");
  st.created_by = st.hold_member(container, "created_by");
  st.modified_at = st.hold_member(container, "modified_at");
  st.modified_by = st.hold_member(container, "modified_by");
}
