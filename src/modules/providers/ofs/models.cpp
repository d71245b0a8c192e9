// zelto.providers.ofs.models: the column types of the local database (identifiers, bytes and
// aware date-times as text), the column key derived from the logged-in user's signing key of
// index 0, the column encryption bound to it, and the five local tables.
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

py::object guid_bind(py::module_ m, const zp::Args& a) {
  py::handle value = a[1];
  if (value.is_none()) return py::none();
  py::object uuid_class = m.attr("uuid").attr("UUID");
  py::object number = py::isinstance(value, uuid_class) ? value.attr("int") : uuid_class(value).attr("int");
  PyObject* text = PyUnicode_Format(py::str("%.32x").ptr(), py::make_tuple(number).ptr());
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(text);
}

py::object guid_result(py::module_ m, const zp::Args& a) {
  py::handle value = a[1];
  if (value.is_none()) return py::none();
  return m.attr("uuid").attr("UUID")(value);
}

py::object binary_bind(const zp::Args& a) {
  py::object value = py::reinterpret_borrow<py::object>(a[1]);
  if (value.is_none()) return py::none();
  if (!zp::is_bytes(value)) value = value.attr("encode")("utf-8");
  static constexpr char kDigits[] = "0123456789abcdef";
  auto data = zp::bytes_view(value);
  std::string text(data.size() * 2, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    text[2 * i] = kDigits[data[i] >> 4];
    text[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return py::str(text);
}

py::object binary_result(py::module_ m, const zp::Args& a) {
  py::handle value = a[1];
  if (value.is_none()) return py::none();
  return m.attr("binascii").attr("unhexlify")(value);
}

py::object datetime_bind(py::module_ m, const zp::Args& a) {
  py::object value = py::reinterpret_borrow<py::object>(a[1]);
  if (value.is_none()) return py::none();
  py::object arrow = m.attr("arrow");
  if (!py::isinstance(value, arrow.attr("Arrow"))) value = arrow.attr("get")(value);
  return value.attr("isoformat")();
}

py::object datetime_result(py::module_ m, const zp::Args& a) {
  py::handle value = a[1];
  if (value.is_none()) return py::none();
  return m.attr("arrow").attr("get")(value).attr("datetime");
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

py::object sa_key(py::module_ m) {
  py::object keys = m.attr("ofs").attr("session").attr("user").attr("keys");
  py::object signing = keys[m.attr("KeyType").attr("AUTH")];
  py::object private_key = signing[py::int_(0)].attr("private");
  py::object crypto = m.attr("crypto");
  py::object der = crypto.attr("to_der_private")(private_key);
  return crypto.attr("KDF2")(der);
}

// ---------------------------------------------------------------------------------------------
// Tables
// ---------------------------------------------------------------------------------------------

struct Columns {
  py::module_ m;
  py::object sa = m.attr("sa");
  py::object encrypted = m.attr("Encrypted");

  // sa.Column(Encrypted(type), **options)
  py::object enc(py::handle type, py::dict options = py::dict()) const {
    return sa.attr("Column")(encrypted(type), **options);
  }
  py::object sa_type(const char* name) const { return sa.attr(name); }
  py::object own(const char* name) const { return m.attr(name); }
};

py::dict opts(std::initializer_list<std::pair<const char*, py::object>> items) {
  py::dict d;
  for (const auto& [k, v] : items) d[k] = v;
  return d;
}

py::object make_access(py::module_ m, const zp::Args& a) {
  py::handle row = a[0];
  py::object permissions = m.attr("Permissions")(py::arg("value") = row.attr("permissions"));
  py::object key = m.attr("base64").attr("b64encode")(row.attr("key_blob"));
  py::object access = m.attr("Access")(py::arg("user_id") = row.attr("user_id"), py::arg("permissions") = permissions,
                                       py::arg("expiration") = row.attr("expires_at"), py::arg("key") = key);
  for (const char* field : {"created_at", "created_by", "modified_at", "modified_by"}) {
    py::setattr(access, field, row.attr(field));
  }
  return access;
}

void declare_tables(py::module_ m) {
  const Columns c{m};
  py::object T = py::bool_(true), F = py::bool_(false);
  py::object Base = m.attr("Base");
  py::tuple bases = py::make_tuple(Base);
  py::object GUID = c.own("GUID"), Binary = c.own("Binary"), DateTime = c.own("DateTime");
  py::object String = c.sa_type("String"), Integer = c.sa_type("Integer"), BigInteger = c.sa_type("BigInteger"),
             Boolean = c.sa_type("Boolean");
  // The stored text of a JSON value must read back as that value: the library's JSON type turns
  // it into JSON text before the encryption and parses it again after decryption.
  py::object Json = zp::lookup("sqlalchemy_utils.types.json", "JSONType");

  m.attr("User") = zp::ClassBuilder(m, "User", bases)
                       .attr("__tablename__", py::str("users"))
                       .attr("id", c.enc(String, opts({{"primary_key", T}})))
                       .finish();

  m.attr("Key") =
      zp::ClassBuilder(m, "Key", bases)
          .attr("__tablename__", py::str("keys"))
          .attr("__table_args__", py::make_tuple(c.sa.attr("UniqueConstraint")("user_id", "key_type", "index")))
          .attr("id", c.sa.attr("Column")(Integer, py::arg("primary_key") = true))
          .attr("user_id", c.enc(GUID, opts({{"nullable", F}, {"index", T}})))
          .attr("active", c.enc(Boolean, opts({{"nullable", F}, {"default", T}})))
          .attr("key_type", c.enc(String, opts({{"nullable", F}})))
          .attr("pub_key", c.enc(Binary, opts({{"nullable", F}})))
          .attr("index", c.enc(Integer, opts({{"nullable", F}})))
          .finish();

  py::object orm = c.sa.attr("orm");
  py::object by_user = orm.attr("collections").attr("attribute_mapped_collection")("user_id");
  m.attr("Container") =
      zp::ClassBuilder(m, "Container", bases)
          .attr("__tablename__", py::str("containers"))
          .attr("id", c.enc(GUID, opts({{"primary_key", T}})))
          .attr("type", c.enc(String, opts({{"nullable", T}})))
          .attr("length", c.enc(Integer, opts({{"nullable", F}})))
          .attr("created_at", c.enc(DateTime, opts({{"nullable", T}})))
          .attr("created_by", c.enc(GUID, opts({{"nullable", T}})))
          .attr("modified_at", c.enc(DateTime, opts({{"nullable", T}})))
          .attr("modified_by", c.enc(GUID, opts({{"nullable", T}})))
          .attr("ofs_location", c.enc(String, opts({{"nullable", T}})))
          .attr("synced_at", c.enc(DateTime, opts({{"nullable", F}})))
          .attr("portion", c.enc(String, opts({{"nullable", F}})))
          .attr("access", orm.attr("relationship")("ContainerAccess", py::arg("collection_class") = by_user,
                                                   py::arg("backref") = orm.attr("backref")(
                                                       "container", py::arg("uselist") = false),
                                                   py::arg("lazy") = "joined"))
          .finish();

  py::object container_fk = c.sa.attr("ForeignKey")("containers.id", py::arg("onupdate") = "CASCADE",
                                                    py::arg("ondelete") = "CASCADE");
  zp::ClassBuilder access(m, "ContainerAccess", bases);
  access.attr("__tablename__", py::str("container_accesses"))
      .attr("__table_args__", py::make_tuple(c.sa.attr("PrimaryKeyConstraint")("user_id", "container_id")))
      .attr("user_id", c.enc(GUID, opts({{"nullable", F}})))
      .attr("container_id", c.sa.attr("Column")(c.encrypted(GUID), container_fk, py::arg("nullable") = false))
      .attr("created_at", c.enc(DateTime, opts({{"nullable", T}})))
      .attr("created_by", c.enc(GUID, opts({{"nullable", T}})))
      .attr("modified_at", c.enc(DateTime, opts({{"nullable", T}})))
      .attr("modified_by", c.enc(GUID, opts({{"nullable", T}})))
      .attr("permissions", c.enc(Integer, opts({{"nullable", F}})))
      .attr("expires_at", c.enc(DateTime, opts({{"nullable", T}})))
      .attr("key_blob", c.enc(Binary, opts({{"nullable", F}})))
      .method("make_class", {zp::arg("self")}, [m](const zp::Args& a) { return make_access(m, a); }, kMakeClassDoc);
  m.attr("ContainerAccess") = access.finish();

  // Server events carry no expiry or modification time for most actions, so both accept NULL.
  m.attr("Event") = zp::ClassBuilder(m, "Event", bases)
                        .attr("__tablename__", py::str("events"))
                        .attr("id", c.enc(BigInteger, opts({{"primary_key", T}})))
                        .attr("action", c.enc(String, opts({{"nullable", F}})))
                        .attr("changes", c.enc(Json, opts({{"nullable", T}})))
                        .attr("client_app_name", c.enc(String, opts({{"nullable", T}})))
                        .attr("container_expired_at", c.enc(DateTime, opts({{"nullable", T}})))
                        .attr("container_id", c.enc(GUID, opts({{"nullable", T}})))
                        .attr("container_modified_at", c.enc(DateTime, opts({{"nullable", T}})))
                        .attr("container_type", c.enc(String, opts({{"nullable", T}})))
                        .attr("date", c.enc(DateTime, opts({{"nullable", F}})))
                        .attr("related_user_id", c.enc(GUID, opts({{"nullable", T}})))
                        .attr("type", c.enc(String, opts({{"nullable", F}})))
                        .finish();
}

}  // namespace

PYBIND11_MODULE(models, m) {
  m.attr("arrow") = zp::import("arrow");
  m.attr("base64") = zp::import("base64");
  m.attr("binascii") = zp::import("binascii");
  m.attr("functools") = zp::import("functools");
  m.attr("uuid") = zp::import("uuid");
  m.attr("sa") = zp::import("sqlalchemy");
  m.attr("EncryptedType") = zp::lookup("sqlalchemy_utils", "EncryptedType");
  m.attr("crypto") = zp::import("zelto.crypto");
  zp::import("zelto.providers.ofs");
  m.attr("ofs") = zp::import("zelto.providers").attr("ofs");
  m.attr("KeyType") = zp::lookup("zelto.crypto.keys", "KeyType");
  m.attr("Access") = zp::lookup("zelto.access", "Access");
  m.attr("Permissions") = zp::lookup("zelto.permissions", "Permissions");
  m.attr("Base") = zp::lookup("zelto.providers.ofs.database", "Base");

  m.attr("GUID") = column_type(m, "GUID", m.attr("sa").attr("CHAR")(32),
                               [m](const zp::Args& a) { return guid_bind(m, a); },
                               [m](const zp::Args& a) { return guid_result(m, a); }, nullptr);
  m.attr("Binary") = column_type(m, "Binary", m.attr("sa").attr("CHAR"), binary_bind,
                                 [m](const zp::Args& a) { return binary_result(m, a); }, "A bytes adapter for sqlite.");
  m.attr("DateTime") = column_type(m, "DateTime", m.attr("sa").attr("CHAR"),
                                   [m](const zp::Args& a) { return datetime_bind(m, a); },
                                   [m](const zp::Args& a) { return datetime_result(m, a); }, kDateTimeDoc);

  py::object key_function =
      zp::def(m, "get_sa_key", {}, [m](const zp::Args&) { return sa_key(m); },
              "The database key is derived from the logged in user's first signing key.");
  m.attr("get_sa_key") = m.attr("functools").attr("lru_cache")(py::arg("maxsize") = 1)(key_function);
  m.attr("Encrypted") = m.attr("functools").attr("partial")(m.attr("EncryptedType"), py::arg("key") = m.attr("get_sa_key"));

  declare_tables(m);
}
