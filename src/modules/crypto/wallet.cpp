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

struct State : zp::ModuleState {
  py::handle salt_size;
  py::handle kw_salt = kwnames({"salt"});
  py::handle kw_password = kwnames({"password"});
  py::handle kw_rescue = kwnames({"enc_data", "version"});
};

// mapping[name] with an interned name, and a dict entry set under one.
py::object item(State& st, py::handle mapping, const char* name) {
  return zp::steal(PyObject_GetItem(mapping.ptr(), st.n(name).ptr()));
}
void put(State& st, py::handle dict, const char* name, py::handle value) {
  if (PyDict_SetItem(dict.ptr(), st.n(name).ptr(), value.ptr()) != 0) throw py::error_already_set();
}

// The key of engine `version` of pbkdf2.engines for `secret` and `salt`. The table is read at
// each call; its stock engine derives natively with the GIL released, any other engine is
// called the way the table promises: engine(salt=salt).derive(secret).
std::unique_ptr<core::SecretBytes> derive_key(State& st, py::handle version, py::handle salt, core::ByteView secret) {
  py::object pbkdf2 = st.lookup("pbkdf2");
  py::object engine = zp::steal(PyObject_GetItem(st.get(pbkdf2, "engines").ptr(), version.ptr()));
  if (engine.is(st.get(pbkdf2, "V1_PBKDF2"))) {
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
  py::object derived = st.method(zp::call_kw(engine, st.kw_salt, salt), "derive", secret_bytes);
  zp::Buffer derived_buffer(derived);
  auto key = std::make_unique<core::SecretBytes>(derived_buffer.view().size());
  if (key->size() > 0) std::memcpy(key->data(), derived_buffer.view().data(), key->size());
  return key;
}

// Wallet section encryption: a fresh salt and IV, the engine's key, the JSON text of `value`
// under AES-CTR, written straight into the section record.
py::bytes seal_section(State& st, py::handle value, py::handle secret_text, const char* what, py::handle version) {
  py::object salt = st.method(st.lookup("crypto"), "random", st.salt_size);
  py::object iv = st.method(st.lookup("aes"), "create_iv");
  core::ByteView secret = zp::utf8_view(secret_text, what);
  py::object text = st.method(st.lookup("json"), "dumps", value);
  core::ByteView plaintext = zp::utf8_view(text, "the JSON text");
  std::unique_ptr<core::SecretBytes> key = derive_key(st, version, salt, secret);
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
py::object open_section(State& st, const SectionView& section, py::handle secret_text, const char* what,
                        py::handle version, const char* message) {
  core::ByteView secret = zp::utf8_view(secret_text, what);
  py::bytes salt = zp::to_bytes(section.salt);
  std::unique_ptr<core::SecretBytes> key = derive_key(st, version, salt, secret);
  core::SecretBytes plaintext(section.encrypted.size());
  zp::python_errors_only([&] {
    core::aes_ctr(key->view(), section.iv, section.encrypted, plaintext.data());
    return 0;
  });
  PyObject* text = PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(plaintext.data()),
                                        static_cast<Py_ssize_t>(plaintext.size()), "strict");
  if (text == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return zp::pending_error();
    PyErr_Clear();
    py::object decryption_error = st.get(st.lookup("aes"), "DecryptionError");
    PyErr_SetString(decryption_error.ptr(), message);
    return zp::pending_error();
  }
  py::object decoded = py::reinterpret_steal<py::object>(text);
  try {
    return st.method(st.lookup("json"), "loads", decoded);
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
py::object password_digest(State& st, py::handle password) {
  try {
    return zp::call(st.lookup("get_hash"), password);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_UnicodeError)) throw;
  }
  zp::raise(PyExc_ValueError, "password cannot be encoded as UTF-8");
}

py::dict key_record(State& st, py::handle key) {
  py::dict record;
  put(st, record, "active", st.get(key, "active"));
  put(st, record, "index", py::int_(0));
  put(st, record, "isPublic", Py_False);
  py::object pem = st.method(st.lookup("crypto"), "to_pem_private", st.get(key, "private"));
  put(st, record, "key", st.method(pem, "decode", st.n("utf-8")));
  return record;
}

py::object wallet_init(const zp::Args& a) {
  State& st = a.state<State>();
  py::handle self = a.get("self"), enc_data = a.get("enc_data"), signing_key = a.get("signing_key"),
             derivation_key = a.get("derivation_key"), user_id = a.get("user_id");
  st.set(self, "_enc_data", enc_data);
  st.set(self, "_ptxt_data", Py_None);
  st.set(self, "user_id", zp::truthy(user_id) ? zp::call(st.lookup("UUID"), user_id) : py::object(py::none()));
  if (zp::truthy(enc_data)) {
    st.set(self, "encrypted", Py_True);
    return py::none();
  }
  st.set(self, "encrypted", Py_False);
  if (signing_key.is_none() || derivation_key.is_none()) {
    PyErr_SetString(PyExc_ValueError, kNeedsBytesOrKeys);
    return zp::pending_error();
  }
  py::dict derivation_keys, signing_keys;
  put(st, derivation_keys, "0", key_record(st, derivation_key));
  put(st, signing_keys, "0", key_record(st, signing_key));
  // Without an owner the map would store the text "None" as its user id, which no reader
  // accepts: the wallet could be encrypted but never opened again.
  if (!zp::truthy(user_id)) {
    PyErr_SetString(PyExc_ValueError, kNeedsUserId);
    return zp::pending_error();
  }
  py::dict map;
  put(st, map, "userId", zp::steal(PyObject_Str(user_id.ptr())));
  put(st, map, "derivationKeys", derivation_keys);
  put(st, map, "signingKeys", signing_keys);
  st.set(self, "_ptxt_data", map);
  return py::none();
}

py::object wallet_decrypt(const zp::Args& a) {
  State& st = a.state<State>();
  py::handle self = a.get("self"), password = a.get("password");
  if (!zp::truthy(st.get(self, "encrypted"))) return py::none();
  py::object digest;
  try {
    digest = password_digest(st, password);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    zp::raise_in_context(e, st.get(st.lookup("aes"), "DecryptionError"), kKeyRingMessage);
  }
  py::object enc_data = st.get(self, "_enc_data");
  std::optional<zp::Buffer> buffer;
  rec::Parsed parsed = parse_stored(rec::kWallet, enc_data, buffer);
  py::int_ version(parsed.fields[0].number);
  py::object map = open_section(st, section_of(parsed.fields[3].children), digest, "password", version,
                                kKeyRingMessage);
  if (!map) return zp::pending_error();
  st.set(self, "_ptxt_data", map);
  st.set(self, "encrypted", Py_False);
  st.set(self, "user_id", zp::call(st.lookup("UUID"), item(st, st.get(self, "data"), "userId")));
  return py::reinterpret_borrow<py::object>(self);
}

py::object wallet_encrypt(const zp::Args& a) {
  State& st = a.state<State>();
  py::handle self = a.get("self"), password = a.get("password"), passphrase = a.get("passphrase");
  if (zp::truthy(st.get(self, "encrypted"))) return py::none();
  py::object digest = password_digest(st, password);
  py::object version = st.lookup("VERSION");
  py::bytes key_ring = seal_section(st, st.get(self, "_ptxt_data"), digest, "password", version);
  py::object rescue_object = zp::call_kw(st.lookup("WalletRescue"), st.kw_password, digest);
  py::object rescue = st.get(st.method(rescue_object, "encrypt", passphrase), "data");

  // Both sections are parsed back and nested as they are, so the file holds them byte for byte.
  zp::Buffer ring_buffer(key_ring), rescue_buffer(rescue);
  rec::Parsed ring_parsed = parse_record(rec::kWalletSection, ring_buffer);
  rec::Parsed rescue_parsed = parse_record(rec::kWalletSection, rescue_buffer);
  std::vector<rec::BuildValue> fields(5);
  fields[0].number = zp::to_u64(version);
  fields[1].number = ring_buffer.view().size();
  fields[2].number = rescue_buffer.view().size();
  to_build_values(ring_parsed.fields, fields[3].children);
  to_build_values(rescue_parsed.fields, fields[4].children);
  py::bytes stored = build_record(rec::kWallet, fields);

  st.set(self, "_enc_data", stored);
  st.set(self, "encrypted", Py_True);
  return py::reinterpret_borrow<py::object>(self);
}

// `data` of a wallet and of its rescue alike: the stored bytes while encrypted, else the map.
py::object state_data(const zp::Args& a) {
  State& st = a.state<State>();
  py::handle self = a.get("self");
  return zp::truthy(st.get(self, "encrypted")) ? st.get(self, "_enc_data") : st.get(self, "_ptxt_data");
}

py::object wallet_rescue(const zp::Args& a) {
  State& st = a.state<State>();
  py::object enc_data = st.get(a.get("self"), "_enc_data");
  std::optional<zp::Buffer> buffer;
  rec::Parsed parsed = parse_stored(rec::kWallet, enc_data, buffer);
  std::vector<rec::BuildValue> section;
  to_build_values(parsed.fields[4].children, section);
  py::bytes rescue = build_record(rec::kWalletSection, section);
  return zp::call_kw(st.lookup("WalletRescue"), st.kw_rescue, rescue, py::int_(parsed.fields[0].number));
}

py::object wallet_checksum(const zp::Args& a) {
  State& st = a.state<State>();
  return st.method(st.lookup("crypto"), "SHA384", st.get(a.get("self"), "_enc_data"));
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
  State& st = a.state<State>();
  py::handle self = a.get("self");
  py::object enc_data = st.get(self, "_enc_data");
  if (zp::truthy(st.get(self, "encrypted")) || zp::truthy(enc_data)) return stored_version(enc_data);
  return item(st, st.get(self, "data"), "version");
}

py::object wallet_eq(const zp::Args& a) {
  return zp::eq_by_field(a.state<State>(), a, "_enc_data");
}

// ---------------------------------------------------------------------------------------------
// WalletRescue
// ---------------------------------------------------------------------------------------------

py::object rescue_init(const zp::Args& a) {
  State& st = a.state<State>();
  py::handle self = a.get("self"), enc_data = a.get("enc_data"), password = a.get("password"),
             version = a.get("version");
  st.set(self, "encrypted", Py_True);
  st.set(self, "_enc_data", enc_data);
  st.set(self, "version", version);
  if (zp::truthy(password)) {
    st.set(self, "encrypted", Py_False);
    py::dict data;
    put(st, data, "password", password);
    st.set(self, "_ptxt_data", data);
  }
  return py::none();
}

py::object rescue_encrypt(const zp::Args& a) {
  State& st = a.state<State>();
  py::handle self = a.get("self"), passphrase = a.get("passphrase");
  if (zp::truthy(st.get(self, "encrypted"))) return py::none();
  py::bytes section = seal_section(st, st.get(self, "_ptxt_data"), passphrase, "passphrase", st.get(self, "version"));
  st.set(self, "_enc_data", section);
  st.set(self, "encrypted", Py_True);
  return py::reinterpret_borrow<py::object>(self);
}

py::object rescue_decrypt(const zp::Args& a) {
  State& st = a.state<State>();
  py::handle self = a.get("self"), passphrase = a.get("passphrase");
  if (!zp::truthy(st.get(self, "encrypted"))) return py::none();
  py::object enc_data = st.get(self, "_enc_data");
  std::optional<zp::Buffer> buffer;
  rec::Parsed parsed = parse_stored(rec::kWalletSection, enc_data, buffer);
  py::object value = open_section(st, section_of(parsed.fields), passphrase, "passphrase", st.get(self, "version"),
                                  kRescueMessage);
  if (!value) return zp::pending_error();
  st.set(self, "_ptxt_data", value);
  st.set(self, "encrypted", Py_False);
  return py::reinterpret_borrow<py::object>(self);
}

py::object rescue_get_password(const zp::Args& a) {
  State& st = a.state<State>();
  py::handle self = a.get("self");
  if (zp::truthy(st.get(self, "encrypted"))) st.method(self, "decrypt", a.get("passphrase"));
  return item(st, st.get(self, "_ptxt_data"), "password");
}

}  // namespace

PYBIND11_MODULE(wallet, m) {
  State& st = zp::module_state<State>(m);
  st.salt_size = st.hold(py::int_(kSaltSize));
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
                  wallet_init)
          .method("decrypt", {zp::arg("self"), zp::arg("password")},
                  wallet_decrypt,
                  "Opens the key ring with the password, or with the password digest that the rescue\n"
                  "recovers. Returns the wallet, or None when it is not encrypted.")
          .method("encrypt", {zp::arg("self"), zp::arg("password"), zp::arg("passphrase")},
                  wallet_encrypt,
                  "Seals the key ring under the password and its rescue under the passphrase.\n"
                  "Returns the wallet, or None when it is already encrypted.")
          .property("data", state_data, "The stored bytes while encrypted, else the key-ring map.")
          .property("rescue", wallet_rescue,
                    "The rescue section of the stored bytes, as an encrypted WalletRescue.")
          .property("checksum", wallet_checksum,
                    "The SHA-384 digest of the stored bytes as hexadecimal text.")
          .property("version", wallet_version, "The format version of the stored bytes.")
          .method("__eq__", {zp::arg("self"), zp::arg("other")}, wallet_eq)
          .method("__ne__", {zp::arg("self"), zp::arg("other")}, zp::ne_from_eq)
          .finish();

  m.attr("WalletRescue") =
      zp::ClassBuilder(m, "WalletRescue", py::tuple(), kRescueDoc)
          .method("__init__",
                  {zp::arg("self"), zp::arg("enc_data", py::none()), zp::arg("password", py::none()),
                   zp::arg("version", m.attr("VERSION"))},
                  rescue_init)
          .method("encrypt", {zp::arg("self"), zp::arg("passphrase")},
                  rescue_encrypt,
                  "Seals the password digest under the passphrase. Returns the object, or None when it\n"
                  "is already encrypted.")
          .method("decrypt", {zp::arg("self"), zp::arg("passphrase")},
                  rescue_decrypt,
                  "Opens the section with the passphrase. Returns the object, or None when it is not\n"
                  "encrypted.")
          .property("data", state_data, "The section bytes while encrypted, else the rescue JSON object.")
          .method("get_password", {zp::arg("self"), zp::arg("passphrase")}, rescue_get_password,
                  "Returns the password digest, opening the section with the passphrase first when needed.")
          .finish();
}
