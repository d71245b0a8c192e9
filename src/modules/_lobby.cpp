// zelto._lobby: where an application begins and ends its use of the library — initialize, login
// and logout, each checking its arguments and forwarding to the current provider inside one
// provider scope.
#include "py/support.hpp"

namespace zp = zelto::py;
namespace py = pybind11;

namespace {

constexpr const char* kInitializeDoc =
    "Initializes the library; call it once, before anything else.\n"
    "\n"
    ":param api_key: The API key that the server's operator issued to the application.\n"
    ":type api_key: UUID\n"
    ":param fips: Whether to switch OpenSSL into FIPS 140-2 mode (default: True).\n"
    ":param app_name: The name by which the server tells applications apart (default: none).\n"
    ":param server_url: The server to use; it must have issued the API key (default: the\n"
    "    provider's default server).\n"
    ":param root_dir: With local storage, the root directory of the OFS (default: the current\n"
    "    working directory).\n"
    ":raises RuntimeError: FIPS mode was asked for and cannot be enabled.";

constexpr const char* kLoginDoc =
    "Logs a user in and returns the logged-in User.\n"
    "\n"
    ":param user_id: The user's identifier, as UUID text or a UUID.\n"
    ":param password: The user's password, which decrypts the user's wallet.\n"
    ":param passphrase: The user's passphrase: used when no password is given or when the wallet\n"
    "    is not held locally but on the server, from where it is fetched and its password\n"
    "    recovered.\n"
    ":raises ValueError: Neither password nor passphrase is given, or user_id is no UUID.";

constexpr const char* kLogoutDoc =
    "Logs the current user out: the user data held in memory is cleared and the user is no longer\n"
    "authenticated with the server.";

constexpr const char* kFipsFailed = "Unable to enable FIPS.  Check OpenSSL install and library linkage.";
constexpr const char* kMissingSecret = "One of \"password\" or \"passphrase\" must be provided.";
constexpr const char* kBadUserId = "user_id must be a UUID string.";

// Runs `call(provider)` in one scope of providers_get(); None when the scope's exit swallows a
// failure.
template <class F>
py::object in_provider_scope(zp::ModuleState& st, F&& call) {
  // providers_get is resolved on every call and not stored, so each lobby function works with the
  // provider that is current when it runs.
  py::object scope = zp::call(st.lookup("providers_get"));
  return zp::with_scope(scope, [&](py::handle provider) -> py::object { return call(provider); });
}

py::object initialize(const zp::Args& a) {
  zp::ModuleState& st = a.state<zp::ModuleState>();
  py::handle api_key = a.get("api_key");
  zp::log(st.lookup("log"), zp::kInfo, "Initializing the Zelto library.");
  // FIPS mode is settled before the provider scope opens, so a failed switch ends the call with no
  // provider touched. A falsy fips leaves OpenSSL as it is.
  if (zp::truthy(a.get("fips"))) {
    try {
      st.method(st.lookup("crypto"), "enable_fips");
    } catch (py::error_already_set& e) {
      // Only AssertionError, which enable_fips raises when either OpenSSL cannot switch, becomes
      // the documented RuntimeError. An error of another kind passes through unchanged, so it is
      // not mistaken for a missing FIPS mode.
      if (!e.matches(PyExc_AssertionError)) throw;
      zp::log(st.lookup("log"), zp::kError, kFipsFailed);
      zp::raise_in_context(e, PyExc_RuntimeError, kFipsFailed);
    }
  }
  in_provider_scope(st, [&](py::handle provider) -> py::object {
    // The API key is the one positional argument. The remaining options, such as server_url or
    // root_dir, arrive in kwargs and go on under their own names, so a new provider option needs
    // no change here. fips is a parameter of this function and is not forwarded.
    py::object args = zp::steal(PyTuple_Pack(1, api_key.ptr()));
    zp::steal(PyObject_Call(st.get(provider, "initialize").ptr(), args.ptr(), a.get("kwargs").ptr()));
    return py::none();
  });
  return py::none();
}

py::object login(const zp::Args& a) {
  zp::ModuleState& st = a.state<zp::ModuleState>();
  py::handle user_id = a.get("user_id"), password = a.get("password"), passphrase = a.get("passphrase");
  // Only None counts as missing: password="" passes this test and is left for the provider to
  // judge. The test comes before the UUID conversion, so a call that lacks both secrets and has a
  // bad id reports the secrets.
  if (password.is_none() && passphrase.is_none()) {
    zp::log(st.lookup("log"), zp::kWarning, kMissingSecret);
    zp::raise(PyExc_ValueError, kMissingSecret);
  }
  py::object uuid;
  try {
    // The conversion happens outside the provider scope, so a malformed id is refused before a
    // provider is asked for.
    uuid = zp::call(st.lookup("UUID"), user_id);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    zp::log_exception(st.lookup("log"), e, kBadUserId);
    zp::raise_in_context(e, PyExc_ValueError, kBadUserId);
  }
  return in_provider_scope(st, [&](py::handle provider) -> py::object {
    // Both secrets are handed on by keyword even when one is None, so the provider decides between
    // them. Its result is the return value of login.
    return st.get(provider, "login")(uuid, py::arg("password") = password, py::arg("passphrase") = passphrase);
  });
}

py::object logout(const zp::Args& a) {
  zp::ModuleState& st = a.state<zp::ModuleState>();
  in_provider_scope(st, [&](py::handle provider) -> py::object {
    // Whatever positional and keyword arguments logout received go on unchanged, and the
    // provider's result is dropped.
    zp::steal(PyObject_Call(st.get(provider, "logout").ptr(), a.get("args").ptr(), a.get("kwargs").ptr()));
    return py::none();
  });
  return py::none();
}

}  // namespace

PYBIND11_MODULE(_lobby, m) {
  // The state comes first because the functions defined below fetch it through a.state when they
  // run.
  zp::module_state<zp::ModuleState>(m);

  m.attr("logging") = zp::import("logging");
  m.attr("crypto") = zp::import("zelto.crypto");
  m.attr("providers_get") = zp::lookup("zelto.providers", "get");
  m.attr("UUID") = zp::lookup("zelto.utils", "UUID");
  m.attr("log") = zp::get_logger("zelto");
  // As libraries do: without a handler of its own, an application that configures no logging
  // would see every WARNING and ERROR record of the package on stderr (the last-resort handler).
  m.attr("log").attr("addHandler")(m.attr("logging").attr("NullHandler")());

  zp::def(m, "initialize", {zp::arg("api_key"), zp::arg("fips", py::bool_(true)), zp::starstar("kwargs")},
          initialize, kInitializeDoc);
  zp::def(m, "login", {zp::arg("user_id"), zp::arg("password", py::none()), zp::arg("passphrase", py::none())},
          login, kLoginDoc);
  zp::def(m, "logout", {zp::star("args"), zp::starstar("kwargs")}, logout, kLogoutDoc);
}
