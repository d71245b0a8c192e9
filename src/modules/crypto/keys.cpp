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

// What the module's calls use: interned names (through n/get/set/method), kwnames, held values.
struct State : zp::ModuleState {
  py::handle zero;
  py::handle kw_key_type_private = kwnames({"key_type", "private"});
  py::handle kw_key_type_public = kwnames({"key_type", "public"});
  py::handle kw_ring = kwnames({"pub_keys", "user_id"});
};

// mapping[name] with an interned name.
py::object item(State& st, py::handle mapping, const char* name) {
  return zp::steal(PyObject_GetItem(mapping.ptr(), st.n(name).ptr()));
}
py::object item(py::handle mapping, py::handle key) { return zp::steal(PyObject_GetItem(mapping.ptr(), key.ptr())); }
void set_item(py::handle mapping, py::handle key, py::handle value) {
  if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

bool is_instance(py::handle value, py::handle cls) {
  int r = PyObject_IsInstance(value.ptr(), cls.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::handle type_of(py::handle value) { return reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())); }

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

py::object key_init(const zp::Args& a) {
  State& st = a.state<State>();
  py::handle self = a.get("self"), key_type = a.get("key_type"), private_pem = a.get("private"),
             public_pem = a.get("public");
  const bool has_private = zp::truthy(private_pem);
  if (has_private && zp::truthy(public_pem)) {
    PyErr_SetString(PyExc_ValueError, kBothHalves);
    return zp::pending_error();
  }
  st.set(self, "type", key_type);
  st.set(self, "active", Py_True);
  py::object p384 = st.get(st.lookup("crypto"), "p384");
  if (has_private) {
    py::object loaded = st.method(p384, "load_pem_private_key", private_pem);
    st.set(self, "private", loaded);
    st.set(self, "public", st.method(loaded, "public_key"));
  } else {
    st.set(self, "private", Py_None);
    st.set(self, "public",
           zp::truthy(public_pem) ? st.method(p384, "load_pem_public_key", public_pem) : py::object(py::none()));
  }
  return py::none();
}

// AuthKey() and DerivationKey(): a fresh pair of one kind (`kind`, a literal) from the back end
// in force now (it may have been switched into FIPS mode after this module loaded).
zp::Impl generated_key_init(const char* kind) {
  return [kind](const zp::Args& a) -> py::object {
    State& st = a.state<State>();
    py::handle self = a.get("self");
    st.set(self, "type", st.get(st.lookup("KeyType"), kind));
    st.set(self, "active", Py_True);
    py::object crypto = st.lookup("crypto");
    py::object ec = st.get(crypto, "ec");
    py::object priv = st.method(ec, "generate_private_key", st.method(ec, "SECP384R1"), st.get(crypto, "backend"));
    st.set(self, "private", priv);
    st.set(self, "public", st.method(priv, "public_key"));
    return py::none();
  };
}

py::object key_repr(const zp::Args& a) {
  State& st = a.state<State>();
  py::handle self = a.get("self");
  py::object kind = st.get(self, "type");
  bool has_private = !st.get(self, "private").is_none();
  bool has_public = !st.get(self, "public").is_none();
  // Formatted by the interpreter from the kind's text form, so any text (even one UTF-8 cannot
  // encode) shows as it is.
  return zp::steal(PyUnicode_FromFormat("<%S Private: %s Public: %s>", kind.ptr(), has_private ? "True" : "False",
                                        has_public ? "True" : "False"));
}

py::object key_eq(const zp::Args& a) {
  State& st = a.state<State>();
  py::handle self = a.get("self"), other = a.get("other");
  if (!is_instance(other, type_of(self))) return py::bool_(false);
  // The interpreter's inequality of the stored values decides, as for any two attributes.
  for (py::handle name : {st.n("type"), st.n("active")}) {
    int differs = PyObject_RichCompareBool(zp::getattr(self, name).ptr(), zp::getattr(other, name).ptr(), Py_NE);
    if (differs < 0) return zp::pending_error();
    if (differs == 1) return py::bool_(false);
  }
  py::object mine = st.get(self, "private"), theirs = st.get(other, "private");
  if (!mine.is_none() && !theirs.is_none()) {
    return py::bool_(zp::equal(st.method(mine, "private_numbers"), st.method(theirs, "private_numbers")));
  }
  if (!mine.is_none() || !theirs.is_none()) return py::bool_(false);
  py::object mine_pub = st.get(self, "public"), theirs_pub = st.get(other, "public");
  if (!mine_pub.is_none() && !theirs_pub.is_none()) {
    return py::bool_(zp::equal(st.method(mine_pub, "public_numbers"), st.method(theirs_pub, "public_numbers")));
  }
  return py::bool_(false);
}

// ---------------------------------------------------------------------------------------------
// KeyRing
// ---------------------------------------------------------------------------------------------

py::object ring_init(const zp::Args& a) {
  State& st = a.state<State>();
  py::handle self = a.get("self"), wallet = a.get("wallet"), pub_keys = a.get("pub_keys"), user_id = a.get("user_id");
  py::object key_type = st.lookup("KeyType");
  py::object auth = st.get(key_type, "AUTH"), derivation = st.get(key_type, "DERIVATION");
  st.set(self, "user_id", Py_None);
  set_item(self, auth, py::dict());
  set_item(self, derivation, py::dict());
  if (zp::truthy(wallet)) {
    if (zp::truthy(st.get(wallet, "encrypted"))) {
      PyErr_SetString(PyExc_ValueError, kEncryptedWallet);
      return zp::pending_error();
    }
    py::object set_private = st.get(self, "set_private_key");
    for (py::handle record : st.method(item(st, st.get(wallet, "data"), kAuth), "values")) {
      zp::call(set_private, auth, record, wallet);
    }
    for (py::handle record : st.method(item(st, st.get(wallet, "data"), kDerivation), "values")) {
      zp::call(set_private, derivation, record, wallet);
    }
    return py::none();
  }
  // Checked whatever the interpreter's optimisation level: a public ring needs its owner.
  if (!zp::truthy(user_id)) zp::raise_assertion();
  py::object set_public = st.get(self, "set_public_key");
  py::iterator records = py::reinterpret_steal<py::iterator>(PyObject_GetIter(pub_keys.ptr()));
  if (!records) return zp::pending_error();
  for (py::handle record : records) zp::call(set_public, record, user_id);
  return py::none();
}

// The key's index and active flag from the record, then its owner (read by `owner` only now, in
// this order); the ring takes the owner and the key goes into the kind map.
template <class Owner>
void store_key(State& st, py::handle self, py::handle kind, py::handle record, py::handle key, Owner&& owner) {
  st.set(key, "index", item(st, record, "index"));
  st.set(key, "active", item(st, record, "active"));
  st.set(key, "user_id", zp::call(st.lookup("UUID"), owner()));
  st.set(self, "user_id", st.get(key, "user_id"));
  store_in_order(item(self, kind), st.get(key, "index"), key);
}

py::object ring_set_private_key(const zp::Args& a) {
  State& st = a.state<State>();
  py::handle self = a.get("self"), key_type = a.get("key_type"), record = a.get("key"), wallet = a.get("wallet");
  py::object key = zp::call_kw(st.lookup("Key"), st.kw_key_type_private, key_type, item(st, record, "key"));
  store_key(st, self, key_type, record, key, [&] { return item(st, st.get(wallet, "data"), "userId"); });
  return py::none();
}

py::object ring_set_public_key(const zp::Args& a) {
  State& st = a.state<State>();
  py::handle self = a.get("self"), record = a.get("key"), user_id = a.get("user_id");
  py::object key_type = st.lookup("KeyType");
  py::object kind = zp::equal(item(st, record, "keyType"), st.n("auth")) ? st.get(key_type, "AUTH")
                                                                         : st.get(key_type, "DERIVATION");
  py::object key = zp::call_kw(st.lookup("Key"), st.kw_key_type_public, kind, item(st, record, "pubKey"));
  store_key(st, self, kind, record, key, [&] { return py::reinterpret_borrow<py::object>(user_id); });
  return py::none();
}

// The active key of lowest index. Kind maps filled through set_*_key are already in ascending
// order, but a caller may fill one directly in any order, so the lowest index is searched for
// rather than taken from the iteration order.
py::object ring_get_first_valid(const zp::Args& a) {
  State& st = a.state<State>();
  py::object kind_map = item(a.get("self"), a.get("key_type"));
  py::object best, best_index;
  for (py::handle index : kind_map) {
    py::object key = item(kind_map, index);
    if (!zp::truthy(st.get(key, "active"))) continue;
    if (best) {
      int lower = PyObject_RichCompareBool(index.ptr(), best_index.ptr(), Py_LT);
      if (lower < 0) return zp::pending_error();
      if (lower == 0) continue;
    }
    best = key;
    best_index = py::reinterpret_borrow<py::object>(index);
  }
  return best ? best : py::none();
}

// Rings are equal when their attributes are (vars() of both); the kind maps are dict items.
py::object ring_eq(const zp::Args& a) {
  State& st = a.state<State>();
  py::handle self = a.get("self"), other = a.get("other");
  if (!is_instance(other, type_of(self))) return py::bool_(false);
  return py::bool_(zp::equal(st.get(self, "__dict__"), st.get(other, "__dict__")));
}

// ---------------------------------------------------------------------------------------------
// KeyRingSchema hooks
// ---------------------------------------------------------------------------------------------

py::object schema_make_dict(const zp::Args& a) {
  State& st = a.state<State>();
  py::list records;
  py::object auth = st.get(st.lookup("KeyType"), "AUTH");
  for (py::handle row : a.get("data")) {
    py::dict record;
    set_item(record, st.n("index"), st.get(row, "index"));
    set_item(record, st.n("active"), st.get(row, "active"));
    set_item(record, st.n("pubKey"), st.get(row, "pub_key"));
    set_item(record, st.n("keyType"), zp::equal(st.get(row, "key_type"), auth) ? st.n("auth") : st.n("signing"));
    set_item(record, st.n("userId"), zp::steal(PyObject_Str(st.get(row, "user_id").ptr())));
    records.append(record);
  }
  return records;
}

py::object schema_make_key_ring(const zp::Args& a) {
  State& st = a.state<State>();
  py::handle data = a.get("data");
  py::object first = item(data, st.zero);
  return zp::call_kw(st.lookup("KeyRing"), st.kw_ring, data, item(st, first, "userId"));
}

}  // namespace

PYBIND11_MODULE(keys, m) {
  State& st = zp::module_state<State>(m);
  st.zero = st.hold(py::int_(0));
  m.attr("crypto") = zp::import("zelto.crypto");
  m.attr("UUID") = zp::lookup("zelto.utils", "UUID");
  // marshmallow 2 is first imported here. On its import it reads its own version with
  // distutils' deprecated LooseVersion (and imports distutils, itself deprecated on 3.11): those
  // warnings are the dependency's, so they are ignored for this import alone.
  py::module_ warnings = zp::import("warnings");
  zp::with_scope(warnings.attr("catch_warnings")(), [&](py::handle) {
    warnings.attr("filterwarnings")("ignore", py::arg("category") = py::handle(PyExc_DeprecationWarning),
                                    py::arg("module") = "marshmallow(\\.|$)");
    m.attr("marshmallow") = zp::import("marshmallow");
    return py::object(py::none());
  });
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
        schema_make_dict,
        "Turns key rows into public-key records.");
    py::object make_key_ring = schema.function(
        "make_key_ring", {zp::arg("self"), zp::arg("data"), zp::arg("many")},
        schema_make_key_ring,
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
                  ring_init)
          .method("set_private_key",
                  {zp::arg("self"), zp::arg("key_type"), zp::arg("key"), zp::arg("wallet")},
                  ring_set_private_key,
                  "Stores one private key record of a decrypted wallet under its kind and index.")
          .method("set_public_key", {zp::arg("self"), zp::arg("key"), zp::arg("user_id")},
                  ring_set_public_key,
                  "Stores the key of one public-key record for the owner user_id.")
          .method("get_first_valid", {zp::arg("self"), zp::arg("key_type")}, ring_get_first_valid,
                  "Returns the active key of that kind with the lowest index, or None.")
          .method("__eq__", {zp::arg("self"), zp::arg("other")}, ring_eq)
          .method("__ne__", {zp::arg("self"), zp::arg("other")}, zp::ne_from_eq)
          .finish();

  m.attr("Key") = zp::ClassBuilder(m, "Key", py::tuple(), kKeyDoc)
                      .attr("size", py::int_(32))
                      .method("__init__",
                              {zp::arg("self"), zp::arg("key_type"), zp::arg("private", py::none()),
                               zp::arg("public", py::none())},
                              key_init)
                      .method("__repr__", {zp::arg("self")}, key_repr)
                      .method("__eq__", {zp::arg("self"), zp::arg("other")}, key_eq)
                      .method("__ne__", {zp::arg("self"), zp::arg("other")}, zp::ne_from_eq)
                      .finish();

  m.attr("AuthKey") =
      zp::ClassBuilder(m, "AuthKey", py::make_tuple(m.attr("Key")), "A new signing key pair on P-384.")
          .method("__init__", {zp::arg("self")}, generated_key_init("AUTH"))
          .finish();
  m.attr("DerivationKey") =
      zp::ClassBuilder(m, "DerivationKey", py::make_tuple(m.attr("Key")),
                       "A new key-agreement key pair on P-384.")
          .method("__init__", {zp::arg("self")}, generated_key_init("DERIVATION"))
          .finish();
}
