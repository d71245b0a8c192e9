// zelto.providers.server.session: the process's one HTTP session with the server. It logs a
// user in by signing the server's time with one of the user's signing keys, and signs every later
// request with the key that won, logging in again by itself once the token has expired.
#include <algorithm>
#include <vector>

#include "py/support.hpp"

namespace zp = zelto::py;
namespace py = pybind11;

namespace {

constexpr const char* kNeedUser = "Need to pass a user if authenticating for the first time.";
constexpr const char* kUnableToAuthenticate = "Unable to authenticate {}";
constexpr const char* kBadUrl = "server_url is not a valid url.";
constexpr const char* kMask = "********";

// Member names whose values never reach a log line, compared without regard to case. The login's
// query carries the signature as `verification`; bodies carry wallets and reminders.
constexpr const char* kSecretNames[] = {"password", "passphrase", "wallet", "token",
                                        "verification", "key", "reminder", "signature"};

bool is_secret_name(py::handle name) {
  if (!PyUnicode_Check(name.ptr())) return false;
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
  if (text == nullptr) {
    PyErr_Clear();
    return false;
  }
  for (const char* secret : kSecretNames) {
    std::size_t length = std::char_traits<char>::length(secret);
    if (static_cast<std::size_t>(size) != length) continue;
    bool same = true;
    for (std::size_t i = 0; i < length && same; ++i) {
      char c = text[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == secret[i];
    }
    if (same) return true;
  }
  return false;
}

// Nesting beyond this depth is refused while masking, whatever the interpreter's recursion limit:
// the walk and the text form of its result recurse on the C stack.
constexpr int kMaxNesting = 1000;

// A copy of `value` for the log: mappings and sequences are walked to any depth the interpreter
// allows, and the values of secret members are replaced by the mask. Anything else is shown as it
// is. A body that holds itself fails as the JSON encoder fails on it, nesting too deep with
// RecursionError.
class Masker {
 public:
  py::object operator()(py::handle value) {
    PyObject* p = value.ptr();
    bool is_dict = PyDict_Check(p), is_list = PyList_Check(p), is_tuple = PyTuple_Check(p);
    if (!is_dict && !is_list && !is_tuple) return py::reinterpret_borrow<py::object>(value);
    if (std::find(path_.begin(), path_.end(), p) != path_.end()) zp::raise(PyExc_ValueError, "Circular reference detected");
    if (path_.size() >= kMaxNesting) zp::raise(PyExc_RecursionError, "maximum recursion depth exceeded while masking a body for the log");
    if (Py_EnterRecursiveCall(" while masking a body for the log") != 0) throw py::error_already_set();
    path_.push_back(p);
    struct Leave {
      std::vector<PyObject*>& path;
      ~Leave() {
        path.pop_back();
        Py_LeaveRecursiveCall();
      }
    } leave{path_};
    if (is_dict) {
      py::dict copy;
      for (auto item : py::reinterpret_borrow<py::dict>(value)) {
        copy[item.first] = is_secret_name(item.first) ? py::object(py::str(kMask)) : (*this)(item.second);
      }
      return copy;
    }
    py::list copy;
    for (py::handle item : value) copy.append((*this)(item));
    if (is_tuple) return py::tuple(copy);
    return copy;
  }

 private:
  std::vector<PyObject*> path_;  // the containers being walked, outermost first
};

py::object masked(py::handle value) { return Masker()(value); }

// A request body that is not a mapping (raw bytes or text) may be anything, a wallet included:
// only its size is shown.
py::object masked_body(py::handle data) {
  if (data.is_none() || PyDict_Check(data.ptr()) || PyList_Check(data.ptr()) || PyTuple_Check(data.ptr())) {
    return masked(data);
  }
  Py_ssize_t size = PyObject_Size(data.ptr());
  if (size < 0) {
    PyErr_Clear();
    return py::str(kMask);
  }
  return py::str("<{} bytes masked>").attr("format")(size);
}

struct State : zp::ModuleState {
  py::handle module;
  // Module attributes, read at call time.
  py::handle n_arrow = name("arrow"), n_base64 = name("base64"), n_uuid4 = name("uuid4"), n_Session = name("Session"),
             n_urlparse = name("urlparse"), n_KeyType = name("KeyType"), n_crypto = name("crypto");
  // Attributes and methods.
  py::handle n_AUTH = name("AUTH"), n_ecdsa = name("ecdsa"), n_ECDSA = name("ECDSA"), n_utcnow = name("utcnow"),
             n_json = name("json"), n_encode = name("encode"), n_sign = name("sign"), n_b64encode = name("b64encode"),
             n_private = name("private"), n_keys = name("keys"), n_values = name("values"), n_active = name("active"),
             n_index = name("index"), n_id = name("id"), n_user = name("user"), n_api_key = name("api_key"),
             n_token = name("token"), n_key = name("key"), n_time_offset = name("time_offset"),
             n_client = name("client"), n_expires_at = name("expires_at"), n_app_name = name("app_name"),
             n_upper = name("upper"), n_request = name("request"), n_get_auth = name("_get_auth"),
             n_authenticated = name("authenticated"), n_authenticate = name("authenticate"),
             n_status_code = name("status_code"), n_isoformat = name("isoformat"), n_init = name("__init__"),
             n_args = name("args");
  py::handle kw_auth = kwnames({"auth"}), kw_params_auth = kwnames({"params", "auth"});
  // Texts.
  py::handle s_time = name("time"), s_login = name("login"), s_token = name("token"),
             s_expiration = name("expiration"), s_utf8 = name("utf-8"), s_userId = name("userId"),
             s_authKeyIndex = name("authKeyIndex"), s_challenge = name("challenge"),
             s_verification = name("verification"), h_api_key = name("X-Zelto-Api-Key"),
             h_request_id = name("X-Request-Id"), h_app_name = name("X-Zelto-App-Name"), s_mask = name(kMask),
             s_auth = name("auth"), s_params = name("params"), s_json = name("json"), s_data = name("data"),
             s_headers = name("headers"), s_space = name(" "), s_allow_redirects = name("allow_redirects");
  py::handle comma, false_value, true_value, status_ok;

  State() {
    comma = hold(py::bytes(","));
    false_value = hold(py::bool_(false));
    true_value = hold(py::bool_(true));
    status_ok = hold(py::int_(200));
  }
};

py::object module_attr(const State& st, py::handle name) { return zp::getattr(st.module, name); }
py::object item(py::handle mapping, py::handle key) { return zp::steal(PyObject_GetItem(mapping.ptr(), key.ptr())); }

py::object kwarg_or_none(const py::dict& kwargs, py::handle name) {
  PyObject* value = PyDict_GetItemWithError(kwargs.ptr(), name.ptr());  // borrowed
  if (value == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::none();
  }
  return py::reinterpret_borrow<py::object>(value);
}

// str(a) + " " + str(b) ... as one C call, the way the text's format method renders fields.
py::object joined(const State& st, std::initializer_list<py::handle> parts) {
  py::list texts(parts.size());
  std::size_t i = 0;
  for (py::handle part : parts) {
    PyObject* text = PyObject_Str(part.ptr());
    if (text == nullptr) throw py::error_already_set();
    PyList_SET_ITEM(texts.ptr(), i++, text);
  }
  return zp::steal(PyUnicode_Join(st.s_space.ptr(), texts.ptr()));
}

// key.private.sign(data, crypto.ecdsa.ECDSA), Base64-encoded.
py::object signed_b64(const State& st, py::handle key, py::handle data) {
  py::object algorithm = zp::getattr(zp::getattr(module_attr(st, st.n_crypto), st.n_ecdsa), st.n_ECDSA);
  py::object signature = zp::call_method(zp::getattr(key, st.n_private), st.n_sign, data, algorithm);
  return zp::call_method(module_attr(st, st.n_base64), st.n_b64encode, signature);
}

py::object session_init(const zp::Args& a) {
  const State& st = a.state<State>();
  py::handle self = a.self();
  zp::call_method(module_attr(st, st.n_Session), st.n_init, self);
  for (py::handle name : {st.n_user, st.n_api_key, st.n_token, st.n_key, st.n_time_offset, st.n_client}) {
    zp::setattr(self, name, py::none());
  }
  return py::none();
}

py::object authenticate(const zp::Args& a) {
  const State& st = a.state<State>();
  py::handle self = a.self(), client = a[1], given = a[2];
  py::object log = module_attr(st, st.n_log);
  if (given.is_none() && zp::getattr(self, st.n_user).is_none()) {
    zp::log(log, zp::kWarning, kNeedUser);
    zp::raise(PyExc_ValueError, kNeedUser);
  }
  zp::setattr(self, st.n_client, client);
  py::object user = zp::truthy(given) ? py::reinterpret_borrow<py::object>(given) : zp::getattr(self, st.n_user);

  py::object arrow = module_attr(st, st.n_arrow);
  py::object kind = zp::getattr(module_attr(st, st.n_KeyType), st.n_AUTH);
  py::object signing_keys = item(zp::getattr(user, st.n_keys), kind);
  py::object values = zp::call_method(signing_keys, st.n_values);
  for (py::handle key : values) {
    if (!zp::truthy(zp::getattr(key, st.n_active))) continue;
    py::object get = zp::getattr(client, st.n_get);
    py::object time_reply = zp::call_method(zp::call_kw(get, st.kw_auth, st.s_time, st.false_value), st.n_json);
    py::object challenge = item(time_reply, st.s_time);
    py::object offset = zp::steal(PyNumber_Subtract(zp::call_method(arrow, st.n_utcnow).ptr(),
                                                    zp::call_method(arrow, st.n_get, challenge).ptr()));
    py::object verification = signed_b64(st, key, zp::call_method(challenge, st.n_encode, st.s_utf8));
    py::dict params;
    params[st.s_userId] = zp::getattr(user, st.n_id);
    params[st.s_authKeyIndex] = zp::getattr(key, st.n_index);
    params[st.s_challenge] = challenge;
    params[st.s_verification] = verification;
    py::object response = zp::call_method(
        zp::call_kw(get, st.kw_params_auth, st.s_login, params, st.false_value), st.n_json);
    int has_token = PySequence_Contains(response.ptr(), st.s_token.ptr());
    if (has_token < 0) throw py::error_already_set();
    if (has_token == 0) continue;
    zp::setattr(self, st.n_token, item(response, st.s_token));
    zp::setattr(self, st.n_expires_at, zp::call_method(arrow, st.n_get, item(response, st.s_expiration)));
    zp::setattr(self, st.n_user, user);
    zp::setattr(self, st.n_time_offset, offset);
    zp::setattr(self, st.n_key, key);
    return py::none();
  }
  py::str message = py::str(kUnableToAuthenticate).attr("format")(user);
  zp::log(log, zp::kWarning, message.cast<std::string>().c_str());
  zp::raise(PyExc_RuntimeError, message.cast<std::string>());
}

py::object authenticated(const zp::Args& a) {
  const State& st = a.state<State>();
  py::handle self = a.self();
  py::object user = zp::getattr(self, st.n_user);
  if (!zp::truthy(user)) return user;
  py::object token = zp::getattr(self, st.n_token);
  if (!zp::truthy(token)) return token;
  py::object now = zp::call_method(module_attr(st, st.n_arrow), st.n_utcnow);
  int later = PyObject_RichCompareBool(zp::getattr(self, st.n_expires_at).ptr(), now.ptr(), Py_GT);
  if (later < 0) throw py::error_already_set();
  return py::bool_(later == 1);
}

py::object initialize(const zp::Args& a) {
  const State& st = a.state<State>();
  py::handle self = a.self();
  zp::setattr(self, st.n_api_key, a[1]);
  zp::setattr(self, st.n_app_name, a[3]);
  try {
    zp::call(module_attr(st, st.n_urlparse), a[2]);
  } catch (py::error_already_set& e) {
    zp::log(module_attr(st, st.n_log), zp::kWarning, kBadUrl);
    zp::raise_in_context(e, PyExc_ValueError, kBadUrl);
  }
  return py::none();
}

py::object logout(const zp::Args& a) {
  const State& st = a.state<State>();
  for (py::handle name : {st.n_user, st.n_token, st.n_key, st.n_time_offset}) zp::setattr(a.self(), name, py::none());
  return py::none();
}

py::object request(const zp::Args& a) {
  const State& st = a.state<State>();
  py::handle self = a.self(), method = a[1], url = a[2];
  // The caller's mapping is not ours to change.
  py::dict kwargs = py::reinterpret_steal<py::dict>(zp::steal(PyDict_Copy(a.dict(3).ptr())).release());
  py::object auth = py::reinterpret_borrow<py::object>(st.true_value);
  if (PyObject* given = PyDict_GetItemWithError(kwargs.ptr(), st.s_auth.ptr())) {
    auth = py::reinterpret_borrow<py::object>(given);
    if (PyDict_DelItem(kwargs.ptr(), st.s_auth.ptr()) != 0) throw py::error_already_set();
  } else if (PyErr_Occurred()) {
    throw py::error_already_set();
  }

  py::object req_id = zp::steal(PyObject_Str(zp::call(module_attr(st, st.n_uuid4)).ptr()));
  py::dict headers;
  headers[st.h_api_key] = zp::getattr(self, st.n_api_key);
  headers[st.h_request_id] = req_id;
  py::object app_name = zp::getattr(self, st.n_app_name);
  if (zp::truthy(app_name)) headers[st.h_app_name] = app_name;
  if (zp::truthy(auth)) kwargs[st.s_auth] = zp::call_method(self, st.n_get_auth, req_id);

  py::object log = module_attr(st, st.n_log);
  py::dict shown_headers = py::reinterpret_steal<py::dict>(zp::steal(PyDict_Copy(headers.ptr())).release());
  shown_headers[st.h_api_key] = st.s_mask;
  py::object line = joined(st, {zp::call_method(method, st.n_upper), url, shown_headers,
                                masked(kwarg_or_none(kwargs, st.s_params)), masked(kwarg_or_none(kwargs, st.s_json)),
                                masked_body(kwarg_or_none(kwargs, st.s_data))});
  zp::call_method(log, st.n_log, py::int_(zp::kDebug), line);  // the text itself is the message

  // A caller's own `headers` collides with ours, as a repeated keyword does in the interpreter.
  if (PyDict_Contains(kwargs.ptr(), st.s_headers.ptr()) == 1) {
    zp::raise(PyExc_TypeError, "request() got multiple values for keyword argument 'headers'");
  }
  kwargs[st.s_headers] = headers;
  // The server is asked directly: a redirect is answered to the caller, never followed with our
  // headers and credential to wherever it points.
  kwargs[st.s_allow_redirects] = st.false_value;
  py::object base_request = zp::getattr(module_attr(st, st.n_Session), st.n_request);
  py::tuple positional = py::make_tuple(self, method, url);
  py::object response;
  try {
    response = zp::steal(PyObject_Call(base_request.ptr(), positional.ptr(), kwargs.ptr()));
  } catch (py::error_already_set& e) {
    // The HTTP library's errors carry the request: its URL with the login's signature, the
    // headers with the API key and the signed credential.
    zp::Secrets secrets;
    secrets.add(headers[st.h_api_key]);
    secrets.add_query(url);
    if (PyObject* pair = PyDict_GetItemWithError(kwargs.ptr(), st.s_auth.ptr())) {
      if (PyTuple_Check(pair)) {
        for (py::handle part : py::reinterpret_borrow<py::tuple>(pair)) secrets.add(part);
        // The user part is the token, a comma and the signed time.
        py::object username = py::reinterpret_borrow<py::tuple>(pair)[0];
        if (PyBytes_Check(username.ptr())) secrets.add(username.attr("split")(st.comma)[py::int_(0)]);
      }
    }
    secrets.add(zp::getattr(self, st.n_token));
    py::object params = kwarg_or_none(kwargs, st.s_params);
    if (PyDict_Check(params.ptr())) {
      for (auto item : py::reinterpret_borrow<py::dict>(params)) {
        if (is_secret_name(item.first)) secrets.add(item.second);
      }
    }
    zp::raise_without_secrets(e, secrets);
  }

  if (zp::equal(zp::getattr(response, st.n_status_code), st.status_ok)) {
    py::object body = zp::call_method(response, st.n_json);
    zp::call_method(log, st.n_log, py::int_(zp::kDebug), joined(st, {response, masked(body)}));
  } else {
    zp::call_method(log, st.n_log, py::int_(zp::kDebug), response);  // the reply object itself is the message
  }
  return response;
}

py::object get_auth(const zp::Args& a) {
  const State& st = a.state<State>();
  py::handle self = a.self(), req_id = a[1];
  if (!zp::truthy(zp::call_method(self, st.n_authenticated))) {
    zp::call_method(self, st.n_authenticate, zp::getattr(self, st.n_client));
  }
  py::object server_now = zp::steal(PyNumber_Subtract(zp::call_method(module_attr(st, st.n_arrow), st.n_utcnow).ptr(),
                                                      zp::getattr(self, st.n_time_offset).ptr()));
  py::object time_text = zp::call_method(zp::call_method(server_now, st.n_isoformat), st.n_encode, st.s_utf8);
  py::object now = zp::call_method(module_attr(st, st.n_base64), st.n_b64encode, time_text);
  py::object token = zp::call_method(zp::getattr(self, st.n_token), st.n_encode, st.s_utf8);
  py::object username = zp::steal(PyNumber_Add(zp::steal(PyNumber_Add(token.ptr(), st.comma.ptr())).ptr(), now.ptr()));
  py::object signed_data =
      zp::steal(PyNumber_Add(username.ptr(), zp::call_method(req_id, st.n_encode, st.s_utf8).ptr()));
  return py::make_tuple(username, signed_b64(st, zp::getattr(self, st.n_key), signed_data));
}

// The HTTP library logs each request line with its query string at DEBUG, and URLs again when it
// retries; the login's query carries the challenge signature. This filter masks the values of
// secret query members in those records, whatever the record's other arguments.
py::object query_filter(const zp::Args& a) {
  py::handle record = a[1];
  py::object args = record.attr("args");
  if (PyTuple_Check(args.ptr())) {
    py::list masked_args;
    for (py::handle item : args) masked_args.append(zp::mask_query_text(item));
    record.attr("args") = py::tuple(masked_args);
  }
  record.attr("msg") = zp::mask_query_text(record.attr("msg"));
  return py::bool_(true);
}

}  // namespace

PYBIND11_MODULE(session, m) {
  State& st = zp::module_state<State>(m);
  st.module = st.hold(m);
  m.attr("arrow") = zp::import("arrow");
  m.attr("base64") = zp::import("base64");
  m.attr("logging") = zp::import("logging");
  m.attr("uuid4") = zp::lookup("uuid", "uuid4");
  m.attr("Session") = zp::lookup("requests", "Session");
  m.attr("urlparse") = zp::lookup("urllib.parse", "urlparse");
  m.attr("KeyType") = zp::lookup("zelto.crypto.keys", "KeyType");
  m.attr("crypto") = zp::import("zelto.crypto");
  m.attr("log") = zp::get_logger("zelto.providers.server.session");

  py::object cls =
      zp::ClassBuilder(m, "ZeltoSession", py::make_tuple(m.attr("Session")),
                       "The HTTP session with the server: challenge login and signed requests.")
          .method("__init__", {zp::arg("self")}, session_init)
          .method("authenticate", {zp::arg("self"), zp::arg("client"), zp::arg("user", py::none())}, authenticate,
                  "Authenticates a user with the server provider.")
          .method("authenticated", {zp::arg("self")}, authenticated,
                  "Whether or not an existing session has authenticated.")
          .method("initialize",
                  {zp::arg("self"), zp::arg("api_key"), zp::arg("server_url"), zp::arg("app_name", py::none())},
                  initialize)
          .method("logout", {zp::arg("self")}, logout)
          .method("request", {zp::arg("self"), zp::arg("method"), zp::arg("url"), zp::starstar("kwargs")}, request)
          .method("_get_auth", {zp::arg("self"), zp::arg("req_id")}, get_auth)
          .finish();
  m.attr("ZeltoSession") = cls;
  m.attr("session") = cls();

  py::object logging = m.attr("logging");
  py::object filter_class =
      zp::ClassBuilder(m, "_QueryMask", py::make_tuple(logging.attr("Filter")),
                       "Masks secret query members in the HTTP library's request lines.")
          .method("filter", {zp::arg("self"), zp::arg("record")}, query_filter)
          .finish();
  m.attr("_QueryMask") = filter_class;
  py::object mask = filter_class();
  for (const char* name : {"urllib3.connectionpool", "urllib3.poolmanager", "urllib3.util.retry"}) {
    logging.attr("getLogger")(name).attr("addFilter")(mask);
  }
}
