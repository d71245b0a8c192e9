// zelto.user: the User record (an id and the private key ring of a decrypted wallet) and the
// operations on users — create, delete, get_backup_reminder, change_credentials — each a thin
// front over the current provider, reached through one provider scope per call.
#include "py/support.hpp"

namespace zp = zelto::py;
namespace py = pybind11;

namespace {

constexpr const char* kUserDoc =
    "One user of the system: the identifier and the private keys of the user's decrypted wallet.\n"
    "\n"
    ":param id: The user's identifier (a UUID).\n"
    ":param wallet: The user's decrypted Wallet; its key ring becomes `keys`.";

constexpr const char* kWalletDoc =
    "The user's Wallet. Assigning a decrypted wallet rebuilds `keys` from it; an encrypted one is\n"
    "refused with ValueError.";

constexpr const char* kCreateDoc =
    "Creates a new user and logs it in.\n"
    "\n"
    "The password, passphrase and reminder are checked first (by the validators, and text that\n"
    "cannot be encoded as UTF-8 is refused with ValueError); then the user's first signing and\n"
    "derivation keys are generated, the provider registers the user, and the new wallet is\n"
    "encrypted and stored with the reminder. When the wallet cannot be encrypted or stored the\n"
    "new user is deleted again, nobody is left logged in and the error is raised.\n"
    "\n"
    ":param password: The password under which the wallet's keys are encrypted.\n"
    ":type password: str\n"
    ":param reminder: Helps the user recall the passphrase; it is publicly readable in plain text.\n"
    ":type reminder: str\n"
    ":param passphrase: Lets the user reset the password and fetch the wallet from the server.\n"
    ":type passphrase: str\n"
    ":param password_validator: Judges the password; a false result refuses it.\n"
    ":param reminder_validator: Judges the reminder; a false result refuses it.\n"
    ":param passphrase_validator: Judges the passphrase; a false result refuses it.\n"
    ":return: The new, logged-in user.\n"
    ":rtype: User";

constexpr const char* kDeleteDoc =
    "Deletes the logged-in user and all of the user's data for good, then logs out.\n"
    "\n"
    "This cannot be undone.";

constexpr const char* kReminderDoc =
    "Returns the public reminder of a user's passphrase.\n"
    "\n"
    ":param user_id: The user whose reminder is wanted; by default the logged-in user.\n"
    ":type user_id: UUID\n"
    ":return: The reminder text.";

constexpr const char* kChangeDoc =
    "Gives the logged-in user a new password and passphrase.\n"
    "\n"
    "The wallet is encrypted anew under the new credentials and stored on the server, and with\n"
    "local storage also in the OFS.\n"
    "\n"
    ":param password: The new password.\n"
    ":param passphrase: The new passphrase.\n"
    ":param reminder: An optional new reminder of the passphrase; it is publicly readable.\n"
    ":param password_validator: Judges the password; a false result refuses it.\n"
    ":param reminder_validator: Judges the reminder; a false result refuses it.\n"
    ":param passphrase_validator: Judges the passphrase; a false result refuses it.";

// Raised by the wallet setter, and so by the constructor too, since user_init assigns through the
// same property.
constexpr const char* kEncryptedWallet = "Can only accept decrypted key files.";
constexpr const char* kNoUser = "No currently authenticated user, user_id must be provided.";

// providers.get(), the scope of one operation.
py::object provider_scope(zp::ModuleState& st) { return st.method(st.lookup("providers"), "get"); }

// The message keeps its %-style placeholders and the values travel beside it as a tuple. A message
// without placeholders goes out with the empty default tuple.
void info(zp::ModuleState& st, const char* message, py::tuple args = py::tuple()) {
  zp::log(st.lookup("log"), zp::kInfo, message, std::move(args));
}

// ---------------------------------------------------------------------------------------------
// User
// ---------------------------------------------------------------------------------------------

py::object user_init(const zp::Args& a) {
  zp::ModuleState& st = a.state<zp::ModuleState>();
  py::handle self = a.get("self");
  st.set(self, "id", a.get("id"));
  // The attribute exists before the wallet setter runs. If the setter refuses the wallet, its
  // exception leaves the constructor with keys still None and no _wallet stored.
  st.set(self, "keys", py::none());
  st.set(self, "wallet", a.get("wallet"));  // through the property: checks and builds keys
  return py::none();
}

py::object user_set_wallet(const zp::Args& a) {
  zp::ModuleState& st = a.state<zp::ModuleState>();
  py::handle self = a.get("self"), wallet = a.get("value");
  // The check comes before anything is built or stored, so an encrypted wallet leaves both keys
  // and _wallet at their earlier values.
  if (zp::truthy(st.get(wallet, "encrypted"))) zp::raise(PyExc_ValueError, kEncryptedWallet);
  // Built before anything is replaced, so a wallet that fails leaves the record as it was.
  py::object ring = st.get(st.lookup("keys"), "KeyRing")(py::arg("wallet") = wallet);
  // The ring and the wallet it was built from are replaced together. Only an assignment runs this
  // code: a change made inside the wallet object itself does not rebuild keys.
  st.set(self, "keys", ring);
  st.set(self, "_wallet", wallet);
  return py::none();
}

// Returns the object stored under _wallet, not a copy, so whatever a caller does to it is done to
// the user's own wallet.
py::object user_get_wallet(const zp::Args& a) {
  return a.state<zp::ModuleState>().get(a.get("self"), "_wallet");
}

// Only the id is shown, as in "<User 5>" for an id that prints as 5. The class defines no __str__,
// so a %s log line naming a User comes through here as well, and neither wallet nor keys appear in
// it.
py::object user_repr(const zp::Args& a) {
  zp::ModuleState& st = a.state<zp::ModuleState>();
  return st.method(st.n("<User {}>"), "format", st.get(a.get("self"), "id"));
}

// Equality covers the whole instance dictionary, that is id, keys and _wallet, and not the id
// alone: two records of the same user with unequal wallets are unequal.
py::object user_eq(const zp::Args& a) {
  zp::ModuleState& st = a.state<zp::ModuleState>();
  py::handle self = a.get("self"), other = a.get("other");
  int same_kind = zp::is_same_kind(self, other);
  // A negative answer means the test itself failed with a Python error already set. It is passed
  // on, not taken for "different".
  if (same_kind < 0) throw py::error_already_set();
  // A plain False, not NotImplemented, so Python does not go on to ask the other operand.
  if (same_kind == 0) return py::bool_(false);
  return zp::compare_eq(st.get(self, "__dict__"), st.get(other, "__dict__"));
}

// ---------------------------------------------------------------------------------------------
// Operations
// ---------------------------------------------------------------------------------------------

// The logout that a failed delete skipped. Its own failure is recorded, never raised: the delete's
// error is the one that reaches the caller.
void log_out_after_failed_delete(zp::ModuleState& st, py::handle provider) {
  try {
    st.method(provider, "logout");
  } catch (py::error_already_set& e) {
    zp::log_exception(st.lookup("log"), e, "Failed to log the new user out.");
  }
}

// Works in three stages: refuse bad input, make the keys, then register, log in and store the
// wallet inside one provider scope. What has to be undone after an error depends on the step
// reached, so the steps inside the scope each have their own handling.
py::object create(const zp::Args& a) {
  zp::ModuleState& st = a.state<zp::ModuleState>();
  py::handle password = a.get("password"), reminder = a.get("reminder"), passphrase = a.get("passphrase");
  info(st, "Creating a new user.");
  py::object log = st.lookup("log");
  // The order is password, passphrase, reminder, and the first refusal ends the call, so a caller
  // with several bad values learns of one at a time.
  zp::require_valid(a.get("password_validator"), password, zp::Credential::Password, log);
  zp::require_valid(a.get("passphrase_validator"), passphrase, zp::Credential::Passphrase, log);
  zp::require_valid(a.get("reminder_validator"), reminder, zp::Credential::Reminder, log);
  // Once the account exists, the wallet could not be encrypted under such text nor the reminder
  // stored: refused before anything is sent, as the validators' refusals are.
  zp::require_encodable(password, "password", log);
  // Validators may let such text through. "abcdefg" followed by the lone surrogate U+D800 has 8
  // characters, 7 of them letters, and so passes the default password check, yet UTF-8 has no
  // encoding for it.
  zp::require_encodable(passphrase, "passphrase", log);
  zp::require_encodable(reminder, "reminder", log);

  py::object keys = st.lookup("keys");
  // Both keys are made before the provider scope opens, so a failure here leaves no account and no
  // scope to clean up.
  py::object signing_key = st.method(keys, "AuthKey");
  py::object derivation_key = st.method(keys, "DerivationKey");

  // Filled by reference from inside the scope, as the lambda itself returns just None. If it is
  // still null afterwards, registration never completed.
  py::object user;
  zp::with_scope(provider_scope(st), [&](py::handle provider) -> py::object {
    try {
      user = st.get(st.get(provider, "user"), "create")(py::arg("signing_key") = signing_key,
                                                         py::arg("derivation_key") = derivation_key);
    } catch (py::error_already_set& e) {
      // Logged and rethrown with no clean-up: there is no user object yet that could be deleted or
      // logged out.
      zp::log_exception(st.lookup("log"), e, "Failed to create user.");
      throw;
    }
    // A failed login leaves nobody logged in (the provider's login is all or nothing). The account
    // stays registered: removing it needs the very login that failed.
    st.get(provider, "login")(py::arg("user") = user);
    // From here the new user is logged in: an account without its stored wallet is deleted again
    // and nobody stays logged in as it.
    try {
      // Encryption has to come before the upload below. In the other order the provider would be
      // handed a wallet not yet encrypted under these credentials.
      st.get(st.get(user, "wallet"), "encrypt")(py::arg("password") = password,
                                                py::arg("passphrase") = passphrase);
      st.get(st.get(provider, "wallet"), "update_or_create")(st.get(user, "wallet"), py::arg("reminder") = reminder,
                                                             py::arg("passphrase") = passphrase);
    } catch (py::error_already_set& e) {
      // Recorded before the clean-up starts, because a failing delete takes this error's place on
      // its way to the caller.
      zp::log_exception(st.lookup("log"), e, "Failed to create user key file.");
      // A failing delete propagates in place of the first error, with that error as context, once
      // the new user is logged out all the same.
      zp::while_handling(e, [&] {
        try {
          // This is the module's decorated delete, not delete_user itself, so it passes the login
          // check and opens a second provider scope within this one. It takes no argument and
          // removes whichever user the session holds, which is why it may run only after the login
          // above.
          return zp::call(st.lookup("delete"));
        } catch (py::error_already_set& failed_delete) {
          // delete_user logs out only once its deletion has succeeded, so a failure there can
          // leave the session open. If the logout was the step that failed, it is tried a second
          // time here.
          zp::while_handling(failed_delete, [&] { log_out_after_failed_delete(st, provider); });
          throw;
        }
      });
      // Reached only when the clean-up raised nothing. The caller then gets the original wallet
      // error, with the account already deleted.
      throw;
    }
    return py::none();
  });
  // An exit that swallowed a failed registration leaves no user to report.
  if (!user) zp::raise_unbound_local("user");
  info(st, "%s has been created.", py::make_tuple(user));
  return user;
}

// Takes the user from the session and not from an argument. The login_required wrapper added at
// module set-up stands in front of it.
py::object delete_user(const zp::Args& a) {
  zp::ModuleState& st = a.state<zp::ModuleState>();
  // Kept outside the scope because the last log line names the user after the session has been
  // logged out.
  py::object user;
  zp::with_scope(provider_scope(st), [&](py::handle provider) -> py::object {
    user = st.get(st.get(provider, "session"), "user");
    info(st, "Deleting %s", py::make_tuple(user));
    // Deletion comes first, while the user is still logged in. An error here skips the logout
    // below.
    st.method(st.get(provider, "user"), "delete", user);
    st.method(provider, "logout");
    return py::none();
  });
  // Null only if the scope's exit swallowed an error raised before the session's user was read.
  if (!user) zp::raise_unbound_local("user");
  info(st, "Deleted %s", py::make_tuple(user));
  return py::none();
}

py::object get_backup_reminder(const zp::Args& a) {
  zp::ModuleState& st = a.state<zp::ModuleState>();
  return zp::with_scope(provider_scope(st), [&](py::handle provider) -> py::object {
    py::object user_id = py::reinterpret_borrow<py::object>(a.get("user_id"));
    // A falsy id counts as not given, so an empty string falls back to the logged-in user just as
    // the default None does.
    if (!zp::truthy(user_id)) {
      py::object current = st.get(st.get(provider, "session"), "user");
      // If the session's user is None it has no id attribute: the look-up yields a null object,
      // which becomes None and ends in the ValueError below.
      user_id = zp::getattr_opt(current, st.n("id"));
      if (!user_id) user_id = py::none();
    }
    if (user_id.is_none()) zp::raise(PyExc_ValueError, kNoUser);
    return st.get(st.get(provider, "user"), "get_backup_reminder")(py::arg("user_id") = user_id);
  });
}

// Unlike create, this calls no validator itself. The validators go to the provider together with
// the new values, and a reminder left out is passed on as None.
py::object change_credentials(const zp::Args& a) {
  zp::ModuleState& st = a.state<zp::ModuleState>();
  return zp::with_scope(provider_scope(st), [&](py::handle provider) -> py::object {
    return st.get(st.get(provider, "user"), "change_credentials")(
        py::arg("password") = a.get("password"), py::arg("passphrase") = a.get("passphrase"),
        py::arg("reminder") = a.get("reminder"), py::arg("password_validator") = a.get("password_validator"),
        py::arg("reminder_validator") = a.get("reminder_validator"),
        py::arg("passphrase_validator") = a.get("passphrase_validator"));
  });
}

// The undecorated operation, named as the module's own function.
py::object operation(py::module_ m, const char* name, std::vector<zp::Param> params, zp::Impl impl, const char* doc) {
  // The state object is bound to the function, and through it the implementation reaches the
  // module's state in a.state().
  return zp::make_function(zp::FunctionSpec{name, name, "zelto.user", doc, std::move(params), std::move(impl),
                                            zp::detail::state_object_of(m)});
}

}  // namespace

PYBIND11_MODULE(user, m) {
  // Called for its effect on the module, the result being dropped. It comes first because
  // operation() asks the module for its state object.
  zp::module_state<zp::ModuleState>(m);

  m.attr("logging") = zp::import("logging");
  // The operations look up "keys", "providers" and "log" by these names when they run, so a
  // renamed attribute fails at the call and not at import.
  m.attr("keys") = zp::import("zelto.crypto.keys");
  m.attr("providers") = zp::import("zelto.providers");
  py::module_ utils = zp::import("zelto.utils");
  m.attr("is_password_valid") = utils.attr("is_password_valid");
  m.attr("is_passphrase_valid") = utils.attr("is_passphrase_valid");
  m.attr("is_reminder_valid") = utils.attr("is_reminder_valid");
  py::module_ decorators = zp::import("zelto.decorators");
  m.attr("logged") = decorators.attr("logged");
  m.attr("login_required") = decorators.attr("login_required");
  m.attr("log") = zp::get_logger("zelto.user");

  py::object logged = m.attr("logged"), login_required = m.attr("login_required"), log = m.attr("log");
  // The default validators are fixed here, once: rebinding the module's names later changes none.
  auto with_validators = [&](std::vector<zp::Param> head) {
    // These three carry defaults, so they are appended after the required parameters in head.
    head.push_back(zp::arg("password_validator", m.attr("is_password_valid")));
    head.push_back(zp::arg("reminder_validator", m.attr("is_reminder_valid")));
    head.push_back(zp::arg("passphrase_validator", m.attr("is_passphrase_valid")));
    return head;
  };
  // logged is a decorator factory: it is called with the logger first, and what it returns is then
  // applied to the function. login_required below works the same way, with no argument.
  auto traced = [&](py::object f) { return zp::call(zp::call(logged, log), f); };
  auto guarded = [&](py::object f) { return zp::call(zp::call(login_required), f); };

  m.attr("create") = traced(operation(
      m, "create", with_validators({zp::arg("password"), zp::arg("reminder"), zp::arg("passphrase")}), create,
      kCreateDoc));
  // The login check sits inside and the tracing outside, so a call refused for want of a login has
  // already entered the logged wrapper. create relies on this name for its clean-up.
  m.attr("delete") = traced(guarded(operation(m, "delete", {}, delete_user, kDeleteDoc)));
  m.attr("get_backup_reminder") = traced(
      operation(m, "get_backup_reminder", {zp::arg("user_id", py::none())}, get_backup_reminder, kReminderDoc));
  // Positional callers beware: here the passphrase is second and the reminder third, while create
  // takes the reminder second and the passphrase third.
  m.attr("change_credentials") = traced(guarded(operation(
      m, "change_credentials",
      with_validators({zp::arg("password"), zp::arg("passphrase"), zp::arg("reminder", py::none())}),
      change_credentials, kChangeDoc)));

  // The wallet has to stay a property. As a plain attribute, the assignment in user_init would
  // skip the check for encrypted wallets and leave keys at None.
  m.attr("User") = zp::ClassBuilder(m, "User", py::tuple(), kUserDoc)
                       .method("__init__", {zp::arg("self"), zp::arg("id"), zp::arg("wallet")}, user_init)
                       .method("__repr__", {zp::arg("self")}, user_repr)
                       .method("__eq__", {zp::arg("self"), zp::arg("other")}, user_eq)
                       .method("__ne__", {zp::arg("self"), zp::arg("other")}, zp::ne_from_eq)
                       .property("wallet", user_get_wallet, "value", user_set_wallet, kWalletDoc)
                       .finish();
}
