// zelto.crypto.keys: the two kinds of user key, the P-384 key object every key-management
// operation works on, and the key ring that keeps a user's keys by kind and index, built from a
// decrypted wallet or from public-key records (directly or through KeyRingSchema).

#include "py/support.hpp"

namespace zp = zelto::py;
namespace py = pybind11;

namespace {

constexpr const char* kAuth = "signingKeys";
constexpr const char* kDerivation = "derivationKeys";

constexpr const char* kKeyDoc = "Provides a common interface for a key.";
constexpr const char* kBothHalves = "Provide either private or public key material, not both.";
constexpr const char* kEncryptedWallet = "Can only accept decrypted key files.";

py::object item(py::handle mapping, const char* name) { return mapping[py::str(name)]; }

bool py_equal(py::handle a, py::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool is_instance(py::handle value, py::handle cls) {
  int r = PyObject_IsInstance(value.ptr(), cls.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::object type_of(py::handle value) {
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())));
}

// Stores `key` under `index` in a kind map and keeps the map in ascending index order: the
// login and get_first_valid walk kind maps in iteration order, and a dict iterates in insertion
// order. Rings hold a handful of keys, so re-inserting on an out-of-order store is cheap. The
// order is settled before anything is stored, so a failed comparison leaves the map as it was.
void store_in_order(py::handle kind_map, py::handle index, py::handle key) {
  if (!PyDict_Check(kind_map.ptr())) {
    kind_map[index] = key;
    return;
  }
  py::dict map = py::reinterpret_borrow<py::dict>(kind_map);
  int present = PyDict_Contains(map.ptr(), index.ptr());
  if (present < 0) throw py::error_already_set();
  if (present == 1 || PyDict_GET_SIZE(map.ptr()) == 0) {
    map[index] = key;
    return;
  }
  py::list indexes = py::reinterpret_steal<py::list>(PySequence_List(map.ptr()));
  if (!indexes) throw py::error_already_set();
  py::handle last = PyList_GET_ITEM(indexes.ptr(), PyList_GET_SIZE(indexes.ptr()) - 1);
  int after = PyObject_RichCompareBool(last.ptr(), index.ptr(), Py_LT);
  if (after < 0) throw py::error_already_set();
  if (after == 1) {
    map[index] = key;
    return;
  }
  if (PyList_Append(indexes.ptr(), index.ptr()) < 0) throw py::error_already_set();
  if (PyList_Sort(indexes.ptr()) < 0) throw py::error_already_set();
  py::list entries;
  for (py::handle i : indexes) {
    // The new index is absent from the map, so identity finds it among the old ones.
    entries.append(i.ptr() == index.ptr() ? py::reinterpret_borrow<py::object>(key) : py::object(map[i]));
  }
  PyDict_Clear(map.ptr());
  for (std::size_t n = 0; n < indexes.size(); ++n) map[indexes[n]] = entries[n];
}

// ---------------------------------------------------------------------------------------------
// Key, AuthKey, DerivationKey
// ---------------------------------------------------------------------------------------------

py::object key_init(py::module_ m, const zp::Args& a) {
  py::handle self = a.self(), key_type = a[1], private_pem = a[2], public_pem = a[3];
  const bool has_private = zp::truthy(private_pem);
  if (has_private && zp::truthy(public_pem)) zp::raise(PyExc_ValueError, kBothHalves);
  self.attr("type") = key_type;
  self.attr("active") = py::bool_(true);
  py::object p384 = m.attr("crypto").attr("p384");
  if (has_private) {
    py::object loaded = p384.attr("load_pem_private_key")(private_pem);
    self.attr("private") = loaded;
    self.attr("public") = loaded.attr("public_key")();
  } else {
    self.attr("private") = py::none();
    self.attr("public") =
        zp::truthy(public_pem) ? p384.attr("load_pem_public_key")(public_pem) : py::object(py::none());
  }
  return py::none();
}

// AuthKey() and DerivationKey(): a fresh pair of one kind from the back end in force now (it
// may have been switched into FIPS mode after this module loaded).
zp::Impl generated_key_init(py::module_ m, const char* kind) {
  return [kind](const zp::Args& a) -> py::object {
    py::module_ m = zp::module_of(a);
    py::handle self = a.self();
    self.attr("type") = m.attr("KeyType").attr(kind);
    self.attr("active") = py::bool_(true);
    py::object crypto = m.attr("crypto");
    py::object ec = crypto.attr("ec");
    py::object priv = ec.attr("generate_private_key")(ec.attr("SECP384R1")(), crypto.attr("backend"));
    self.attr("private") = priv;
    self.attr("public") = priv.attr("public_key")();
    return py::none();
  };
}

py::object key_repr(const zp::Args& a) {
  py::handle self = a.self();
  py::object kind = self.attr("type");
  bool has_private = !self.attr("private").is_none();
  bool has_public = !self.attr("public").is_none();
  // Formatted by the interpreter from the kind's text form, so any text (even one UTF-8 cannot
  // encode) shows as it is.
  PyObject* text = PyUnicode_FromFormat("<%S Private: %s Public: %s>", kind.ptr(), has_private ? "True" : "False",
                                        has_public ? "True" : "False");
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(text);
}

py::object key_eq(const zp::Args& a) {
  py::handle self = a.self(), other = a[1];
  if (!is_instance(other, type_of(self))) return py::bool_(false);
  // The interpreter's inequality of the stored values decides, as for any two attributes.
  for (const char* name : {"type", "active"}) {
    int differs = PyObject_RichCompareBool(self.attr(name).ptr(), other.attr(name).ptr(), Py_NE);
    if (differs < 0) throw py::error_already_set();
    if (differs == 1) return py::bool_(false);
  }
  py::object mine = self.attr("private"), theirs = other.attr("private");
  if (!mine.is_none() && !theirs.is_none()) {
    return py::bool_(py_equal(mine.attr("private_numbers")(), theirs.attr("private_numbers")()));
  }
  if (!mine.is_none() || !theirs.is_none()) return py::bool_(false);
  py::object mine_pub = self.attr("public"), theirs_pub = other.attr("public");
  if (!mine_pub.is_none() && !theirs_pub.is_none()) {
    return py::bool_(py_equal(mine_pub.attr("public_numbers")(), theirs_pub.attr("public_numbers")()));
  }
  return py::bool_(false);
}

// __ne__ asks the object's own __eq__, so a subclass that redefines equality stays consistent.
py::object negated_eq(const zp::Args& a) {
  return py::bool_(!zp::truthy(a.self().attr("__eq__")(a[1])));
}

// ---------------------------------------------------------------------------------------------
// KeyRing
// ---------------------------------------------------------------------------------------------

py::object ring_init(py::module_ m, const zp::Args& a) {
  py::handle self = a.self(), wallet = a[1], pub_keys = a[2], user_id = a[3];
  py::object key_type = m.attr("KeyType");
  py::object auth = key_type.attr("AUTH"), derivation = key_type.attr("DERIVATION");
  self.attr("user_id") = py::none();
  self[auth] = py::dict();
  self[derivation] = py::dict();
  if (zp::truthy(wallet)) {
    if (zp::truthy(wallet.attr("encrypted"))) zp::raise(PyExc_ValueError, kEncryptedWallet);
    py::object set_private = self.attr("set_private_key");
    for (py::handle record : item(wallet.attr("data"), kAuth).attr("values")()) {
      set_private(auth, record, wallet);
    }
    for (py::handle record : item(wallet.attr("data"), kDerivation).attr("values")()) {
      set_private(derivation, record, wallet);
    }
    return py::none();
  }
  // Checked whatever the interpreter's optimisation level: a public ring needs its owner.
  if (!zp::truthy(user_id)) zp::raise_assertion();
  py::object set_public = self.attr("set_public_key");
  py::iterator records = py::reinterpret_steal<py::iterator>(PyObject_GetIter(pub_keys.ptr()));
  if (!records) throw py::error_already_set();
  for (py::handle record : records) set_public(record, user_id);
  return py::none();
}

py::object ring_set_private_key(py::module_ m, const zp::Args& a) {
  py::handle self = a.self(), key_type = a[1], record = a[2], wallet = a[3];
  py::object key = m.attr("Key")(py::arg("key_type") = key_type, py::arg("private") = item(record, "key"));
  key.attr("index") = item(record, "index");
  key.attr("active") = item(record, "active");
  key.attr("user_id") = m.attr("UUID")(item(wallet.attr("data"), "userId"));
  self.attr("user_id") = key.attr("user_id");
  store_in_order(self[key_type], key.attr("index"), key);
  return py::none();
}

py::object ring_set_public_key(py::module_ m, const zp::Args& a) {
  py::handle self = a.self(), record = a[1], user_id = a[2];
  py::object key_type = m.attr("KeyType");
  py::object kind = py_equal(item(record, "keyType"), py::str("auth")) ? key_type.attr("AUTH")
                                                                       : key_type.attr("DERIVATION");
  py::object key = m.attr("Key")(py::arg("key_type") = kind, py::arg("public") = item(record, "pubKey"));
  key.attr("index") = item(record, "index");
  key.attr("active") = item(record, "active");
  key.attr("user_id") = m.attr("UUID")(user_id);
  self.attr("user_id") = key.attr("user_id");
  store_in_order(self[kind], key.attr("index"), key);
  return py::none();
}

// The active key of lowest index. Kind maps filled through set_*_key are already in ascending
// order, but a caller may fill one directly in any order, so the lowest index is searched for
// rather than taken from the iteration order.
py::object ring_get_first_valid(const zp::Args& a) {
  py::object kind_map = a.self()[a[1]];
  py::object best, best_index;
  for (py::handle index : kind_map) {
    py::object key = kind_map[index];
    if (!zp::truthy(key.attr("active"))) continue;
    if (best) {
      int lower = PyObject_RichCompareBool(index.ptr(), best_index.ptr(), Py_LT);
      if (lower < 0) throw py::error_already_set();
      if (lower == 0) continue;
    }
    best = key;
    best_index = py::reinterpret_borrow<py::object>(index);
  }
  return best ? best : py::none();
}

py::object ring_eq(const zp::Args& a) {
  py::handle self = a.self(), other = a[1];
  if (!is_instance(other, type_of(self))) return py::bool_(false);
  py::object vars = zp::lookup("builtins", "vars");
  return py::bool_(py_equal(vars(self), vars(other)));
}

// ---------------------------------------------------------------------------------------------
// KeyRingSchema hooks
// ---------------------------------------------------------------------------------------------

py::object schema_make_dict(py::module_ m, const zp::Args& a) {
  py::list records;
  py::object auth = m.attr("KeyType").attr("AUTH");
  for (py::handle row : a[1]) {
    py::dict record;
    record["index"] = row.attr("index");
    record["active"] = row.attr("active");
    record["pubKey"] = row.attr("pub_key");
    record["keyType"] = py::str(py_equal(row.attr("key_type"), auth) ? "auth" : "signing");
    record["userId"] = py::str(row.attr("user_id"));
    records.append(record);
  }
  return records;
}

py::object schema_make_key_ring(py::module_ m, const zp::Args& a) {
  py::handle data = a[1];
  py::object first = data[py::int_(0)];
  return m.attr("KeyRing")(py::arg("pub_keys") = data, py::arg("user_id") = item(first, "userId"));
}

}  // namespace

PYBIND11_MODULE(keys, m) {
  zp::module_state<zp::ModuleState>(m);
  m.attr("crypto") = zp::import("zelto.crypto");
  m.attr("UUID") = zp::lookup("zelto.utils", "UUID");
  m.attr("marshmallow") = zp::import("marshmallow");
  m.attr("log") = zp::get_logger("zelto.crypto.keys");

  m.attr("KeyType") =
      zp::ClassBuilder(m, "KeyType", py::tuple(),
                       "The two kinds of user key; the values are the map keys of a key ring.")
                          .attr("AUTH", py::str(kAuth))
                          .attr("DERIVATION", py::str(kDerivation))
                          .finish();

  {
    py::object marshmallow = m.attr("marshmallow");
    py::object fields = marshmallow.attr("fields");
    zp::ClassBuilder schema(m, "KeyRingSchema", py::make_tuple(marshmallow.attr("Schema")),
                            "Loads key rows (many=True) into a public KeyRing.");
    schema.attr("index", fields.attr("Int")())
        .attr("userId", fields.attr("Str")())
        .attr("keyType", fields.attr("Str")())
        .attr("pubKey", fields.attr("Raw")())
        .attr("active", fields.attr("Bool")());
    py::object make_dict = schema.function(
        "make_dict", {zp::arg("self"), zp::arg("data"), zp::arg("many")},
        [](const zp::Args& a) { return schema_make_dict(zp::module_of(a), a); },
        "Turns key rows into public-key records.");
    py::object make_key_ring = schema.function(
        "make_key_ring", {zp::arg("self"), zp::arg("data"), zp::arg("many")},
        [](const zp::Args& a) { return schema_make_key_ring(zp::module_of(a), a); },
        "Makes the public KeyRing of the loaded records' owner.");
    schema.attr("make_dict", marshmallow.attr("pre_load")(py::arg("pass_many") = true)(make_dict));
    schema.attr("make_key_ring", marshmallow.attr("post_load")(py::arg("pass_many") = true)(make_key_ring));
    m.attr("KeyRingSchema") = schema.finish();
  }

  py::object dict_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type));
  m.attr("KeyRing") =
      zp::ClassBuilder(m, "KeyRing", py::make_tuple(dict_type),
                       "One user's keys by kind and index: a map from each KeyType value to a map from\n"
                       "integer index to Key, visited in ascending index order, with the owner's user_id.")
          .method("__init__",
                  {zp::arg("self"), zp::arg("wallet", py::none()), zp::arg("pub_keys", py::none()),
                   zp::arg("user_id", py::none())},
                  [](const zp::Args& a) { return ring_init(zp::module_of(a), a); })
          .method("set_private_key",
                  {zp::arg("self"), zp::arg("key_type"), zp::arg("key"), zp::arg("wallet")},
                  [](const zp::Args& a) { return ring_set_private_key(zp::module_of(a), a); },
                  "Stores one private key record of a decrypted wallet under its kind and index.")
          .method("set_public_key", {zp::arg("self"), zp::arg("key"), zp::arg("user_id")},
                  [](const zp::Args& a) { return ring_set_public_key(zp::module_of(a), a); },
                  "Stores the key of one public-key record for the owner user_id.")
          .method("get_first_valid", {zp::arg("self"), zp::arg("key_type")}, ring_get_first_valid,
                  "Returns the active key of that kind with the lowest index, or None.")
          .method("__eq__", {zp::arg("self"), zp::arg("other")}, ring_eq)
          .method("__ne__", {zp::arg("self"), zp::arg("other")}, negated_eq)
          .finish();

  m.attr("Key") = zp::ClassBuilder(m, "Key", py::tuple(), kKeyDoc)
                      .attr("size", py::int_(32))
                      .method("__init__",
                              {zp::arg("self"), zp::arg("key_type"), zp::arg("private", py::none()),
                               zp::arg("public", py::none())},
                              [](const zp::Args& a) { return key_init(zp::module_of(a), a); })
                      .method("__repr__", {zp::arg("self")}, key_repr)
                      .method("__eq__", {zp::arg("self"), zp::arg("other")}, key_eq)
                      .method("__ne__", {zp::arg("self"), zp::arg("other")}, negated_eq)
                      .finish();

  m.attr("AuthKey") =
      zp::ClassBuilder(m, "AuthKey", py::make_tuple(m.attr("Key")), "A new signing key pair on P-384.")
          .method("__init__", {zp::arg("self")}, generated_key_init(m, "AUTH"))
          .finish();
  m.attr("DerivationKey") =
      zp::ClassBuilder(m, "DerivationKey", py::make_tuple(m.attr("Key")),
                       "A new key-agreement key pair on P-384.")
          .method("__init__", {zp::arg("self")}, generated_key_init(m, "DERIVATION"))
          .finish();
}
