// zelto.crypto.ies: the integrated-encryption envelope. Seals bytes for one recipient (ephemeral
// ECDH against the recipient's derivation key, KDF2, AES-CTR) and signs the ciphertext for one
// sender; opening verifies the signature against the sender's ring before anything is decrypted.
#include <algorithm>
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

constexpr const char* kVerifyFailed = "Unable to verify signature for container ID: {}";
constexpr const char* kNoDerivationKey = "The recipient's key ring holds no active derivation key.";
constexpr const char* kNoSigningKey = "The sender's key ring holds no active signing key.";

// The package's own services as they were when the module loaded. While the package still
// offers these very objects, KDF2 and AES-CTR run as one native step and the record is written
// natively: the same bytes without the round trips through Python. Whatever replaces one of them
// (tests substitute them) is called the documented way.
// The stock functions as the module found them at load, held in module state (the collector
// sees them): substituted functions are recognised by comparing with these.
struct Stock : zp::ModuleState {
  py::handle kdf2, aes_encrypt, aes_decrypt, record, uuid_class;
};

// The 16 bytes of a UUID value, converting anything else through UUID first, as UUID(x).bytes_le.
py::object bytes_le_of(py::module_ m, const Stock& stock, py::handle value) {
  int is_uuid = PyObject_IsInstance(value.ptr(), stock.uuid_class.ptr());
  if (is_uuid < 0) throw py::error_already_set();
  if (is_uuid == 1) return value.attr("bytes_le");
  return m.attr("UUID")(value).attr("bytes_le");
}

py::int_ length_of(py::handle value) {
  Py_ssize_t n = PyObject_Length(value.ptr());
  if (n < 0) throw py::error_already_set();
  return py::int_(n);
}

// What the stock AES functions accept as data, key or IV: a bytes-like object that is not text.
bool byte_argument(py::handle value) { return !zp::is_text(value) && PyObject_CheckBuffer(value.ptr()) == 1; }

// The stock KDF2 of an ECDH secret, into wiped native memory; nothing when KDF2 has been replaced
// or the secret is not bytes (the caller then calls KDF2 itself).
std::unique_ptr<core::SecretBytes> stock_kdf2(py::handle crypto, const Stock& stock, py::handle secret) {
  if (!zp::is_bytes(secret) || !py::object(crypto.attr("KDF2")).is(stock.kdf2)) return nullptr;
  auto key = std::make_unique<core::SecretBytes>(32);
  core::kdf2_sha384(zp::bytes_view(secret), key->span());
  return key;
}

// AES-CTR of `data` under the stock KDF2 key, as the stock aes.encrypt and aes.decrypt compute it
// (same argument checks and errors, GIL released for large data).
py::bytes native_ctr(const core::SecretBytes& key, py::handle iv, py::handle data) {
  zp::Buffer iv_buffer(iv), data_buffer(data);
  zp::python_errors_only([&] {
    core::check_aes_ctr_arguments(key.view(), iv_buffer.view());
    return 0;
  });
  core::ByteView in = data_buffer.view();
  return zp::new_bytes_native(in.size(), [&](std::uint8_t* out) { core::aes_ctr(key.view(), iv_buffer.view(), in, out); });
}

// A u64 record field taken from a plain integer; nothing for any other value, which the record
// object then judges (and refuses with its own error).
std::optional<std::uint64_t> plain_u64(py::handle value) {
  if (!PyLong_CheckExact(value.ptr())) return std::nullopt;
  unsigned long long v = PyLong_AsUnsignedLongLong(value.ptr());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return v;
}

// The envelope's bytes written natively from the values encrypt made; nothing when one of them is
// not what the stock record takes without question (the caller then builds through IESStruct).
std::optional<py::bytes> native_envelope(py::handle version, py::handle oid, py::handle recip_index,
                                         py::handle sender_index, const std::vector<py::handle>& fields) {
  std::optional<std::uint64_t> v = plain_u64(version), r = plain_u64(recip_index), s = plain_u64(sender_index);
  if (!v || !r || !s || !PyBytes_CheckExact(oid.ptr()) || PyBytes_GET_SIZE(oid.ptr()) != 16) return std::nullopt;
  for (py::handle field : fields) {
    if (!PyBytes_CheckExact(field.ptr())) return std::nullopt;
  }
  std::vector<rec::BuildValue> values(17);
  values[0].number = *v;
  values[1].bytes = zp::bytes_view(oid);
  values[2].number = *r;
  values[3].number = *s;
  values[4].number = 0;
  // The byte fields after the fixed part, each behind its own length.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    core::ByteView bytes = zp::bytes_view(fields[i]);
    values[5 + 2 * i].number = bytes.size();
    values[6 + 2 * i].bytes = bytes;
  }
  return zp::python_errors_only([&] {
    return zp::build_record(rec::kEnvelope, values);
  });
}

py::object encrypt(py::module_ m, const Stock& stock, const zp::Args& a) {
  py::handle data = a[0], sender_keys = a[1], recip_keys = a[2];
  py::object obj_id = py::reinterpret_borrow<py::object>(a[3]);
  if (obj_id.is_none()) obj_id = zp::lookup("uuid", "uuid4")();

  py::object crypto = m.attr("crypto");
  py::object key_type = m.attr("KeyType");
  py::object recip_key = recip_keys.attr("get_first_valid")(key_type.attr("DERIVATION"));
  if (recip_key.is_none()) zp::raise(PyExc_ValueError, kNoDerivationKey);
  py::object sender_key = sender_keys.attr("get_first_valid")(key_type.attr("AUTH"));
  if (sender_key.is_none()) zp::raise(PyExc_ValueError, kNoSigningKey);
  py::object sender_public = sender_key.attr("public");

  py::object ephemeral = crypto.attr("p384").attr("generate_private_key")();
  py::object ephemeral_public = ephemeral.attr("public_key")();
  py::object secret = m.attr("ecdhe").attr("exchange")(ephemeral, recip_key.attr("public"));
  std::unique_ptr<core::SecretBytes> native_key = stock_kdf2(crypto, stock, secret);
  py::object cipher_key = native_key ? py::object() : crypto.attr("KDF2")(secret);
  py::object aes = crypto.attr("aes");
  py::object iv = aes.attr("create_iv")();
  py::object aes_encrypt = aes.attr("encrypt");
  py::object ciphertext;
  if (native_key && aes_encrypt.is(stock.aes_encrypt) && byte_argument(iv) && byte_argument(data)) {
    ciphertext = native_ctr(*native_key, iv, data);
  } else {
    if (native_key) cipher_key = zp::to_bytes(native_key->view());
    ciphertext = aes_encrypt(py::arg("iv") = iv, py::arg("cipher_key") = cipher_key, py::arg("data") = data);
  }
  native_key.reset();
  py::object signature = crypto.attr("ecdsa").attr("sign")(sender_key.attr("private"), ciphertext);
  py::object ephemeral_der = crypto.attr("to_der_public")(ephemeral_public);
  py::object sender_der = crypto.attr("to_der_public")(sender_public);

  py::object uuid = m.attr("UUID");
  py::object oid = zp::is_text(obj_id) ? uuid(obj_id).attr("bytes_le") : obj_id.attr("bytes_le");
  py::object sender_user_id = bytes_le_of(m, stock, sender_key.attr("user_id"));

  py::object version = m.attr("VERSION");
  py::object recip_index = recip_key.attr("index"), sender_index = sender_key.attr("index");
  py::object record_type = m.attr("IESStruct");
  if (record_type.is(stock.record)) {
    std::optional<py::bytes> built = native_envelope(
        version, oid, recip_index, sender_index, {ephemeral_der, iv, ciphertext, signature, sender_der, sender_user_id});
    if (built) return *built;
  }
  py::dict record;
  record["version"] = version;
  record["oid"] = oid;
  record["recipient_derivation_key_index"] = recip_index;
  record["sender_signing_key_index"] = sender_index;
  record["cipher_algorithm_index"] = py::int_(0);
  // Each byte field follows its own length.
  const std::pair<const char*, py::handle> byte_fields[] = {
      {"derivation_public_key", ephemeral_der}, {"iv", iv}, {"encrypted_key_blob", ciphertext},
      {"signature", signature}, {"sender_public_key", sender_der}, {"sender_user_id", sender_user_id}};
  for (const auto& [name, value] : byte_fields) {
    record[py::str(std::string(name) + "_length")] = length_of(value);
    record[py::str(name)] = value;
  }
  return record_type.attr("build")(record);
}

void log_failure(py::module_ m, core::ByteView oid) {
  py::object id = m.attr("UUID")(py::arg("bytes_le") = zp::to_bytes(oid));
  py::object text = py::str(kVerifyFailed).format(py::str(id));
  zp::log(m.attr("log"), zp::kError, text.cast<std::string>().c_str());
}

// Indexes of the envelope's fields in its record schema.
enum Field : std::size_t {
  kOid = 1,
  kRecipientIndex = 2,
  kSenderIndex = 3,
  kDerivationPublicKey = 6,
  kIv = 8,
  kBlob = 10,
  kSignature = 12,
  kSenderUserId = 16,
};

py::object decrypt(py::module_ m, const Stock& stock, const zp::Args& a) {
  py::handle data = a[0], recip_keys = a[1], sender_keys = a[2];
  py::object crypto = m.attr("crypto");
  py::object key_type = m.attr("KeyType");
  // The record parser of IESStruct, without making the construct Container nobody sees.
  zp::Buffer buffer(data);
  rec::Parsed record = zp::python_errors_only([&] { return rec::parse(rec::kEnvelope, buffer.view()); });
  const std::vector<rec::Value>& f = record.fields;
  py::bytes signature = zp::to_bytes(f[kSignature].bytes);
  py::bytes blob = zp::to_bytes(f[kBlob].bytes);
  core::ByteView oid = f[kOid].bytes;

  py::object invalid_signature = crypto.attr("InvalidSignature");
  if (!zp::truthy(sender_keys)) {
    log_failure(m, oid);
    zp::raise(invalid_signature);
  }
  py::object key = sender_keys[key_type.attr("AUTH")][py::int_(f[kSenderIndex].number)];
  // A sender id that is no UUID (not 16 bytes) names nobody a ring could vouch for.
  core::ByteView sender_id = f[kSenderUserId].bytes;
  bool same_sender = false;
  if (sender_id.size() == 16) {
    py::object owner = bytes_le_of(m, stock, key.attr("user_id"));
    same_sender = zp::is_bytes(owner) && zp::bytes_view(owner).size() == 16 &&
                  std::equal(sender_id.begin(), sender_id.end(), zp::bytes_view(owner).begin());
  }
  if (!same_sender) {
    log_failure(m, oid);
    zp::raise(invalid_signature);
  }
  try {
    crypto.attr("ecdsa").attr("verify")(key.attr("public"), blob, signature);
  } catch (py::error_already_set& e) {
    if (!e.matches(invalid_signature)) throw;
    log_failure(m, oid);
    throw;
  }

  py::object recip_private =
      recip_keys[key_type.attr("DERIVATION")][py::int_(f[kRecipientIndex].number)].attr("private");
  py::object ephemeral_public =
      crypto.attr("p384").attr("load_der_public_key")(zp::to_bytes(f[kDerivationPublicKey].bytes));
  py::object secret = m.attr("ecdhe").attr("exchange")(recip_private, ephemeral_public);
  std::unique_ptr<core::SecretBytes> native_key = stock_kdf2(crypto, stock, secret);
  py::object cipher_key = native_key ? py::object() : crypto.attr("KDF2")(secret);
  py::object aes_decrypt = crypto.attr("aes").attr("decrypt");
  py::bytes iv = zp::to_bytes(f[kIv].bytes);
  if (native_key && aes_decrypt.is(stock.aes_decrypt)) return native_ctr(*native_key, iv, blob);
  if (native_key) cipher_key = zp::to_bytes(native_key->view());
  return aes_decrypt(py::arg("iv") = iv, py::arg("cipher_key") = cipher_key, py::arg("data") = blob);
}

}  // namespace

PYBIND11_MODULE(ies, m) {
  Stock& stock = zp::module_state<Stock>(m);
  m.attr("ecdhe") = zp::import("zelto.crypto.ecdhe");
  m.attr("KeyType") = zp::lookup("zelto.crypto.keys", "KeyType");
  m.attr("crypto") = zp::import("zelto.crypto");
  m.attr("UUID") = zp::lookup("zelto.utils", "UUID");
  m.attr("VERSION") = py::int_(1);
  m.attr("log") = zp::get_logger("zelto.crypto.ies");
  m.attr("IESStruct") = zp::make_record(m, "IESStruct", zelto::core::record::kEnvelope);

  stock.kdf2 = stock.hold(zp::lookup("zelto.crypto._root", "KDF2"));
  stock.aes_encrypt = stock.hold(zp::lookup("zelto.crypto.aes", "encrypt"));
  stock.aes_decrypt = stock.hold(zp::lookup("zelto.crypto.aes", "decrypt"));
  stock.record = stock.hold(m.attr("IESStruct"));
  stock.uuid_class = stock.hold(zp::lookup("uuid", "UUID"));

  zp::def(m, "encrypt",
          {zp::arg("data"), zp::arg("sender_keys"), zp::arg("recip_keys"), zp::arg("obj_id", py::none())},
          [](const zp::Args& a) { return encrypt(zp::module_of(a), a.state<Stock>(), a); },
          "Seals data for the recipient's first active derivation key and signs the ciphertext with\n"
          "the sender's first active signing key.\n\n"
          ":param obj_id: The id of the object the envelope belongs to (None: a random one).\n"
          ":returns: The envelope's bytes.");
  zp::def(m, "decrypt", {zp::arg("data"), zp::arg("recip_keys"), zp::arg("sender_keys", py::none())},
          [](const zp::Args& a) { return decrypt(zp::module_of(a), a.state<Stock>(), a); },
          "Verifies an envelope's signature against the sender's key ring, then opens it with the\n"
          "recipient's key ring.\n\n:returns: The plaintext bytes.");
}
