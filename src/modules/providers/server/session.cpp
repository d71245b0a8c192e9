// zelto.providers.server.session: the process's one HTTP session with the server. It logs a
// user in by signing the server's time with one of the user's signing keys, and signs every later
// request with the key that won, logging in again by itself once the token has expired.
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

// A copy of `value` for the log: mappings and sequences are walked to any depth, and the values of
// secret members are replaced by the mask. Anything else is shown as it is.
py::object masked(py::handle value) {
  if (PyDict_Check(value.ptr())) {
    py::dict copy;
    for (auto item : py::reinterpret_borrow<py::dict>(value)) {
      copy[item.first] = is_secret_name(item.first) ? py::object(py::str(kMask)) : masked(item.second);
    }
    return copy;
  }
  if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
    py::list copy;
    for (py::handle item : value) copy.append(masked(item));
    if (PyTuple_Check(value.ptr())) return py::tuple(copy);
    return copy;
  }
  return py::reinterpret_borrow<py::object>(value);
}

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

py::object kwarg_or_none(const py::dict& kwargs, const char* name) {
  PyObject* value = PyDict_GetItemString(kwargs.ptr(), name);  // borrowed
  if (value == nullptr) return py::none();
  return py::reinterpret_borrow<py::object>(value);
}

// str(a) + " " + str(b) ... as one C call, the way the text's format method renders fields.
py::object joined(std::initializer_list<py::handle> parts) {
  py::list texts;
  for (py::handle part : parts) {
    PyObject* text = PyObject_Str(part.ptr());
    if (text == nullptr) throw py::error_already_set();
    texts.append(py::reinterpret_steal<py::object>(text));
  }
  PyObject* line = PyUnicode_Join(py::str(" ").ptr(), texts.ptr());
  if (line == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(line);
}

py::object session_init(py::module_ m, const zp::Args& a) {
  py::handle self = a.self();
  m.attr("Session").attr("__init__")(self);
  for (const char* name : {"user", "api_key", "token", "key", "time_offset", "client"}) {
    py::setattr(self, name, py::none());
  }
  return py::none();
}

py::object authenticate(py::module_ m, const zp::Args& a) {
  py::handle self = a.self(), client = a[1], given = a[2];
  py::handle log = m.attr("log");
  if (given.is_none() && self.attr("user").is_none()) {
    zp::log(log, zp::kWarning, kNeedUser);
    zp::raise(PyExc_ValueError, kNeedUser);
  }
  self.attr("client") = client;
  py::object user = zp::truthy(given) ? py::reinterpret_borrow<py::object>(given) : py::object(self.attr("user"));

  py::object arrow = m.attr("arrow"), base64 = m.attr("base64");
  py::object signing_keys = user.attr("keys")[m.attr("KeyType").attr("AUTH")];
  py::object values = signing_keys.attr("values")();
  for (py::handle key : values) {
    if (!zp::truthy(key.attr("active"))) continue;
    py::object challenge = client.attr("get")("time", py::arg("auth") = false).attr("json")()[py::str("time")];
    py::object offset = arrow.attr("utcnow")() - arrow.attr("get")(challenge);
    py::object signature = key.attr("private").attr("sign")(challenge.attr("encode")("utf-8"),
                                                            m.attr("crypto").attr("ecdsa").attr("ECDSA"));
    py::object verification = base64.attr("b64encode")(signature);
    py::dict params;
    params["userId"] = user.attr("id");
    params["authKeyIndex"] = key.attr("index");
    params["challenge"] = challenge;
    params["verification"] = verification;
    py::object response =
        client.attr("get")("login", py::arg("params") = params, py::arg("auth") = false).attr("json")();
    if (!response.contains(py::str("token"))) continue;
    self.attr("token") = response[py::str("token")];
    self.attr("expires_at") = arrow.attr("get")(response[py::str("expiration")]);
    self.attr("user") = user;
    self.attr("time_offset") = offset;
    self.attr("key") = key;
    return py::none();
  }
  py::str message = py::str(kUnableToAuthenticate).attr("format")(user);
  zp::log(log, zp::kWarning, message.cast<std::string>().c_str());
  zp::raise(PyExc_RuntimeError, message.cast<std::string>());
}

py::object authenticated(py::module_ m, const zp::Args& a) {
  py::handle self = a.self();
  py::object user = self.attr("user");
  if (!zp::truthy(user)) return user;
  py::object token = self.attr("token");
  if (!zp::truthy(token)) return token;
  py::object now = m.attr("arrow").attr("utcnow")();
  py::object expires_at = self.attr("expires_at");
  return py::bool_(expires_at > now);
}

py::object initialize(py::module_ m, const zp::Args& a) {
  py::handle self = a.self();
  self.attr("api_key") = a[1];
  self.attr("app_name") = a[3];
  try {
    m.attr("urlparse")(a[2]);
  } catch (py::error_already_set& e) {
    zp::log(m.attr("log"), zp::kWarning, kBadUrl);
    zp::raise_in_context(e, PyExc_ValueError, kBadUrl);
  }
  return py::none();
}

py::object logout(const zp::Args& a) {
  for (const char* name : {"user", "token", "key", "time_offset"}) py::setattr(a.self(), name, py::none());
  return py::none();
}

py::object request(py::module_ m, const zp::Args& a) {
  py::handle self = a.self(), method = a[1], url = a[2];
  py::dict kwargs = py::reinterpret_steal<py::dict>(PyDict_Copy(a.dict(3).ptr()));  // the caller's mapping is not ours to change
  py::object auth = kwargs.contains("auth") ? py::object(kwargs.attr("pop")("auth")) : py::object(py::bool_(true));

  py::str req_id = py::str(m.attr("uuid4")());
  py::dict headers;
  headers["X-Zelto-Api-Key"] = self.attr("api_key");
  headers["X-Request-Id"] = req_id;
  py::object app_name = self.attr("app_name");
  if (zp::truthy(app_name)) headers["X-Zelto-App-Name"] = app_name;
  if (zp::truthy(auth)) kwargs["auth"] = self.attr("_get_auth")(req_id);

  py::handle log = m.attr("log");
  py::dict shown_headers = py::reinterpret_steal<py::dict>(PyDict_Copy(headers.ptr()));
  shown_headers["X-Zelto-Api-Key"] = py::str(kMask);
  py::object line = joined({method.attr("upper")(), url, shown_headers, masked(kwarg_or_none(kwargs, "params")),
                            masked(kwarg_or_none(kwargs, "json")), masked_body(kwarg_or_none(kwargs, "data"))});
  log.attr("log")(zp::kDebug, line);  // the text itself is the message

  py::object base_request = m.attr("Session").attr("request");
  py::dict call_kwargs;
  call_kwargs["headers"] = headers;
  // A caller's own `headers` collides here with the interpreter's TypeError for a repeated keyword.
  for (auto item : kwargs) {
    if (call_kwargs.contains(item.first)) {
      zp::raise(PyExc_TypeError, "request() got multiple values for keyword argument 'headers'");
    }
    call_kwargs[item.first] = item.second;
  }
  py::object response = base_request(self, method, url, **call_kwargs);

  py::object status = response.attr("status_code");
  if (status.equal(py::int_(200))) {
    py::object body = response.attr("json")();
    py::object reply = joined({response, masked(body)});
    log.attr("log")(zp::kDebug, reply);  // the text itself is the message
  } else {
    log.attr("log")(zp::kDebug, response);  // the reply object itself is the message
  }
  return response;
}

py::object get_auth(py::module_ m, const zp::Args& a) {
  py::handle self = a.self(), req_id = a[1];
  if (!zp::truthy(self.attr("authenticated")())) self.attr("authenticate")(self.attr("client"));
  py::object base64 = m.attr("base64");
  py::object server_now = m.attr("arrow").attr("utcnow")() - self.attr("time_offset");
  py::object now = base64.attr("b64encode")(server_now.attr("isoformat")().attr("encode")("utf-8"));
  py::object username = self.attr("token").attr("encode")("utf-8") + py::bytes(",") + now;
  py::object signed_data = username + req_id.attr("encode")("utf-8");
  py::object signature =
      self.attr("key").attr("private").attr("sign")(signed_data, m.attr("crypto").attr("ecdsa").attr("ECDSA"));
  return py::make_tuple(username, base64.attr("b64encode")(signature));
}

// The HTTP library logs each request line with its query string at DEBUG; the login's query
// carries the challenge signature. This filter masks the values of secret query members in those
// records, whatever the record's other arguments.
py::object mask_query_text(py::handle text) {
  std::string value = py::str(text).cast<std::string>();
  bool changed = false;
  for (const char* secret : kSecretNames) {
    std::string needle = std::string(secret) + "=";
    std::size_t at = 0;
    while ((at = value.find(needle, at)) != std::string::npos) {
      bool starts_member = at == 0 || value[at - 1] == '?' || value[at - 1] == '&';
      std::size_t from = at + needle.size();
      if (!starts_member) {
        at = from;
        continue;
      }
      std::size_t to = value.find_first_of("& \"", from);
      if (to == std::string::npos) to = value.size();
      value.replace(from, to - from, kMask);
      changed = true;
      at = from + std::char_traits<char>::length(kMask);
    }
  }
  if (!changed) return py::reinterpret_borrow<py::object>(text);
  return py::str(value);
}

py::object query_filter(const zp::Args& a) {
  py::handle record = a[1];
  py::object args = record.attr("args");
  if (PyTuple_Check(args.ptr())) {
    py::list masked_args;
    for (py::handle item : args) masked_args.append(zp::is_text(item) ? mask_query_text(item) : py::reinterpret_borrow<py::object>(item));
    record.attr("args") = py::tuple(masked_args);
  }
  return py::bool_(true);
}

}  // namespace

PYBIND11_MODULE(session, m) {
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
          .method("__init__", {zp::arg("self")}, [m](const zp::Args& a) { return session_init(m, a); })
          .method("authenticate", {zp::arg("self"), zp::arg("client"), zp::arg("user", py::none())},
                  [m](const zp::Args& a) { return authenticate(m, a); },
                  "Authenticates a user with the server provider.")
          .method("authenticated", {zp::arg("self")}, [m](const zp::Args& a) { return authenticated(m, a); },
                  "Whether or not an existing session has authenticated.")
          .method("initialize",
                  {zp::arg("self"), zp::arg("api_key"), zp::arg("server_url"), zp::arg("app_name", py::none())},
                  [m](const zp::Args& a) { return initialize(m, a); })
          .method("logout", {zp::arg("self")}, logout)
          .method("request", {zp::arg("self"), zp::arg("method"), zp::arg("url"), zp::starstar("kwargs")},
                  [m](const zp::Args& a) { return request(m, a); })
          .method("_get_auth", {zp::arg("self"), zp::arg("req_id")},
                  [m](const zp::Args& a) { return get_auth(m, a); })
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
  logging.attr("getLogger")("urllib3.connectionpool").attr("addFilter")(filter_class());
}
