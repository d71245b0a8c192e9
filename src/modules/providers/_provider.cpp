// zelto.providers: the scope through which every part of the library reaches the current
// provider, and the provider itself. The provider in force is the package attribute `provider`,
// read at each get(). Accounts, wallet backups, reminders and public keys live on the server,
// reached through zelto.providers.server; each operation is a few small steps so that the local
// store can join in at one clear place per step. Login, logout, delete and initialize are all or
// nothing: a failure leaves nobody half logged in.
#include <functional>
#include <initializer_list>
#include <optional>
#include <utility>

#include "modules/providers/server/replies.hpp"
#include "py/support.hpp"

namespace zp = zelto::py;
namespace zs = zelto::server;
namespace py = pybind11;

namespace {

constexpr const char* kDefaultServerUrl = "http://127.0.0.1:8720/";
constexpr double kDefaultTimeout = 30.0;
constexpr const char* kBadTimeout = "timeout must be a positive number of seconds.";
constexpr const char* kLoginNeeds = "login needs a user_id or a user.";
constexpr const char* kNoCredential = "One of \"password\" or \"passphrase\" must be provided.";
constexpr const char* kWrongOwner = "The wallet received for the user belongs to another user.";
constexpr const char* kMustLogin = "Must login!";
constexpr const char* kOnlyEncrypted = "Only an encrypted wallet can be stored.";
constexpr const char* kOneKeyEach = "The wallet holds other keys than one signing and one derivation key of index 0.";

py::object server_package() { return zp::import("zelto.providers.server"); }
py::object server_session() { return server_package().attr("session"); }
py::object server_client() { return server_package().attr("client"); }
py::object provider_log() { return zp::get_logger("zelto.providers"); }

// The member `name` of a judged reply's JSON object; a reply without it is the server's fault and
// says so, naming the operation, instead of failing later with a KeyError. The error is the
// client's ServerError, made, logged and raised where the client raises its own.
py::object member(py::handle response, const char* name, const char* operation) {
  py::object body = zs::reply_json(response);
  if (PyDict_Check(body.ptr()) && body.contains(py::str(name))) return body[py::str(name)];
  zs::raise_server_error(response, std::string(operation) + " answered without \"" + name + "\"", operation,
                         provider_log(), zp::kError);
}

py::object public_pem(py::handle key) {
  py::object serialization = zp::import("cryptography.hazmat.primitives.serialization");
  return key.attr("public")
      .attr("public_bytes")(serialization.attr("Encoding").attr("PEM"),
                            serialization.attr("PublicFormat").attr("SubjectPublicKeyInfo"))
      .attr("decode")("ascii");
}

py::object wallet_text(py::handle wallet) {
  return zp::import("base64").attr("b64encode")(wallet.attr("data")).attr("decode")("ascii");
}

py::object user_id_text(py::handle user_id) { return py::str(zp::lookup("zelto.utils", "UUID")(user_id)); }

// ---------------------------------------------------------------------------------------------
// Steps. Each does one thing on the server; the local store adds its own beside them.
// ---------------------------------------------------------------------------------------------

void check_timeout(py::handle timeout) {
  bool number = (PyLong_Check(timeout.ptr()) || PyFloat_Check(timeout.ptr())) && !PyBool_Check(timeout.ptr());
  if (!number || !(py::reinterpret_borrow<py::object>(timeout) > py::int_(0))) zp::raise(PyExc_ValueError, kBadTimeout);
}

void initialize_server(py::handle api_key, py::handle server_url, py::handle app_name, py::handle timeout) {
  server_session().attr("initialize")(api_key, server_url, app_name);
  server_client().attr("initialize")(server_url, timeout);
}

// The user's encrypted wallet as the server keeps it.
py::object fetch_wallet(py::handle user_id) {
  py::dict params;
  params["userId"] = user_id_text(user_id);
  py::object response = server_client().attr("get")("wallet", py::arg("params") = params, py::arg("auth") = false);
  py::object data = zp::import("base64").attr("b64decode")(member(response, "wallet", "GET wallet"));
  return zp::lookup("zelto.crypto.wallet", "Wallet")(py::arg("enc_data") = data);
}

// Decrypts the wallet with the password, or with the password digest that the rescue section
// gives up to the passphrase.
void open_wallet(py::handle wallet, py::handle password, py::handle passphrase) {
  if (!password.is_none()) {
    wallet.attr("decrypt")(password);
    return;
  }
  if (passphrase.is_none()) zp::raise(PyExc_ValueError, kNoCredential);
  py::object digest = wallet.attr("rescue").attr("get_password")(passphrase);
  wallet.attr("decrypt")(digest);
}

// The logged-in User of a decrypted wallet, checked to belong to the user asked for.
py::object open_user(py::handle user_id, py::handle wallet) {
  py::object uuid = zp::lookup("zelto.utils", "UUID");
  if (!uuid(user_id).equal(uuid(wallet.attr("user_id")))) {
    zp::log(provider_log(), zp::kError, kWrongOwner);
    zp::raise(PyExc_ValueError, kWrongOwner);
  }
  py::object user = zp::lookup("zelto.user", "User")(user_id, wallet);
  server_session().attr("authenticate")(server_client(), user);
  return user;
}

// Stores the user's encrypted wallet as the backup, with its reminder (None included).
void put_wallet_backup(py::handle wallet, py::handle reminder) {
  py::dict body;
  body["wallet"] = wallet_text(wallet);
  body["reminder"] = reminder;
  server_client().attr("put")("wallet", py::arg("json") = body);
}

// Stores the wallet encrypted under new credentials; without a new reminder (None) the server
// keeps the one it has.
void post_credentials(py::handle wallet, py::handle reminder) {
  py::dict body;
  body["wallet"] = wallet_text(wallet);
  if (!reminder.is_none()) body["reminder"] = reminder;
  server_client().attr("post")("credentials", py::arg("json") = body);
}

py::object logged_in_user() {
  py::object user = server_session().attr("user");
  if (user.is_none()) {
    zp::log(provider_log(), zp::kWarning, kMustLogin);
    zp::raise(PyExc_RuntimeError, kMustLogin);
  }
  return user;
}

// A new decrypted wallet of the user's keys. Wallets hold one key of each kind at index 0; any
// other ring is refused rather than stored with keys missing.
py::object wallet_of(py::handle user) {
  py::object key_type = zp::lookup("zelto.crypto.keys", "KeyType");
  py::object ring = user.attr("keys");
  py::object signing = ring[key_type.attr("AUTH")], derivation = ring[key_type.attr("DERIVATION")];
  if (py::len(signing) != 1 || py::len(derivation) != 1 || !signing.contains(py::int_(0)) ||
      !derivation.contains(py::int_(0))) {
    zp::raise(PyExc_ValueError, kOneKeyEach);
  }
  return zp::lookup("zelto.crypto.wallet", "Wallet")(py::arg("signing_key") = signing[py::int_(0)],
                                                     py::arg("derivation_key") = derivation[py::int_(0)],
                                                     py::arg("user_id") = user.attr("id"));
}

// ---------------------------------------------------------------------------------------------
// Local store steps: the OFS tree under `root_dir` keeps a copy of each user's encrypted wallet
// and the user's database. Nothing here runs when root_dir is None.
// ---------------------------------------------------------------------------------------------

py::object ofs_package() { return zp::import("zelto.providers.ofs"); }
py::object ofs_models() { return zp::import("zelto.providers.ofs.models"); }

bool local_store(py::handle self) { return !self.attr("root_dir").is_none(); }

void initialize_local(py::handle root_dir) {
  py::object client = ofs_package().attr("client");
  client.attr("ROOT_DIR") = root_dir;
  client.attr("initialize")();
}

py::object wallet_seed(py::handle user_id) {
  return py::str("{}SdkWallet").attr("format")(user_id_text(user_id)).attr("encode")("utf-8");
}

void keep_local_wallet(py::handle user_id, py::handle wallet) {
  ofs_package().attr("client").attr("write_bytes")(wallet.attr("data"), py::arg("seed") = wallet_seed(user_id));
}

// The device's copy of the user's encrypted wallet follows the server's, once that has opened and
// proved to be the user's. The copy is read only to leave an equal one as it is: login never
// opens it, since the server's wallet is the one in force.
void follow_server_wallet(py::handle user_id, py::handle data) {
  py::object client = ofs_package().attr("client");
  py::object seed = wallet_seed(user_id);
  if (zp::truthy(client.attr("get_file_path")(py::arg("seed") = seed).attr("exists")()) &&
      client.attr("get")(py::arg("seed") = seed).equal(data)) {
    return;
  }
  client.attr("write_bytes")(data, py::arg("seed") = seed);
}

// Whom a stored wallet belongs to: its own owner when it knows it, else the logged-in user.
py::object wallet_owner(py::handle wallet) {
  py::object owner = zp::getattr_or_none(wallet, "user_id");
  if (!owner.is_none()) return owner;
  py::object user = server_session().attr("user");
  return user.is_none() ? py::object(py::none()) : user.attr("id");
}

// The column key belongs to one user: it is dropped whenever the local user changes.
void set_local_user(py::handle user) {
  ofs_models().attr("get_sa_key").attr("cache_clear")();
  ofs_package().attr("session").attr("user") = user;
}

// Closes what a database object has opened, also one whose initialize stopped half-way.
void close_database(py::handle db) {
  py::object session = zp::getattr_or_none(db, "session");
  if (!session.is_none()) session.attr("remove")();
  py::object engine = zp::getattr_or_none(db, "engine");
  if (!engine.is_none()) engine.attr("dispose")();
}

void close_local_user(py::handle self) {
  py::object db = self.attr("database");
  self.attr("database") = py::none();
  set_local_user(py::none());
  if (!db.is_none()) close_database(db);
}

void open_local_user(py::handle self, py::handle user) {
  close_local_user(self);
  set_local_user(user);
  py::object db = zp::lookup("zelto.providers.ofs.database", "ZeltoDatabase")();
  try {
    db.attr("initialize")(zp::lookup("zelto.utils", "UUID")(user.attr("id")));
  } catch (py::error_already_set&) {
    close_database(db);
    throw;
  }
  self.attr("database") = db;
}

// Nobody logged in afterwards, on the server session and in the local store.
void log_out(py::handle self) {
  server_session().attr("logout")();
  if (local_store(self) || !self.attr("database").is_none()) close_local_user(self);
}

bool is_user(py::handle user, py::handle user_id) {
  return !user.is_none() && user_id_text(user.attr("id")).equal(user_id_text(user_id));
}

// Runs a clean-up step; its failure is logged with `failure` and handed back, not raised.
std::optional<py::error_already_set> attempt(const char* failure, const std::function<void()>& step) {
  try {
    step();
  } catch (py::error_already_set& e) {
    zp::log_exception(provider_log(), e, failure);
    return e;
  }
  return std::nullopt;
}

// Runs every step, also after one has failed; the first failure is raised once all have run.
void run_each(std::initializer_list<std::pair<const char*, std::function<void()>>> steps) {
  std::optional<py::error_already_set> first;
  for (const auto& [failure, step] : steps) {
    std::optional<py::error_already_set> failed = attempt(failure, step);
    if (failed && !first) first = std::move(failed);
  }
  if (first) throw *first;
}

// Removes a file of the tree when something (a link included) is there.
void remove_local_file(py::handle path) {
  if (zp::truthy(zp::import("os.path").attr("lexists")(path))) {
    ofs_package().attr("client").attr("delete")(py::arg("path") = path);
  }
}

// After the server has deleted the user: the user's session ends and the user's local files go.
void forget_deleted_user(py::handle self, py::handle user) {
  py::object user_id = zp::lookup("zelto.utils", "UUID")(user.attr("id"));
  const bool local = local_store(self);
  run_each({
      {"Failed to log the deleted user out.",
       [&] {
         if (is_user(server_session().attr("user"), user_id)) server_session().attr("logout")();
       }},
      {"Failed to close the deleted user's local database.",
       [&] {
         if (is_user(ofs_package().attr("session").attr("user"), user_id)) close_local_user(self);
       }},
      {"Failed to remove the deleted user's local database.",
       [&] {
         if (local) remove_local_file(zp::lookup("zelto.providers.ofs.database", "get_file_path")(user_id));
       }},
      {"Failed to remove the deleted user's local wallet copy.",
       [&] {
         if (!local) return;
         py::object client = ofs_package().attr("client");
         remove_local_file(client.attr("get_file_path")(py::arg("seed") = wallet_seed(user_id)));
       }},
  });
}

// The local `keys` table mirrors the server's answer for the user: the rows it held for that user
// are replaced. It is never read for keys; its cells carry no MAC.
void keep_key_rows(py::handle self, py::handle user_id, py::handle rows) {
  py::object db = self.attr("database");
  if (db.is_none()) return;
  py::object key_class = ofs_models().attr("Key");
  py::object session = db.attr("session");
  try {
    session.attr("query")(key_class).attr("filter_by")(py::arg("user_id") = user_id).attr("delete")();
    for (py::handle row : rows) {
      session.attr("add")(key_class(py::arg("user_id") = row.attr("user_id"), py::arg("active") = row.attr("active"),
                                    py::arg("key_type") = row.attr("key_type"), py::arg("pub_key") = row.attr("pub_key"),
                                    py::arg("index") = row.attr("index")));
    }
    session.attr("commit")();
  } catch (py::error_already_set&) {
    session.attr("rollback")();
    throw;
  }
}

// ---------------------------------------------------------------------------------------------
// Operations
// ---------------------------------------------------------------------------------------------

py::object provider_init(const zp::Args& a) {
  zp::ModuleState& st = a.state<zp::ModuleState>();
  py::handle self = a.self();
  self.attr("root_dir") = py::none();
  // The user's local database while a user is logged in with a local store, else None.
  self.attr("database") = py::none();
  // Each group of operations reaches the provider's local store through `_provider`.
  const std::pair<const char*, const char*> groups[] = {
      {"user", "UserOperations"}, {"wallet", "WalletOperations"}, {"keys", "KeyOperations"}};
  for (const auto& [name, operations_class] : groups) {
    py::object operations = st.lookup(operations_class)();
    operations.attr("_provider") = self;
    py::setattr(self, name, operations);
  }
  return py::none();
}

py::object provider_initialize(const zp::Args& a) {
  py::handle self = a.self(), root_dir = a.get("root_dir"), timeout = a.get("timeout");
  check_timeout(timeout);
  // The server and the OFS root may change under a logged-in user: that user leaves first.
  if (!server_session().attr("user").is_none() || !self.attr("database").is_none()) log_out(self);
  initialize_server(a.get("api_key"), a.get("server_url"), a.get("app_name"), timeout);
  if (!root_dir.is_none()) initialize_local(root_dir);
  self.attr("root_dir") = root_dir;
  return py::none();
}

// The user logged in with the server's wallet: fetched, opened with the credentials given, checked
// to be the user's, and only then kept as the device's copy.
py::object login_with_server_wallet(py::handle self, py::handle user_id, py::handle password,
                                    py::handle passphrase) {
  py::object wallet = fetch_wallet(user_id);
  py::object stored = wallet.attr("data");
  open_wallet(wallet, password, passphrase);
  py::object user = open_user(user_id, wallet);
  if (local_store(self)) follow_server_wallet(user_id, stored);
  return user;
}

py::object provider_login(const zp::Args& a) {
  py::handle self = a.self(), user_id = a.get("user_id"), password = a.get("password"),
             passphrase = a.get("passphrase"), user = a.get("user");
  if (user.is_none()) {
    if (user_id.is_none()) zp::raise(PyExc_ValueError, kLoginNeeds);
    if (password.is_none() && passphrase.is_none()) zp::raise(PyExc_ValueError, kNoCredential);
  }
  try {
    py::object logged_in;
    if (user.is_none()) {
      logged_in = login_with_server_wallet(self, user_id, password, passphrase);
    } else {
      server_session().attr("authenticate")(server_client(), user);
      logged_in = py::reinterpret_borrow<py::object>(user);
    }
    if (local_store(self)) open_local_user(self, logged_in);
    return logged_in;
  } catch (py::error_already_set&) {
    // All or nothing: whoever the session held, nobody is logged in now. The error that stopped
    // the login is the one raised, also when the clean-up fails too.
    attempt("Failed to log out after a failed login.", [&] { log_out(self); });
    throw;
  }
}

py::object provider_logout(const zp::Args& a) {
  log_out(a.self());
  return py::none();
}

py::object user_create(const zp::Args& a) {
  py::handle signing_key = a.get("signing_key"), derivation_key = a.get("derivation_key");
  py::dict body;
  body["signingKey"] = public_pem(signing_key);
  body["derivationKey"] = public_pem(derivation_key);
  py::object response = server_client().attr("post")("users", py::arg("json") = body, py::arg("auth") = false);
  py::object user_id = zp::lookup("zelto.utils", "UUID")(member(response, "userId", "POST users"));
  py::object wallet = zp::lookup("zelto.crypto.wallet", "Wallet")(
      py::arg("signing_key") = signing_key, py::arg("derivation_key") = derivation_key, py::arg("user_id") = user_id);
  return zp::lookup("zelto.user", "User")(user_id, wallet);
}

py::object user_delete(const zp::Args& a) {
  py::handle user = a.get("user");
  py::dict params;
  params["userId"] = user_id_text(user.attr("id"));
  server_client().attr("delete")("users", py::arg("params") = params);
  forget_deleted_user(a.self().attr("_provider"), user);
  return py::none();
}

py::object user_get_backup_reminder(const zp::Args& a) {
  py::dict params;
  params["userId"] = user_id_text(a.get("user_id"));
  py::object response = server_client().attr("get")("reminder", py::arg("params") = params, py::arg("auth") = false);
  return member(response, "reminder", "GET reminder");
}

py::object user_change_credentials(const zp::Args& a) {
  py::handle password = a.get("password"), passphrase = a.get("passphrase"), reminder = a.get("reminder");
  py::object log = provider_log();
  zp::require_valid(a.get("password_validator"), password, zp::Credential::Password, log);
  zp::require_valid(a.get("passphrase_validator"), passphrase, zp::Credential::Passphrase, log);
  if (!reminder.is_none()) {
    zp::require_valid(a.get("reminder_validator"), reminder, zp::Credential::Reminder, log);
  }
  zp::require_encodable(password, "password", log);
  zp::require_encodable(passphrase, "passphrase", log);
  zp::require_encodable(reminder, "reminder", log);
  py::object user = logged_in_user();
  py::object wallet = wallet_of(user);
  wallet.attr("encrypt")(py::arg("password") = password, py::arg("passphrase") = passphrase);
  post_credentials(wallet, reminder);
  if (local_store(a.self().attr("_provider"))) keep_local_wallet(user.attr("id"), wallet);
  return py::none();
}

py::object wallet_update_or_create(const zp::Args& a) {
  py::handle wallet = a.get("wallet");
  if (!zp::truthy(wallet.attr("encrypted"))) zp::raise(PyExc_ValueError, kOnlyEncrypted);
  // The passphrase never leaves the process: the wallet's rescue section already holds what it
  // protects.
  put_wallet_backup(wallet, a.get("reminder"));
  py::object owner = wallet_owner(wallet);
  if (local_store(a.self().attr("_provider")) && !owner.is_none()) keep_local_wallet(owner, wallet);
  return py::none();
}

// The server's key records of a user, as rows with the attributes that KeyRingSchema reads.
py::object fetch_key_rows(py::handle wanted) {
  py::dict params;
  params["userId"] = wanted;
  py::object response = server_client().attr("get")("keys", py::arg("params") = params);
  py::object records = member(response, "keys", "GET keys");
  py::object namespace_type = zp::lookup("types", "SimpleNamespace");
  py::list rows;
  for (py::handle record : records) {
    if (!PyDict_Check(record.ptr())) zp::raise(PyExc_ValueError, "GET keys answered with a malformed key record");
    py::object owner = record.attr("get")("userId");
    if (owner.is_none() || !py::str(owner).equal(wanted)) {
      zp::raise(PyExc_ValueError, "GET keys answered with keys of another user");
    }
    rows.append(namespace_type(py::arg("index") = record.attr("get")("index"),
                               py::arg("active") = record.attr("get")("active"),
                               py::arg("pub_key") = record.attr("get")("pubKey"),
                               py::arg("key_type") = record.attr("get")("keyType"),
                               py::arg("user_id") = owner));
  }
  if (py::len(rows) == 0) {
    zp::raise(PyExc_ValueError, py::str("The server holds no public keys for {}").attr("format")(wanted));
  }
  return rows;
}

py::object load_key_ring(py::handle rows) {
  py::object result = zp::lookup("zelto.crypto.keys", "KeyRingSchema")().attr("load")(rows, py::arg("many") = true);
  if (zp::truthy(result.attr("errors"))) {
    zp::raise(PyExc_ValueError,
              py::str("GET keys answered with key records that do not load: {}").attr("format")(result.attr("errors")));
  }
  return result.attr("data");
}

// Other users' public keys, from the server at each call: they seal grants for that user and
// verify what it signed. The local `keys` table only mirrors the answer.
py::object keys_get(const zp::Args& a) {
  py::object wanted = user_id_text(a.get("user_id"));
  py::object rows = fetch_key_rows(wanted);
  py::object ring = load_key_ring(rows);
  keep_key_rows(a.self().attr("_provider"), wanted, rows);
  return ring;
}

}  // namespace

PYBIND11_MODULE(_provider, m) {
  zp::module_state<zp::ModuleState>(m);  // first: the functions defined below hold it
  m.attr("DEFAULT_SERVER_URL") = py::str(kDefaultServerUrl);
  m.attr("DEFAULT_TIMEOUT") = py::float_(kDefaultTimeout);

  m.attr("UserOperations") =
      zp::ClassBuilder(m, "UserOperations", py::tuple(), "Accounts on the server.")
          .method("create", {zp::arg("self"), zp::kwonly("signing_key"), zp::kwonly("derivation_key")}, user_create,
                  "Registers the public keys of a new user and returns the User holding a new decrypted\n"
                  "wallet of both keys.")
          .method("delete", {zp::arg("self"), zp::arg("user")}, user_delete,
                  "Deletes the user and all its data on the server for good.")
          .method("get_backup_reminder", {zp::arg("self"), zp::arg("user_id")}, user_get_backup_reminder,
                  "The reminder of the user's passphrase; no login needed.")
          .method("change_credentials",
                  {zp::arg("self"), zp::arg("password"), zp::arg("passphrase"), zp::arg("reminder", py::none()),
                   zp::arg("password_validator", zp::lookup("zelto.utils", "is_password_valid")),
                   zp::arg("reminder_validator", zp::lookup("zelto.utils", "is_reminder_valid")),
                   zp::arg("passphrase_validator", zp::lookup("zelto.utils", "is_passphrase_valid"))},
                  user_change_credentials,
                  "Applies the validators, encrypts the logged-in user's wallet anew and stores it.")
          .finish();
  m.attr("WalletOperations") =
      zp::ClassBuilder(m, "WalletOperations", py::tuple(), "Wallet backups on the server.")
          .method("update_or_create",
                  {zp::arg("self"), zp::arg("wallet"), zp::arg("reminder", py::none()),
                   zp::arg("passphrase", py::none())},
                  wallet_update_or_create, "Stores the logged-in user's encrypted wallet with its reminder.")
          .finish();
  m.attr("KeyOperations") =
      zp::ClassBuilder(m, "KeyOperations", py::tuple(), "Other users' public keys.")
          .method("get", {zp::arg("self"), zp::arg("user_id")}, keys_get, "The user's public KeyRing.")
          .finish();

  py::object provider_class =
      zp::ClassBuilder(m, "Provider", py::tuple(),
                       "The provider: accounts, wallets and keys on the server through the signed session.\n"
                       "\n"
                       "With a `root_dir` it also keeps a local store there: a copy of each user's encrypted\n"
                       "wallet, other users' public keys as last fetched, and the logged-in user's\n"
                       "database, whose tables applications reach through `database.session` (None while\n"
                       "nobody is logged in).")
          .method("__init__", {zp::arg("self")}, provider_init)
          .property("session", [](const zp::Args&) { return server_session(); },
                    "The server session; its `user` is the logged-in User or None.")
          .method("initialize",
                  {zp::arg("self"), zp::arg("api_key"), zp::kwonly("app_name", py::none()),
                   zp::kwonly("server_url", py::str(kDefaultServerUrl)), zp::kwonly("root_dir", py::str(".")),
                   zp::kwonly("timeout", py::float_(kDefaultTimeout))},
                  provider_initialize,
                  "Configures the server session and client. `timeout` bounds every HTTP call, in seconds;\n"
                  "`root_dir` is where the local store's OFS tree lives (default: the current working\n"
                  "directory; None: no local store). Whoever is logged in is logged out first.")
          .method("login",
                  {zp::arg("self"), zp::arg("user_id", py::none()), zp::kwonly("password", py::none()),
                   zp::kwonly("passphrase", py::none()), zp::kwonly("user", py::none())},
                  provider_login,
                  "Logs a user in: with `user_id` and the password (or only the passphrase, through the\n"
                  "wallet's rescue section), or with a `user` just created. Returns the User.\n"
                  "\n"
                  "All or nothing: when any step fails, nobody is logged in afterwards and the error\n"
                  "that stopped the login is raised.")
          .method("logout", {zp::arg("self"), zp::star("args"), zp::starstar("kwargs")}, provider_logout,
                  "Forgets the login; nobody is logged in afterwards.")
          .finish();
  m.attr("Provider") = provider_class;
  m.attr("provider") = provider_class();
  zp::def(m, "get", {},
          [](const zp::Args&) -> py::object {
            // A scope whose entry yields the current provider; its exit always runs and lets every
            // error pass. Scopes nest freely: nothing is held while one is open.
            py::object current = zp::lookup("zelto.providers", "provider");
            return zp::import("contextlib").attr("nullcontext")(current);
          },
          "Returns a scope whose entry yields the current provider.");
}
