// zelto.providers.ofs.models: the column types of the local database (identifiers, bytes and
// aware date-times as text), the column key derived from the logged-in user's signing key of
// index 0, the column encryption bound to it, and the five local tables.
#include <cctype>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "py/support.hpp"

namespace zp = zelto::py;
namespace py = pybind11;

namespace {

constexpr const char* kDateTimeDoc =
    "TZ Aware DateTime for sqlite.\n"
    "\n"
    "SQLAlchemy's own DateTime, wrapped by EncryptedType, fails complaining that data was being\n"
    "truncated; the date-time is kept as ISO-8601 text instead.";

constexpr const char* kMakeClassDoc = "Converts a DB result row into an :class:`Access <zelto.access.Access>` instance.";

// ---------------------------------------------------------------------------------------------
// Column types
// ---------------------------------------------------------------------------------------------

struct State : zp::ModuleState {
  // Held at load: the conversions run for every value the database writes or reads.
  py::handle uuid_class, arrow_class, arrow_get, unhexlify, hexlify;
  py::handle n_int = name("int"), n_encode = name("encode"), n_isoformat = name("isoformat"),
             n_decode = name("decode"), n_utf8 = name("utf-8");
  // Read at call time.
  py::handle n_ofs = name("ofs"), n_crypto = name("crypto"), n_session = name("session"), n_user = name("user"),
             n_keys = name("keys"), n_KeyType = name("KeyType"), n_AUTH = name("AUTH"), n_private = name("private"),
             n_to_der_private = name("to_der_private"), n_KDF2 = name("KDF2"), n_Permissions = name("Permissions"),
             n_Access = name("Access"), n_base64 = name("base64"), n_b64encode = name("b64encode"),
             n_permissions = name("permissions"), n_key_blob = name("key_blob"), n_user_id = name("user_id"),
             n_expires_at = name("expires_at");
  py::handle kw_int = kwnames({"int"}), kw_value = kwnames({"value"}), kw_access = kwnames({"user_id", "permissions", "expiration", "key"});
  py::handle audit[4] = {name("created_at"), name("created_by"), name("modified_at"), name("modified_by")};
  py::handle zero, sixty_four;
};




bool is_instance(py::handle value, py::handle cls) {
  int r = PyObject_IsInstance(value.ptr(), cls.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

constexpr char kHexDigits[] = "0123456789abcdef";

py::object hex_text(const std::uint8_t* data, std::size_t size) {
  PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(size * 2), 127);
  if (text == nullptr) throw py::error_already_set();
  auto* out = static_cast<char*>(PyUnicode_DATA(text));
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kHexDigits[data[i] >> 4];
    out[2 * i + 1] = kHexDigits[data[i] & 0x0f];
  }
  return py::reinterpret_steal<py::object>(text);
}

// "%.32x" of a UUID's integer: exactly 32 digits for every value a UUID holds.
py::object guid_text(const State& st, py::handle number) {
  if (PyLong_CheckExact(number.ptr())) {
    // The high half converts only when the number is neither negative nor wider than 128 bits;
    // any other number is left to the interpreter's formatting, which says what it is.
    PyObject* high_number = PyNumber_Rshift(number.ptr(), st.sixty_four.ptr());
    if (high_number == nullptr) throw py::error_already_set();
    const unsigned long long high = PyLong_AsUnsignedLongLong(high_number);
    Py_DECREF(high_number);
    if (high != static_cast<unsigned long long>(-1) || PyErr_Occurred() == nullptr) {
      const unsigned long long low = PyLong_AsUnsignedLongLongMask(number.ptr());
      std::uint8_t bytes[16];
      for (int i = 0; i < 8; ++i) {
        bytes[7 - i] = static_cast<std::uint8_t>(high >> (8 * i));
        bytes[15 - i] = static_cast<std::uint8_t>(low >> (8 * i));
      }
      return hex_text(bytes, sizeof bytes);
    }
    PyErr_Clear();
  }
  PyObject* text = PyUnicode_Format(py::str("%.32x").ptr(), py::make_tuple(number).ptr());
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(text);
}

// The 32 digits of UUID text in its two plain spellings (32 hex digits, or the 8-4-4-4-12
// groups), lower-cased; nullopt for every other spelling, which uuid.UUID then judges.
std::optional<py::object> plain_uuid_text(py::handle value) {
  if (!PyUnicode_CheckExact(value.ptr()) || !PyUnicode_IS_ASCII(value.ptr())) return std::nullopt;
  const Py_ssize_t n = PyUnicode_GET_LENGTH(value.ptr());
  if (n != 32 && n != 36) return std::nullopt;
  const auto* in = static_cast<const char*>(PyUnicode_DATA(value.ptr()));
  char digits[32];
  int k = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    char ch = in[i];
    if (n == 36 && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (ch != '-') return std::nullopt;
      continue;
    }
    if (ch >= 'A' && ch <= 'F') ch = static_cast<char>(ch - 'A' + 'a');
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return std::nullopt;
    digits[k++] = ch;
  }
  return py::str(digits, 32);
}

py::object guid_bind(const zp::Args& a) {
  const State& st = a.state<State>();
  py::handle value = a[1];
  if (value.is_none()) return py::none();
  if (auto text = plain_uuid_text(value)) return *text;
  py::object uuid = is_instance(value, st.uuid_class) ? py::reinterpret_borrow<py::object>(value)
                                                     : zp::call(st.uuid_class, value);
  return guid_text(st, zp::getattr(uuid, st.n_int));
}

py::object guid_result(const zp::Args& a) {
  const State& st = a.state<State>();
  py::handle value = a[1];
  if (value.is_none()) return py::none();
  // Stored text is the 32 digits that guid_bind wrote: the UUID is made from their integer, which
  // skips the text handling of the constructor. Any other text goes through it unchanged.
  if (PyUnicode_CheckExact(value.ptr()) && PyUnicode_IS_ASCII(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) == 32) {
    const auto* text = static_cast<const char*>(PyUnicode_DATA(value.ptr()));
    bool hex = true;
    for (int i = 0; i < 32 && hex; ++i) hex = std::isxdigit(static_cast<unsigned char>(text[i])) != 0;
    if (hex) return zp::call_kw(st.uuid_class, st.kw_int, zp::steal(PyLong_FromString(text, nullptr, 16)));
  }
  return zp::call(st.uuid_class, value);
}

py::object binary_bind(const zp::Args& a) {
  const State& st = a.state<State>();
  py::object value = py::reinterpret_borrow<py::object>(a[1]);
  if (value.is_none()) return py::none();
  if (!zp::is_bytes(value)) {
    value = zp::call_method(value, st.n_encode, st.n_utf8);
    // encode() of a str subclass (or any object) may hand back something other than bytes.
    if (!zp::is_bytes(value)) return zp::call_method(zp::call(st.hexlify, value), st.n_decode, st.n_utf8);
  }
  auto data = zp::bytes_view(value);
  return hex_text(data.data(), data.size());
}

py::object binary_result(const zp::Args& a) {
  const State& st = a.state<State>();
  py::handle value = a[1];
  if (value.is_none()) return py::none();
  return zp::call(st.unhexlify, value);
}

py::object datetime_bind(const zp::Args& a) {
  const State& st = a.state<State>();
  py::object value = py::reinterpret_borrow<py::object>(a[1]);
  if (value.is_none()) return py::none();
  if (!is_instance(value, st.arrow_class)) value = zp::call(st.arrow_get, value);
  return zp::call_method(value, st.n_isoformat);
}

py::object datetime_result(const zp::Args& a) {
  const State& st = a.state<State>();
  py::handle value = a[1];
  if (value.is_none()) return py::none();
  return zp::getattr(zp::call(st.arrow_get, value), st.n_datetime);
}

py::object column_type(py::module_ m, const char* name, py::object impl, zp::Impl bind, zp::Impl result,
                       const char* doc) {
  py::object type_decorator = m.attr("sa").attr("types").attr("TypeDecorator");
  return zp::ClassBuilder(m, name, py::make_tuple(type_decorator), doc)
      .attr("impl", std::move(impl))
      .method("process_bind_param", {zp::arg("self"), zp::arg("value"), zp::arg("dialect")}, std::move(bind))
      .method("process_result_value", {zp::arg("self"), zp::arg("value"), zp::arg("dialect")}, std::move(result))
      .finish();
}

// ---------------------------------------------------------------------------------------------
// Column key
// ---------------------------------------------------------------------------------------------

py::object sa_key(const zp::Args& a) {
  const State& st = a.state<State>();
  py::object ofs = st.lookup(st.n_ofs);
  py::object keys = zp::getattr(zp::getattr(zp::getattr(ofs, st.n_session), st.n_user), st.n_keys);
  py::object auth = zp::getattr(st.lookup(st.n_KeyType), st.n_AUTH);
  py::object signing = zp::steal(PyObject_GetItem(keys.ptr(), auth.ptr()));
  py::object key = zp::steal(PyObject_GetItem(signing.ptr(), st.zero.ptr()));
  py::object private_key = zp::getattr(key, st.n_private);
  py::object crypto = st.lookup(st.n_crypto);
  py::object der = zp::call(zp::getattr(crypto, st.n_to_der_private), private_key);
  return zp::call(zp::getattr(crypto, st.n_KDF2), der);
}

// ---------------------------------------------------------------------------------------------
// Tables
// ---------------------------------------------------------------------------------------------

// Makes the tables' columns: every column but keys.id is encrypted under the column key.
struct ColumnMaker {
  py::object sa, encrypted_type;

  // sa.Column(Encrypted(type), **options), the options being flags such as nullable.
  py::object encrypted(py::handle type, std::initializer_list<std::pair<const char*, bool>> options) const {
    py::dict flags;
    for (const auto& [option, value] : options) flags[option] = py::bool_(value);
    return sa.attr("Column")(encrypted_type(type), **flags);
  }
};

py::object make_access(const zp::Args& a) {
  const State& st = a.state<State>();
  py::handle row = a.self();
  py::object permissions =
      zp::call_kw(st.lookup(st.n_Permissions), st.kw_value, zp::getattr(row, st.n_permissions));
  py::object key = zp::call(zp::getattr(st.lookup(st.n_base64), st.n_b64encode),
                            zp::getattr(row, st.n_key_blob));
  py::object access = zp::call_kw(st.lookup(st.n_Access), st.kw_access, zp::getattr(row, st.n_user_id),
                                  permissions, zp::getattr(row, st.n_expires_at), key);
  for (py::handle field : st.audit) zp::setattr(access, field, zp::getattr(row, field));
  return access;
}

void declare_tables(py::module_ m) {
  py::object sa = m.attr("sa");
  const ColumnMaker columns{sa, m.attr("Encrypted")};
  py::object Base = m.attr("Base");
  py::tuple bases = py::make_tuple(Base);
  py::object GUID = m.attr("GUID"), Binary = m.attr("Binary"), DateTime = m.attr("DateTime");
  py::object String = sa.attr("String"), Integer = sa.attr("Integer"), BigInteger = sa.attr("BigInteger"),
             Boolean = sa.attr("Boolean");
  // The stored text of a JSON value must read back as that value: the library's JSON type turns
  // it into JSON text before the encryption and parses it again after decryption.
  py::object Json = zp::lookup("sqlalchemy_utils.types.json", "JSONType");

  m.attr("User") = zp::ClassBuilder(m, "User", bases)
                       .attr("__tablename__", py::str("users"))
                       .attr("id", columns.encrypted(String, {{"primary_key", true}}))
                       .finish();

  m.attr("Key") =
      zp::ClassBuilder(m, "Key", bases)
          .attr("__tablename__", py::str("keys"))
          .attr("__table_args__", py::make_tuple(sa.attr("UniqueConstraint")("user_id", "key_type", "index")))
          .attr("id", sa.attr("Column")(Integer, py::arg("primary_key") = true))
          .attr("user_id", columns.encrypted(GUID, {{"nullable", false}, {"index", true}}))
          .attr("active", columns.encrypted(Boolean, {{"nullable", false}, {"default", true}}))
          .attr("key_type", columns.encrypted(String, {{"nullable", false}}))
          .attr("pub_key", columns.encrypted(Binary, {{"nullable", false}}))
          .attr("index", columns.encrypted(Integer, {{"nullable", false}}))
          .finish();

  py::object orm = sa.attr("orm");
  py::object by_user = orm.attr("collections").attr("attribute_mapped_collection")("user_id");
  m.attr("Container") =
      zp::ClassBuilder(m, "Container", bases)
          .attr("__tablename__", py::str("containers"))
          .attr("id", columns.encrypted(GUID, {{"primary_key", true}}))
          .attr("type", columns.encrypted(String, {{"nullable", true}}))
          .attr("length", columns.encrypted(Integer, {{"nullable", false}}))
          .attr("created_at", columns.encrypted(DateTime, {{"nullable", true}}))
          .attr("created_by", columns.encrypted(GUID, {{"nullable", true}}))
          .attr("modified_at", columns.encrypted(DateTime, {{"nullable", true}}))
          .attr("modified_by", columns.encrypted(GUID, {{"nullable", true}}))
          .attr("ofs_location", columns.encrypted(String, {{"nullable", true}}))
          .attr("synced_at", columns.encrypted(DateTime, {{"nullable", false}}))
          .attr("portion", columns.encrypted(String, {{"nullable", false}}))
          .attr("access", orm.attr("relationship")("ContainerAccess", py::arg("collection_class") = by_user,
                                                   py::arg("backref") = orm.attr("backref")(
                                                       "container", py::arg("uselist") = false),
                                                   py::arg("lazy") = "joined"))
          .finish();

  py::object container_fk = sa.attr("ForeignKey")("containers.id", py::arg("onupdate") = "CASCADE",
                                                    py::arg("ondelete") = "CASCADE");
  zp::ClassBuilder access(m, "ContainerAccess", bases);
  access.attr("__tablename__", py::str("container_accesses"))
      .attr("__table_args__", py::make_tuple(sa.attr("PrimaryKeyConstraint")("user_id", "container_id")))
      .attr("user_id", columns.encrypted(GUID, {{"nullable", false}}))
      .attr("container_id", sa.attr("Column")(columns.encrypted_type(GUID), container_fk, py::arg("nullable") = false))
      .attr("created_at", columns.encrypted(DateTime, {{"nullable", true}}))
      .attr("created_by", columns.encrypted(GUID, {{"nullable", true}}))
      .attr("modified_at", columns.encrypted(DateTime, {{"nullable", true}}))
      .attr("modified_by", columns.encrypted(GUID, {{"nullable", true}}))
      .attr("permissions", columns.encrypted(Integer, {{"nullable", false}}))
      .attr("expires_at", columns.encrypted(DateTime, {{"nullable", true}}))
      .attr("key_blob", columns.encrypted(Binary, {{"nullable", false}}))
      .method("make_class", {zp::arg("self")}, make_access, kMakeClassDoc);
  m.attr("ContainerAccess") = access.finish();

  // Server events carry no expiry or modification time for most actions, so both accept NULL.
  m.attr("Event") = zp::ClassBuilder(m, "Event", bases)
                        .attr("__tablename__", py::str("events"))
                        .attr("id", columns.encrypted(BigInteger, {{"primary_key", true}}))
                        .attr("action", columns.encrypted(String, {{"nullable", false}}))
                        .attr("changes", columns.encrypted(Json, {{"nullable", true}}))
                        .attr("client_app_name", columns.encrypted(String, {{"nullable", true}}))
                        .attr("container_expired_at", columns.encrypted(DateTime, {{"nullable", true}}))
                        .attr("container_id", columns.encrypted(GUID, {{"nullable", true}}))
                        .attr("container_modified_at", columns.encrypted(DateTime, {{"nullable", true}}))
                        .attr("container_type", columns.encrypted(String, {{"nullable", true}}))
                        .attr("date", columns.encrypted(DateTime, {{"nullable", false}}))
                        .attr("related_user_id", columns.encrypted(GUID, {{"nullable", true}}))
                        .attr("type", columns.encrypted(String, {{"nullable", false}}))
                        .finish();
}

}  // namespace

PYBIND11_MODULE(models, m) {
  State& st = zp::module_state<State>(m);
  st.zero = st.hold(py::int_(0));
  st.sixty_four = st.hold(py::int_(64));
  m.attr("arrow") = zp::import("arrow");
  m.attr("base64") = zp::import("base64");
  m.attr("binascii") = zp::import("binascii");
  m.attr("functools") = zp::import("functools");
  m.attr("uuid") = zp::import("uuid");
  m.attr("sa") = zp::import("sqlalchemy");
  // SQLAlchemy-Utils' EncryptedType says nothing of caching, so SQLAlchemy would compile every
  // statement on its columns anew and warn each time. Caching them is sound: the cache key of such
  // a type is its class and its engine object (the only argument kept under its own name), so two
  // column types never share compiled statements, and each encrypts through its key function at
  // the time of the call. Its constructor only warns that a later release stores text instead of
  // binary, then hands over to its base: the columns keep the binary storage they have, so ours
  // goes to the base directly and nobody is warned about a change that does not concern them.
  m.attr("EncryptedType") =
      zp::ClassBuilder(m, "EncryptedType", py::make_tuple(zp::lookup("sqlalchemy_utils", "EncryptedType")),
                       "SQLAlchemy-Utils' EncryptedType, whose statements SQLAlchemy may cache.")
          .attr("cache_ok", py::bool_(true))
          .method("__init__", {zp::arg("self"), zp::star("args"), zp::starstar("kwargs")},
                  [](const zp::Args& a) -> py::object {
                    py::object base_init = zp::lookup("sqlalchemy_utils", "StringEncryptedType").attr("__init__");
                    py::tuple args = py::reinterpret_borrow<py::tuple>(a.get("args"));
                    py::tuple positional(py::len(args) + 1);
                    positional[0] = a.self();
                    for (std::size_t i = 0; i < py::len(args); ++i) positional[i + 1] = args[i];
                    return zp::steal(PyObject_Call(base_init.ptr(), positional.ptr(), a.get("kwargs").ptr()));
                  })
          .finish();
  m.attr("crypto") = zp::import("zelto.crypto");
  zp::import("zelto.providers.ofs");
  m.attr("ofs") = zp::import("zelto.providers").attr("ofs");
  m.attr("KeyType") = zp::lookup("zelto.crypto.keys", "KeyType");
  m.attr("Access") = zp::lookup("zelto.access", "Access");
  m.attr("Permissions") = zp::lookup("zelto.permissions", "Permissions");
  m.attr("Base") = zp::lookup("zelto.providers.ofs.database", "Base");

  st.uuid_class = st.hold(m.attr("uuid").attr("UUID"));
  st.arrow_class = st.hold(m.attr("arrow").attr("Arrow"));
  st.arrow_get = st.hold(m.attr("arrow").attr("get"));
  st.unhexlify = st.hold(m.attr("binascii").attr("unhexlify"));
  st.hexlify = st.hold(m.attr("binascii").attr("hexlify"));
  m.attr("GUID") = column_type(m, "GUID", m.attr("sa").attr("CHAR")(32), guid_bind, guid_result, nullptr);
  m.attr("Binary") = column_type(m, "Binary", m.attr("sa").attr("CHAR"), binary_bind, binary_result,
                                 "A bytes adapter for sqlite.");
  m.attr("DateTime") =
      column_type(m, "DateTime", m.attr("sa").attr("CHAR"), datetime_bind, datetime_result, kDateTimeDoc);

  py::object key_function =
      zp::def(m, "get_sa_key", {}, sa_key,
              "The database key is derived from the logged in user's first signing key.");
  m.attr("get_sa_key") = m.attr("functools").attr("lru_cache")(py::arg("maxsize") = 1)(key_function);
  m.attr("Encrypted") = m.attr("functools").attr("partial")(m.attr("EncryptedType"), py::arg("key") = m.attr("get_sa_key"));

  declare_tables(m);
}
