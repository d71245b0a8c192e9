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
    "The password, passphrase and reminder are checked first; then the user's first signing and\n"
    "derivation keys are generated, the provider registers the user, and the new wallet is\n"
    "encrypted and stored with the reminder. When the wallet cannot be stored the new user is\n"
    "deleted again and the error raised.\n"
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

constexpr const char* kEncryptedWallet = "Can only accept decrypted key files.";
constexpr const char* kNoUser = "No currently authenticated user, user_id must be provided.";

// Module globals are read when used, as a function of a Python module reads its globals.
py::object global(py::module_ m, const char* name) { return m.attr(name); }

// providers.get(), the scope of one operation.
py::object provider_scope(py::module_ m) { return global(m, "providers").attr("get")(); }

void info(py::module_ m, const char* message, py::tuple args = py::tuple()) {
  zp::log(global(m, "log"), zp::kInfo, message, std::move(args));
}

// ---------------------------------------------------------------------------------------------
// User
// ---------------------------------------------------------------------------------------------

py::object user_init(const zp::Args& a) {
  py::handle self = a[0];
  self.attr("id") = a[1];
  self.attr("keys") = py::none();
  self.attr("wallet") = a[2];
  return py::none();
}

py::object user_set_wallet(py::module_ m, const zp::Args& a) {
  py::handle self = a[0], wallet = a[1];
  if (zp::truthy(wallet.attr("encrypted"))) zp::raise(PyExc_ValueError, kEncryptedWallet);
  // Built before anything is replaced, so a wallet that fails leaves the record as it was.
  py::object ring = global(m, "keys").attr("KeyRing")(py::arg("wallet") = wallet);
  self.attr("keys") = ring;
  self.attr("_wallet") = wallet;
  return py::none();
}

py::object user_repr(const zp::Args& a) { return py::str("<User {}>").format(a[0].attr("id")); }

py::object user_eq(const zp::Args& a) {
  py::handle self = a[0], other = a[1];
  int same_kind = PyObject_IsInstance(other.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
  if (same_kind < 0) throw py::error_already_set();
  if (same_kind == 0) return py::bool_(false);
  PyObject* equal = PyObject_RichCompare(self.attr("__dict__").ptr(), other.attr("__dict__").ptr(), Py_EQ);
  if (equal == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(equal);
}

py::object user_ne(const zp::Args& a) { return py::bool_(!zp::truthy(a[0].attr("__eq__")(a[1]))); }

// ---------------------------------------------------------------------------------------------
// Operations
// ---------------------------------------------------------------------------------------------

void check(py::module_ m, py::handle validator, py::handle value, const char* refusal) {
  if (zp::truthy(validator(value))) return;
  info(m, refusal);
  zp::raise(PyExc_ValueError, refusal);
}

py::object create(py::module_ m, const zp::Args& a) {
  py::handle password = a[0], reminder = a[1], passphrase = a[2];
  info(m, "Creating a new user.");
  check(m, a[3], password, "password does not meet complexity requirements.");
  check(m, a[5], passphrase, "passphrase does not meet complexity requirements.");
  check(m, a[4], reminder, "reminder does not meet complexity requirements.");

  py::object keys = global(m, "keys");
  py::object signing_key = keys.attr("AuthKey")();
  py::object derivation_key = keys.attr("DerivationKey")();

  py::object user;
  zp::with_scope(provider_scope(m), [&](py::handle provider) -> py::object {
    try {
      user = provider.attr("user").attr("create")(py::arg("signing_key") = signing_key,
                                                  py::arg("derivation_key") = derivation_key);
    } catch (py::error_already_set& e) {
      zp::log_exception(global(m, "log"), e, "Failed to create user.");
      throw;
    }
    // No undo for the next two steps: a failure leaves the registered user in place.
    provider.attr("login")(py::arg("user") = user);
    py::object wallet = user.attr("wallet");
    wallet.attr("encrypt")(py::arg("password") = password, py::arg("passphrase") = passphrase);
    try {
      provider.attr("wallet").attr("update_or_create")(user.attr("wallet"), py::arg("reminder") = reminder,
                                                       py::arg("passphrase") = passphrase);
    } catch (py::error_already_set& e) {
      zp::log_exception(global(m, "log"), e, "Failed to create user key file.");
      // A failing delete propagates in place of the store's error, with that error as context.
      zp::while_handling(e, [&] { return global(m, "delete")(); });
      throw;
    }
    return py::none();
  });
  // An exit that swallowed a failure of registration leaves no user to report.
  if (!user) {
    zp::raise(PyExc_UnboundLocalError, "cannot access local variable 'user' where it is not associated with a value");
  }
  info(m, "%s has been created.", py::make_tuple(user));
  return user;
}

py::object delete_user(py::module_ m, const zp::Args&) {
  py::object user;
  zp::with_scope(provider_scope(m), [&](py::handle provider) -> py::object {
    user = provider.attr("session").attr("user");
    info(m, "Deleting %s", py::make_tuple(user));
    provider.attr("user").attr("delete")(user);
    provider.attr("logout")();
    return py::none();
  });
  if (!user) {
    zp::raise(PyExc_UnboundLocalError, "cannot access local variable 'user' where it is not associated with a value");
  }
  info(m, "Deleted %s", py::make_tuple(user));
  return py::none();
}

py::object get_backup_reminder(py::module_ m, const zp::Args& a) {
  return zp::with_scope(provider_scope(m), [&](py::handle provider) -> py::object {
    py::object user_id = py::reinterpret_borrow<py::object>(a[0]);
    if (!zp::truthy(user_id)) user_id = zp::getattr_or_none(provider.attr("session").attr("user"), "id");
    if (user_id.is_none()) zp::raise(PyExc_ValueError, kNoUser);
    return provider.attr("user").attr("get_backup_reminder")(py::arg("user_id") = user_id);
  });
}

py::object change_credentials(py::module_ m, const zp::Args& a) {
  return zp::with_scope(provider_scope(m), [&](py::handle provider) -> py::object {
    return provider.attr("user").attr("change_credentials")(
        py::arg("password") = a[0], py::arg("passphrase") = a[1], py::arg("reminder") = a[2],
        py::arg("password_validator") = a[3], py::arg("reminder_validator") = a[4],
        py::arg("passphrase_validator") = a[5]);
  });
}

// The undecorated operation, named as the module's own function.
py::object operation(const char* name, std::vector<zp::Param> params, zp::Impl impl, const char* doc) {
  return zp::make_function(zp::FunctionSpec{name, name, "zelto.user", doc, std::move(params), std::move(impl)});
}

}  // namespace

PYBIND11_MODULE(user, m) {
  m.attr("logging") = zp::import("logging");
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
  // Fixed here, once: rebinding the module's validator names later changes no default.
  auto validators = [&](const char* first, const char* second, const char* third) {
    return std::vector<zp::Param>{zp::arg("password_validator", m.attr(first)),
                                  zp::arg("reminder_validator", m.attr(second)),
                                  zp::arg("passphrase_validator", m.attr(third))};
  };
  auto with = [](std::vector<zp::Param> head, std::vector<zp::Param> tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };

  m.attr("create") = logged(log)(operation(
      "create",
      with({zp::arg("password"), zp::arg("reminder"), zp::arg("passphrase")},
           validators("is_password_valid", "is_reminder_valid", "is_passphrase_valid")),
      [m](const zp::Args& a) { return create(m, a); }, kCreateDoc));
  m.attr("delete") = logged(log)(login_required()(
      operation("delete", {}, [m](const zp::Args& a) { return delete_user(m, a); }, kDeleteDoc)));
  m.attr("get_backup_reminder") = logged(log)(operation("get_backup_reminder", {zp::arg("user_id", py::none())},
                                                        [m](const zp::Args& a) { return get_backup_reminder(m, a); },
                                                        kReminderDoc));
  m.attr("change_credentials") = logged(log)(login_required()(operation(
      "change_credentials",
      with({zp::arg("password"), zp::arg("passphrase"), zp::arg("reminder", py::none())},
           validators("is_password_valid", "is_reminder_valid", "is_passphrase_valid")),
      [m](const zp::Args& a) { return change_credentials(m, a); }, kChangeDoc)));

  m.attr("User") = zp::ClassBuilder(m, "User", py::tuple(), kUserDoc)
                       .method("__init__", {zp::arg("self"), zp::arg("id"), zp::arg("wallet")}, user_init)
                       .method("__repr__", {zp::arg("self")}, user_repr)
                       .method("__eq__", {zp::arg("self"), zp::arg("other")}, user_eq)
                       .method("__ne__", {zp::arg("self"), zp::arg("other")}, user_ne)
                       .property(
                           "wallet", [](const zp::Args& a) -> py::object { return a[0].attr("_wallet"); },
                           "value", [m](const zp::Args& a) { return user_set_wallet(m, a); }, kWalletDoc)
                       .finish();
}
