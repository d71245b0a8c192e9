// zelto.crypto.wallet: a user's private keys at rest. The wallet file holds the key-ring JSON
// sealed under a key derived from the password digest, and a rescue section that holds that
// digest sealed under the passphrase. PBKDF2 runs natively with the GIL released.
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "py/support.hpp"

namespace zp = zelto::py;
namespace py = pybind11;
namespace core = zelto::core;
namespace rec = zelto::core::record;

namespace {

constexpr std::uint32_t kIterations = 100000;
constexpr std::size_t kDerivedKeySize = 32;
constexpr std::size_t kSaltSize = 8;

constexpr const char* kKeyRingMessage = "Failed to decrypt the key file.  Check password.";
constexpr const char* kRescueMessage = "Failed to decrypt the key file rescue.  Check passphrase.";
constexpr const char* kNeedsUserId = "A wallet made from keys needs a user id.";
constexpr const char* kNeedsBytesOrKeys = "A wallet needs its stored bytes or both of its keys.";

constexpr const char* kWalletDoc =
    "A user's private keys at rest.\n\n"
    "Made from the stored bytes of a wallet file (enc_data), it starts encrypted; made from a\n"
    "signing key, a derivation key and the owner's user id, it starts decrypted. encrypt and\n"
    "decrypt convert it in place.";
constexpr const char* kRescueDoc =
    "The rescue section of a wallet file: the password digest sealed under the passphrase.";

// UTF-8 of a text argument without copying it (the interpreter caches the encoding on the
// text object, which the caller keeps alive).
core::ByteView utf8_of(py::handle text, const char* what) {
  if (!zp::is_text(text)) {
    zp::raise(PyExc_TypeError, std::string(what) + " must be text, not " + Py_TYPE(text.ptr())->tp_name);
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data == nullptr) {
    // The codec's error carries the whole text in its arguments; a secret must not travel on it.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeError)) throw py::error_already_set();
    PyErr_Clear();
    zp::raise(PyExc_ValueError, std::string(what) + " cannot be encoded as UTF-8");
  }
  return core::ByteView(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size));
}

std::uint64_t as_u64(py::handle value) {
  unsigned long long v = PyLong_AsUnsignedLongLong(value.ptr());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

// The key of engine `version` of pbkdf2.engines for `secret` and `salt`. The table is read at
// each call; its stock engine derives natively with the GIL released, any other engine is
// called the way the table promises: engine(salt=salt).derive(secret).
std::unique_ptr<core::SecretBytes> derive_key(py::module_ m, py::handle version, py::handle salt,
                                              core::ByteView secret) {
  py::object pbkdf2 = m.attr("pbkdf2");
  py::object engine = pbkdf2.attr("engines")[version];
  if (engine.is(pbkdf2.attr("V1_PBKDF2"))) {
    zp::Buffer salt_buffer(salt);
    auto key = std::make_unique<core::SecretBytes>(kDerivedKeySize);
    zp::python_errors_only([&] {
      py::gil_scoped_release release;
      core::pbkdf2_hmac_sha384(secret, salt_buffer.view(), kIterations, key->span());
      return 0;
    });
    return key;
  }
  py::bytes secret_bytes = zp::to_bytes(secret);
  py::object derived = engine(py::arg("salt") = salt).attr("derive")(secret_bytes);
  zp::Buffer derived_buffer(derived);
  auto key = std::make_unique<core::SecretBytes>(derived_buffer.view().size());
  if (key->size() > 0) std::memcpy(key->data(), derived_buffer.view().data(), key->size());
  return key;
}

// Wallet section encryption: a fresh salt and IV, the engine's key, the JSON text of `value`
// under AES-CTR, written straight into the section record.
py::bytes seal_section(py::module_ m, py::handle value, py::handle secret_text, const char* what,
                       py::handle version) {
  py::object salt = m.attr("crypto").attr("random")(kSaltSize);
  py::object iv = m.attr("aes").attr("create_iv")();
  core::ByteView secret = utf8_of(secret_text, what);
  py::object text = m.attr("json").attr("dumps")(value);
  core::ByteView plaintext = utf8_of(text, "the JSON text");
  std::unique_ptr<core::SecretBytes> key = derive_key(m, version, salt, secret);
  zp::Buffer salt_buffer(salt), iv_buffer(iv);
  core::ByteView salt_view = salt_buffer.view(), iv_view = iv_buffer.view();
  zp::python_errors_only([&] {
    core::check_aes_ctr_arguments(key->view(), iv_view);
    return 0;
  });
  const std::size_t size = 3 * 8 + salt_view.size() + iv_view.size() + plaintext.size();
  return zp::python_errors_only([&] {
    return zp::new_bytes(size, [&](std::uint8_t* out) {
      rec::Writer writer(core::MutableByteView(out, size));
      writer.u64(salt_view.size());
      writer.bytes(salt_view);
      writer.u64(iv_view.size());
      writer.bytes(iv_view);
      writer.u64(plaintext.size());
      core::aes_ctr(key->view(), iv_view, plaintext, writer.reserve(plaintext.size()));
      writer.finish();
    });
  });
}

struct SectionView {
  core::ByteView salt, iv, encrypted;
};

SectionView section_of(const std::vector<rec::Value>& fields) {
  return SectionView{fields[1].bytes, fields[3].bytes, fields[5].bytes};
}

// Wallet section decryption: the engine's key, AES-CTR, then UTF-8 and JSON. Text that is not
// UTF-8 is what a wrong secret gives; it becomes DecryptionError(message). The decrypted bytes
// stay in wiped native memory and do not ride along on the error.
py::object open_section(py::module_ m, const SectionView& section, py::handle secret_text, const char* what,
                        py::handle version, const char* message) {
  core::ByteView secret = utf8_of(secret_text, what);
  py::bytes salt = zp::to_bytes(section.salt);
  std::unique_ptr<core::SecretBytes> key = derive_key(m, version, salt, secret);
  core::SecretBytes plaintext(section.encrypted.size());
  zp::python_errors_only([&] {
    core::aes_ctr(key->view(), section.iv, section.encrypted, plaintext.data());
    return 0;
  });
  PyObject* text = PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(plaintext.data()),
                                        static_cast<Py_ssize_t>(plaintext.size()), "strict");
  if (text == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw py::error_already_set();
    PyErr_Clear();
    zp::raise(m.attr("aes").attr("DecryptionError"), message);
  }
  py::object decoded = py::reinterpret_steal<py::object>(text);
  try {
    return m.attr("json").attr("loads")(decoded);
  } catch (py::error_already_set& e) {
    // Text that is no JSON (a changed byte) fails with the whole decrypted text on the error.
    zp::raise_without_decrypted_data(e);
  }
}

// Parses a record from a held buffer; the views in the result point into it.
rec::Parsed parse_record(const rec::Schema& schema, const zp::Buffer& buffer) {
  return zp::python_errors_only([&] { return rec::parse(schema, buffer.view()); });
}

// Parses stored bytes that an object holds. Absent bytes (None) are read as no bytes at all, as
// the record library reads them: they fail as a record that ends too early.
rec::Parsed parse_stored(const rec::Schema& schema, py::handle data, std::optional<zp::Buffer>& holder) {
  if (data.is_none()) return zp::python_errors_only([&] { return rec::parse(schema, core::ByteView()); });
  holder.emplace(data);
  return parse_record(schema, *holder);
}

void to_build_values(const std::vector<rec::Value>& values, std::vector<rec::BuildValue>& out) {
  out.resize(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    out[i].number = values[i].number;
    out[i].bytes = values[i].bytes;
    to_build_values(values[i].children, out[i].children);
  }
}

py::bytes build_record(const rec::Schema& schema, const std::vector<rec::BuildValue>& fields) {
  return zp::python_errors_only([&] {
    return zp::build_record(schema, fields);
  });
}

// ---------------------------------------------------------------------------------------------
// Wallet
// ---------------------------------------------------------------------------------------------

// get_hash of the password. Text that UTF-8 cannot encode fails in the hashing with a codec
// error that carries the password in its arguments; it is replaced by a plain ValueError.
py::object password_digest(py::module_ m, py::handle password) {
  try {
    return m.attr("get_hash")(password);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_UnicodeError)) throw;
  }
  zp::raise(PyExc_ValueError, "password cannot be encoded as UTF-8");
}

py::dict key_record(py::module_ m, py::handle key) {
  py::dict record;
  record["active"] = key.attr("active");
  record["index"] = py::int_(0);
  record["isPublic"] = py::bool_(false);
  record["key"] = m.attr("crypto").attr("to_pem_private")(key.attr("private")).attr("decode")("utf-8");
  return record;
}

py::object wallet_init(py::module_ m, const zp::Args& a) {
  py::handle self = a.self(), enc_data = a[1], signing_key = a[2], derivation_key = a[3], user_id = a[4];
  self.attr("_enc_data") = enc_data;
  self.attr("_ptxt_data") = py::none();
  self.attr("user_id") = zp::truthy(user_id) ? m.attr("UUID")(user_id) : py::object(py::none());
  if (zp::truthy(enc_data)) {
    self.attr("encrypted") = py::bool_(true);
    return py::none();
  }
  self.attr("encrypted") = py::bool_(false);
  if (signing_key.is_none() || derivation_key.is_none()) zp::raise(PyExc_ValueError, kNeedsBytesOrKeys);
  py::dict derivation_keys, signing_keys;
  derivation_keys["0"] = key_record(m, derivation_key);
  signing_keys["0"] = key_record(m, signing_key);
  // Without an owner the map would store the text "None" as its user id, which no reader
  // accepts: the wallet could be encrypted but never opened again.
  if (!zp::truthy(user_id)) zp::raise(PyExc_ValueError, kNeedsUserId);
  py::dict map;
  map["userId"] = py::str(user_id);
  map["derivationKeys"] = derivation_keys;
  map["signingKeys"] = signing_keys;
  self.attr("_ptxt_data") = map;
  return py::none();
}

py::object wallet_decrypt(py::module_ m, const zp::Args& a) {
  py::handle self = a.self(), password = a[1];
  if (!zp::truthy(self.attr("encrypted"))) return py::none();
  py::object digest;
  try {
    digest = password_digest(m, password);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    zp::raise_in_context(e, m.attr("aes").attr("DecryptionError"), kKeyRingMessage);
  }
  py::object enc_data = self.attr("_enc_data");
  std::optional<zp::Buffer> buffer;
  rec::Parsed parsed = parse_stored(rec::kWallet, enc_data, buffer);
  py::int_ version(parsed.fields[0].number);
  py::object map = open_section(m, section_of(parsed.fields[3].children), digest, "password", version,
                                kKeyRingMessage);
  self.attr("_ptxt_data") = map;
  self.attr("encrypted") = py::bool_(false);
  self.attr("user_id") = m.attr("UUID")(self.attr("data")[py::str("userId")]);
  return py::reinterpret_borrow<py::object>(self);
}

py::object wallet_encrypt(py::module_ m, const zp::Args& a) {
  py::handle self = a.self(), password = a[1], passphrase = a[2];
  if (zp::truthy(self.attr("encrypted"))) return py::none();
  py::object digest = password_digest(m, password);
  py::object version = m.attr("VERSION");
  py::bytes key_ring = seal_section(m, self.attr("_ptxt_data"), digest, "password", version);
  py::object rescue =
      m.attr("WalletRescue")(py::arg("password") = digest).attr("encrypt")(passphrase).attr("data");

  // Both sections are parsed back and nested as they are, so the file holds them byte for byte.
  zp::Buffer ring_buffer(key_ring), rescue_buffer(rescue);
  rec::Parsed ring_parsed = parse_record(rec::kWalletSection, ring_buffer);
  rec::Parsed rescue_parsed = parse_record(rec::kWalletSection, rescue_buffer);
  std::vector<rec::BuildValue> fields(5);
  fields[0].number = as_u64(version);
  fields[1].number = ring_buffer.view().size();
  fields[2].number = rescue_buffer.view().size();
  to_build_values(ring_parsed.fields, fields[3].children);
  to_build_values(rescue_parsed.fields, fields[4].children);
  py::bytes stored = build_record(rec::kWallet, fields);

  self.attr("_enc_data") = stored;
  self.attr("encrypted") = py::bool_(true);
  return py::reinterpret_borrow<py::object>(self);
}

// `data` of a wallet and of its rescue alike: the stored bytes while encrypted, else the map.
py::object state_data(const zp::Args& a) {
  py::handle self = a.self();
  return zp::truthy(self.attr("encrypted")) ? self.attr("_enc_data") : self.attr("_ptxt_data");
}

py::object wallet_rescue(py::module_ m, const zp::Args& a) {
  py::object enc_data = a.self().attr("_enc_data");
  std::optional<zp::Buffer> buffer;
  rec::Parsed parsed = parse_stored(rec::kWallet, enc_data, buffer);
  std::vector<rec::BuildValue> section;
  to_build_values(parsed.fields[4].children, section);
  py::bytes rescue = build_record(rec::kWalletSection, section);
  return m.attr("WalletRescue")(py::arg("enc_data") = rescue,
                                py::arg("version") = py::int_(parsed.fields[0].number));
}

py::object wallet_checksum(py::module_ m, const zp::Args& a) {
  return m.attr("crypto").attr("SHA384")(a.self().attr("_enc_data"));
}

py::object stored_version(py::handle enc_data) {
  std::optional<zp::Buffer> buffer;
  rec::Parsed parsed = parse_stored(rec::kWallet, enc_data, buffer);
  return py::int_(parsed.fields[0].number);
}

// A decrypted wallet answers with the version of the bytes it was made from or last encrypted
// to. One that never held stored bytes looks the member "version" up in its key-ring map, which
// no map made here holds (KeyError).
py::object wallet_version(const zp::Args& a) {
  py::handle self = a.self();
  py::object enc_data = self.attr("_enc_data");
  if (zp::truthy(self.attr("encrypted")) || zp::truthy(enc_data)) return stored_version(enc_data);
  return self.attr("data")[py::str("version")];
}

bool is_instance_of_own_class(py::handle self, py::handle other) {
  int r = PyObject_IsInstance(other.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::object wallet_eq(const zp::Args& a) {
  py::handle self = a.self(), other = a[1];
  if (!is_instance_of_own_class(self, other)) return py::bool_(false);
  int r = PyObject_RichCompareBool(self.attr("_enc_data").ptr(), other.attr("_enc_data").ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return py::bool_(r == 1);
}

py::object negated_eq(const zp::Args& a) { return py::bool_(!zp::truthy(a.self().attr("__eq__")(a[1]))); }

// ---------------------------------------------------------------------------------------------
// WalletRescue
// ---------------------------------------------------------------------------------------------

py::object rescue_init(const zp::Args& a) {
  py::handle self = a.self(), enc_data = a[1], password = a[2], version = a[3];
  self.attr("encrypted") = py::bool_(true);
  self.attr("_enc_data") = enc_data;
  self.attr("version") = version;
  if (zp::truthy(password)) {
    self.attr("encrypted") = py::bool_(false);
    py::dict data;
    data["password"] = password;
    self.attr("_ptxt_data") = data;
  }
  return py::none();
}

py::object rescue_encrypt(py::module_ m, const zp::Args& a) {
  py::handle self = a.self(), passphrase = a[1];
  if (zp::truthy(self.attr("encrypted"))) return py::none();
  py::bytes section =
      seal_section(m, self.attr("_ptxt_data"), passphrase, "passphrase", self.attr("version"));
  self.attr("_enc_data") = section;
  self.attr("encrypted") = py::bool_(true);
  return py::reinterpret_borrow<py::object>(self);
}

py::object rescue_decrypt(py::module_ m, const zp::Args& a) {
  py::handle self = a.self(), passphrase = a[1];
  if (!zp::truthy(self.attr("encrypted"))) return py::none();
  py::object enc_data = self.attr("_enc_data");
  std::optional<zp::Buffer> buffer;
  rec::Parsed parsed = parse_stored(rec::kWalletSection, enc_data, buffer);
  py::object value = open_section(m, section_of(parsed.fields), passphrase, "passphrase",
                                  self.attr("version"), kRescueMessage);
  self.attr("_ptxt_data") = value;
  self.attr("encrypted") = py::bool_(false);
  return py::reinterpret_borrow<py::object>(self);
}

py::object rescue_get_password(const zp::Args& a) {
  py::handle self = a.self();
  if (zp::truthy(self.attr("encrypted"))) self.attr("decrypt")(a[1]);
  return self.attr("_ptxt_data")[py::str("password")];
}

}  // namespace

PYBIND11_MODULE(wallet, m) {
  zp::module_state<zp::ModuleState>(m);
  m.attr("json") = zp::import("simplejson");
  py::module_ construct = zp::import("construct");
  for (const char* name : {"Struct", "Int64ul", "Bytes", "this"}) m.attr(name) = construct.attr(name);
  m.attr("pbkdf2") = zp::import("zelto.crypto.pbkdf2");
  m.attr("aes") = zp::import("zelto.crypto.aes");
  m.attr("get_hash") = zp::lookup("zelto.crypto.hash", "get_hash");
  m.attr("UUID") = zp::lookup("zelto.utils", "UUID");
  m.attr("crypto") = zp::import("zelto.crypto");

  m.attr("WalletSectionStruct") = zp::make_record(m, "WalletSectionStruct", rec::kWalletSection);
  m.attr("WalletStruct") = zp::make_record(m, "WalletStruct", rec::kWallet);
  m.attr("VERSION") = py::int_(1);

  m.attr("Wallet") =
      zp::ClassBuilder(m, "Wallet", py::tuple(), kWalletDoc)
          .method("__init__",
                  {zp::arg("self"), zp::arg("enc_data", py::none()), zp::arg("signing_key", py::none()),
                   zp::arg("derivation_key", py::none()), zp::arg("user_id", py::none())},
                  [](const zp::Args& a) { return wallet_init(zp::module_of(a), a); })
          .method("decrypt", {zp::arg("self"), zp::arg("password")},
                  [](const zp::Args& a) { return wallet_decrypt(zp::module_of(a), a); },
                  "Opens the key ring with the password, or with the password digest that the rescue\n"
                  "recovers. Returns the wallet, or None when it is not encrypted.")
          .method("encrypt", {zp::arg("self"), zp::arg("password"), zp::arg("passphrase")},
                  [](const zp::Args& a) { return wallet_encrypt(zp::module_of(a), a); },
                  "Seals the key ring under the password and its rescue under the passphrase.\n"
                  "Returns the wallet, or None when it is already encrypted.")
          .property("data", state_data, "The stored bytes while encrypted, else the key-ring map.")
          .property("rescue", [](const zp::Args& a) { return wallet_rescue(zp::module_of(a), a); },
                    "The rescue section of the stored bytes, as an encrypted WalletRescue.")
          .property("checksum", [](const zp::Args& a) { return wallet_checksum(zp::module_of(a), a); },
                    "The SHA-384 digest of the stored bytes as hexadecimal text.")
          .property("version", wallet_version, "The format version of the stored bytes.")
          .method("__eq__", {zp::arg("self"), zp::arg("other")}, wallet_eq)
          .method("__ne__", {zp::arg("self"), zp::arg("other")}, negated_eq)
          .finish();

  m.attr("WalletRescue") =
      zp::ClassBuilder(m, "WalletRescue", py::tuple(), kRescueDoc)
          .method("__init__",
                  {zp::arg("self"), zp::arg("enc_data", py::none()), zp::arg("password", py::none()),
                   zp::arg("version", m.attr("VERSION"))},
                  rescue_init)
          .method("encrypt", {zp::arg("self"), zp::arg("passphrase")},
                  [](const zp::Args& a) { return rescue_encrypt(zp::module_of(a), a); },
                  "Seals the password digest under the passphrase. Returns the object, or None when it\n"
                  "is already encrypted.")
          .method("decrypt", {zp::arg("self"), zp::arg("passphrase")},
                  [](const zp::Args& a) { return rescue_decrypt(zp::module_of(a), a); },
                  "Opens the section with the passphrase. Returns the object, or None when it is not\n"
                  "encrypted.")
          .property("data", state_data, "The section bytes while encrypted, else the rescue JSON object.")
          .method("get_password", {zp::arg("self"), zp::arg("passphrase")}, rescue_get_password,
                  "Returns the password digest, opening the section with the passphrase first when needed.")
          .finish();
}
