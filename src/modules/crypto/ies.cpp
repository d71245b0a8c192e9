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
  py::handle uuid_module, zero;
  py::handle kw_aes = kwnames({"iv", "cipher_key", "data"});
  py::handle kw_bytes_le = kwnames({"bytes_le"});
};

// The 16 bytes of a UUID value, converting anything else through UUID first, as UUID(x).bytes_le.
py::object bytes_le_of(Stock& st, py::handle value) {
  int is_uuid = PyObject_IsInstance(value.ptr(), st.uuid_class.ptr());
  if (is_uuid < 0) throw py::error_already_set();
  if (is_uuid == 1) return st.get(value, "bytes_le");
  return st.get(zp::call(st.lookup("UUID"), value), "bytes_le");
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
std::unique_ptr<core::SecretBytes> stock_kdf2(py::handle crypto, Stock& st, py::handle secret) {
  if (!zp::is_bytes(secret) || !st.get(crypto, "KDF2").is(st.kdf2)) return nullptr;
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

py::object encrypt(const zp::Args& a) {
  Stock& st = a.state<Stock>();
  py::handle data = a.get("data"), sender_keys = a.get("sender_keys"), recip_keys = a.get("recip_keys");
  py::object obj_id = py::reinterpret_borrow<py::object>(a.get("obj_id"));
  if (obj_id.is_none()) obj_id = st.method(st.uuid_module, "uuid4");

  py::object crypto = st.lookup("crypto");
  py::object key_type = st.lookup("KeyType");
  py::object recip_key = st.method(recip_keys, "get_first_valid", st.get(key_type, "DERIVATION"));
  if (recip_key.is_none()) {
    PyErr_SetString(PyExc_ValueError, kNoDerivationKey);
    return zp::pending_error();
  }
  py::object sender_key = st.method(sender_keys, "get_first_valid", st.get(key_type, "AUTH"));
  if (sender_key.is_none()) {
    PyErr_SetString(PyExc_ValueError, kNoSigningKey);
    return zp::pending_error();
  }
  py::object sender_public = st.get(sender_key, "public");

  py::object ephemeral = st.method(st.get(crypto, "p384"), "generate_private_key");
  py::object ephemeral_public = st.method(ephemeral, "public_key");
  py::object secret = st.method(st.lookup("ecdhe"), "exchange", ephemeral, st.get(recip_key, "public"));
  std::unique_ptr<core::SecretBytes> native_key = stock_kdf2(crypto, st, secret);
  py::object cipher_key = native_key ? py::object() : st.method(crypto, "KDF2", secret);
  py::object aes = st.get(crypto, "aes");
  py::object iv = st.method(aes, "create_iv");
  py::object aes_encrypt = st.get(aes, "encrypt");
  py::object ciphertext;
  if (native_key && aes_encrypt.is(st.aes_encrypt) && byte_argument(iv) && byte_argument(data)) {
    ciphertext = native_ctr(*native_key, iv, data);
  } else {
    if (native_key) cipher_key = zp::to_bytes(native_key->view());
    ciphertext = zp::call_kw(aes_encrypt, st.kw_aes, iv, cipher_key, data);
  }
  native_key.reset();
  py::object signature = st.method(st.get(crypto, "ecdsa"), "sign", st.get(sender_key, "private"), ciphertext);
  py::object ephemeral_der = st.method(crypto, "to_der_public", ephemeral_public);
  py::object sender_der = st.method(crypto, "to_der_public", sender_public);

  py::object uuid = st.lookup("UUID");
  py::object oid = zp::is_text(obj_id) ? st.get(zp::call(uuid, obj_id), "bytes_le") : st.get(obj_id, "bytes_le");
  py::object sender_user_id = bytes_le_of(st, st.get(sender_key, "user_id"));

  py::object version = st.lookup("VERSION");
  py::object recip_index = st.get(recip_key, "index"), sender_index = st.get(sender_key, "index");
  py::object record_type = st.lookup("IESStruct");
  if (record_type.is(st.record)) {
    std::optional<py::bytes> built = native_envelope(
        version, oid, recip_index, sender_index, {ephemeral_der, iv, ciphertext, signature, sender_der, sender_user_id});
    if (built) return *built;
  }
  py::dict record;
  auto put = [&](py::handle name, py::handle value) {
    if (PyDict_SetItem(record.ptr(), name.ptr(), value.ptr()) != 0) throw py::error_already_set();
  };
  put(st.n("version"), version);
  put(st.n("oid"), oid);
  put(st.n("recipient_derivation_key_index"), recip_index);
  put(st.n("sender_signing_key_index"), sender_index);
  put(st.n("cipher_algorithm_index"), st.zero);
  // Each byte field follows its own length.
  struct ByteField {
    const char* length_name;
    const char* name;
    py::handle value;
  };
  const ByteField byte_fields[] = {
      {"derivation_public_key_length", "derivation_public_key", ephemeral_der},
      {"iv_length", "iv", iv},
      {"encrypted_key_blob_length", "encrypted_key_blob", ciphertext},
      {"signature_length", "signature", signature},
      {"sender_public_key_length", "sender_public_key", sender_der},
      {"sender_user_id_length", "sender_user_id", sender_user_id}};
  for (const ByteField& field : byte_fields) {
    put(st.n(field.length_name), length_of(field.value));
    put(st.n(field.name), field.value);
  }
  return st.method(record_type, "build", record);
}

void log_failure(Stock& st, core::ByteView oid) {
  py::object id = zp::call_kw(st.lookup("UUID"), st.kw_bytes_le, zp::to_bytes(oid));
  py::object text = st.method(st.n(kVerifyFailed), "format", zp::steal(PyObject_Str(id.ptr())));
  zp::log(st.lookup("log"), zp::kError, text);
}

// Logs the failure and leaves InvalidSignature pending.
py::object refuse(Stock& st, py::handle invalid_signature, core::ByteView oid) {
  log_failure(st, oid);
  PyErr_SetNone(invalid_signature.ptr());
  return zp::pending_error();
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

py::object decrypt(const zp::Args& a) {
  Stock& st = a.state<Stock>();
  py::handle data = a.get("data"), recip_keys = a.get("recip_keys"), sender_keys = a.get("sender_keys");
  py::object crypto = st.lookup("crypto");
  py::object key_type = st.lookup("KeyType");
  // The record parser of IESStruct, without making the construct Container nobody sees.
  zp::Buffer buffer(data);
  rec::Parsed record = zp::python_errors_only([&] { return rec::parse(rec::kEnvelope, buffer.view()); });
  const std::vector<rec::Value>& f = record.fields;
  py::bytes signature = zp::to_bytes(f[kSignature].bytes);
  py::bytes blob = zp::to_bytes(f[kBlob].bytes);
  core::ByteView oid = f[kOid].bytes;

  py::object invalid_signature = st.get(crypto, "InvalidSignature");
  if (!zp::truthy(sender_keys)) return refuse(st, invalid_signature, oid);
  py::object sender_ring = zp::steal(PyObject_GetItem(sender_keys.ptr(), st.get(key_type, "AUTH").ptr()));
  py::object key = zp::steal(PyObject_GetItem(sender_ring.ptr(), py::int_(f[kSenderIndex].number).ptr()));
  // A sender id that is no UUID (not 16 bytes) names nobody a ring could vouch for.
  core::ByteView sender_id = f[kSenderUserId].bytes;
  bool same_sender = false;
  if (sender_id.size() == 16) {
    py::object owner = bytes_le_of(st, st.get(key, "user_id"));
    same_sender = zp::is_bytes(owner) && zp::bytes_view(owner).size() == 16 &&
                  std::equal(sender_id.begin(), sender_id.end(), zp::bytes_view(owner).begin());
  }
  if (!same_sender) return refuse(st, invalid_signature, oid);
  py::object ecdsa = st.get(crypto, "ecdsa"), sender_public = st.get(key, "public");
  PyObject* stack[4] = {ecdsa.ptr(), sender_public.ptr(), blob.ptr(), signature.ptr()};
  PyObject* verified = PyObject_VectorcallMethod(st.n("verify").ptr(), stack, 4, nullptr);
  if (verified == nullptr) {
    if (!PyErr_ExceptionMatches(invalid_signature.ptr())) return zp::pending_error();
    // The library's own error goes on, after the failure is logged outside of it.
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    try {
      log_failure(st, oid);
    } catch (...) {
      Py_XDECREF(type);
      Py_XDECREF(value);
      Py_XDECREF(trace);
      throw;
    }
    PyErr_Restore(type, value, trace);
    return zp::pending_error();
  }
  Py_DECREF(verified);

  py::object recip_ring = zp::steal(PyObject_GetItem(recip_keys.ptr(), st.get(key_type, "DERIVATION").ptr()));
  py::object recip_key = zp::steal(PyObject_GetItem(recip_ring.ptr(), py::int_(f[kRecipientIndex].number).ptr()));
  py::object recip_private = st.get(recip_key, "private");
  py::object ephemeral_public =
      st.method(st.get(crypto, "p384"), "load_der_public_key", zp::to_bytes(f[kDerivationPublicKey].bytes));
  py::object secret = st.method(st.lookup("ecdhe"), "exchange", recip_private, ephemeral_public);
  std::unique_ptr<core::SecretBytes> native_key = stock_kdf2(crypto, st, secret);
  py::object cipher_key = native_key ? py::object() : st.method(crypto, "KDF2", secret);
  py::object aes_decrypt = st.get(st.get(crypto, "aes"), "decrypt");
  py::bytes iv = zp::to_bytes(f[kIv].bytes);
  if (native_key && aes_decrypt.is(st.aes_decrypt)) return native_ctr(*native_key, iv, blob);
  if (native_key) cipher_key = zp::to_bytes(native_key->view());
  return zp::call_kw(aes_decrypt, st.kw_aes, iv, cipher_key, blob);
}

}  // namespace

PYBIND11_MODULE(ies, m) {
  Stock& stock = zp::module_state<Stock>(m);
  stock.uuid_module = stock.hold_import("uuid");
  stock.zero = stock.hold(py::int_(0));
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
          encrypt,
          "Seals data for the recipient's first active derivation key and signs the ciphertext with\n"
          "the sender's first active signing key.\n\n"
          ":param obj_id: The id of the object the envelope belongs to (None: a random one).\n"
          ":returns: The envelope's bytes.");
  zp::def(m, "decrypt", {zp::arg("data"), zp::arg("recip_keys"), zp::arg("sender_keys", py::none())},
          decrypt,
          "Verifies an envelope's signature against the sender's key ring, then opens it with the\n"
          "recipient's key ring.\n\n:returns: The plaintext bytes.");
}
