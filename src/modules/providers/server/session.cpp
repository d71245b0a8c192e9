// zelto.providers.server.session: the process's one HTTP session with the server. It logs a
// user in by signing the server's time with one of the user's signing keys, and signs every later
// request with the key that won, logging in again by itself once the token has expired.
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "modules/providers/server/replies.hpp"
#include "py/support.hpp"

namespace zp = zelto::py;
namespace zs = zelto::server;
namespace py = pybind11;

namespace {

constexpr const char* kNeedUser = "Need to pass a user if authenticating for the first time.";
constexpr const char* kUnableToAuthenticate = "Unable to authenticate {}";
constexpr const char* kBadUrl = "server_url is not a valid url.";
// Replies of the server API are read up to this size, after decoding; the largest page of events
// is far below it.
constexpr Py_ssize_t kMaxReply = Py_ssize_t{64} << 20;
constexpr Py_ssize_t kReadChunk = 10 * 1024;

struct State : zp::ModuleState {
  // What json() of a reply the session decoded gives: partial(kept_json, reference to the reply,
  // content, encoding, [body]).
  py::handle kept_json, partial, weak_reference;
  // The HTTP library's json() of a reply, its text, and the decoder it calls, as loaded: a reply is
  // decoded natively only while these are still the ones in force (an application or a test may
  // replace them), so that it gives what they would give.
  py::handle models, library_json, library_text, decoder, decoder_loads;
  // Whether that decoder takes NaN, Infinity and -Infinity by default.
  bool decoder_constants = false;
};

// A request body that is not a mapping (raw bytes or text) may be anything, a wallet included:
// only its size is shown.
py::object masked_body(py::handle data) {
  if (data.is_none() || PyDict_Check(data.ptr()) || PyList_Check(data.ptr()) || PyTuple_Check(data.ptr())) {
    return zp::masked_for_log(data);
  }
  Py_ssize_t size = PyObject_Size(data.ptr());
  if (size < 0) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return py::str(std::string(zp::kMask));
  }
  return py::str("<{} bytes masked>").attr("format")(size);
}

// Where a call reads it: the argument, or None when the caller passed no such keyword.
py::object kwarg_or_none(const py::dict& kwargs, py::handle name) {
  PyObject* value = PyDict_GetItemWithError(kwargs.ptr(), name.ptr());  // borrowed
  if (value == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::none();
  }
  return py::reinterpret_borrow<py::object>(value);
}

// str(a) + " " + str(b) ... as one C call, the way the text's format method renders fields.
py::object joined(zp::ModuleState& st, std::initializer_list<py::handle> parts) {
  py::list texts(parts.size());
  std::size_t i = 0;
  for (py::handle part : parts) {
    PyObject* text = PyObject_Str(part.ptr());
    if (text == nullptr) throw py::error_already_set();
    PyList_SET_ITEM(texts.ptr(), i++, text);
  }
  return zp::steal(PyUnicode_Join(st.n(" ").ptr(), texts.ptr()));
}

// key.private.sign(data, crypto.ecdsa.ECDSA), Base64-encoded.
py::object signed_b64(zp::ModuleState& st, py::handle key, py::handle data) {
  py::object algorithm = st.get(st.get(st.lookup("crypto"), "ecdsa"), "ECDSA");
  py::object signature = st.method(st.get(key, "private"), "sign", data, algorithm);
  return st.method(st.lookup("base64"), "b64encode", signature);
}

py::object session_init(const zp::Args& a) {
  zp::ModuleState& st = a.state<zp::ModuleState>();
  py::handle self = a.get("self");
  st.method(st.lookup("Session"), "__init__", self);
  for (const char* name : {"user", "api_key", "token", "key", "time_offset", "client"})
    st.set(self, name, py::none());
  return py::none();
}

// Logs the user in with `key` when the server accepts its signature of the server's time: the
// token, its expiry, the user, the clock offset and the key are kept. False when refused.
bool login_with(zp::ModuleState& st, py::handle self, py::handle client, py::handle user, py::handle key) {
  py::object arrow = st.lookup("arrow");
  py::object get = client.attr("get");
  py::object challenge = zs::reply_json(get("time", py::arg("auth") = false))["time"];
  py::object now = arrow.attr("utcnow")();
  py::object offset = now - arrow.attr("get")(challenge);
  py::dict params;
  params["userId"] = user.attr("id");
  params["authKeyIndex"] = key.attr("index");
  params["challenge"] = challenge;
  params["verification"] = signed_b64(st, key, challenge.attr("encode")("utf-8"));
  py::object reply = get("login", py::arg("params") = params, py::arg("auth") = false);
  py::object response = zs::reply_json(reply);
  int has_token = PySequence_Contains(response.ptr(), st.n("token").ptr());
  if (has_token < 0) throw py::error_already_set();
  if (has_token == 0) return false;
  // Checked before anything is kept: a refused reply leaves the session as it was.
  py::object token = response["token"];
  if (!zp::is_text(token)) {
    zs::raise_server_error(reply, "GET login answered with a \"token\" that is not text", "GET login",
                           st.lookup("log"), zp::kError);
  }
  py::object expires_at = arrow.attr("get")(response["expiration"]);
  st.set(self, "token", token);
  st.set(self, "expires_at", expires_at);
  st.set(self, "user", user);
  st.set(self, "time_offset", offset);
  st.set(self, "key", key);
  return true;
}

py::object authenticate(const zp::Args& a) {
  zp::ModuleState& st = a.state<zp::ModuleState>();
  py::handle self = a.get("self"), client = a.get("client"), given = a.get("user");
  py::object log = st.lookup("log");
  if (given.is_none() && st.get(self, "user").is_none()) {
    zp::log(log, zp::kWarning, kNeedUser);
    zp::raise(PyExc_ValueError, kNeedUser);
  }
  st.set(self, "client", client);
  py::object user = zp::truthy(given) ? py::reinterpret_borrow<py::object>(given) : st.get(self, "user");
  py::object signing_keys = user.attr("keys")[st.get(st.lookup("KeyType"), "AUTH")];
  for (py::handle key : signing_keys.attr("values")()) {
    if (zp::truthy(key.attr("active")) && login_with(st, self, client, user, key)) return py::none();
  }
  py::object message = py::str(kUnableToAuthenticate).attr("format")(user);
  zp::log(log, zp::kWarning, message);
  zp::raise(PyExc_RuntimeError, message);
}

py::object authenticated(const zp::Args& a) {
  zp::ModuleState& st = a.state<zp::ModuleState>();
  py::handle self = a.get("self");
  py::object user = st.get(self, "user");
  if (!zp::truthy(user)) return user;
  py::object token = st.get(self, "token");
  if (!zp::truthy(token)) return token;
  py::object now = st.method(st.lookup("arrow"), "utcnow");
  int later = PyObject_RichCompareBool(st.get(self, "expires_at").ptr(), now.ptr(), Py_GT);
  if (later < 0) throw py::error_already_set();
  return py::bool_(later == 1);
}

py::object initialize(const zp::Args& a) {
  zp::ModuleState& st = a.state<zp::ModuleState>();
  py::handle self = a.get("self");
  st.set(self, "api_key", a.get("api_key"));
  st.set(self, "app_name", a.get("app_name"));
  try {
    zp::call(st.lookup("urlparse"), a.get("server_url"));
  } catch (py::error_already_set& e) {
    zp::log(st.lookup("log"), zp::kWarning, kBadUrl);
    zp::raise_in_context(e, PyExc_ValueError, kBadUrl);
  }
  return py::none();
}

py::object logout(const zp::Args& a) {
  zp::ModuleState& st = a.state<zp::ModuleState>();
  for (const char* name : {"user", "token", "key", "time_offset"}) st.set(a.get("self"), name, py::none());
  return py::none();
}

// The caller's `auth` keyword, removed from its keywords (true when not given).
py::object take_auth(zp::ModuleState& st, const py::dict& kwargs) {
  PyObject* given = PyDict_GetItemWithError(kwargs.ptr(), st.n("auth").ptr());
  if (given == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::bool_(true);
  }
  py::object auth = py::reinterpret_borrow<py::object>(given);
  if (PyDict_DelItem(kwargs.ptr(), st.n("auth").ptr()) != 0) throw py::error_already_set();
  return auth;
}

// The API key as sent: the text of a UUID, any other value as given.
py::object api_key_sent(zp::ModuleState& st, py::handle self) {
  py::object api_key = st.get(self, "api_key");
  if (PyUnicode_Check(api_key.ptr()) || api_key.is_none()) return api_key;
  int is_uuid = PyObject_IsInstance(api_key.ptr(), zp::lookup("uuid", "UUID").ptr());
  if (is_uuid < 0) throw py::error_already_set();
  return is_uuid == 1 ? py::object(py::str(api_key)) : api_key;
}

// The headers every call carries: the API key, the request id and the application's name.
py::dict request_headers(zp::ModuleState& st, py::handle self, py::handle req_id) {
  py::dict headers;
  headers[st.n("X-Zelto-Api-Key")] = api_key_sent(st, self);
  headers[st.n("X-Request-Id")] = req_id;
  py::object app_name = st.get(self, "app_name");
  if (zp::truthy(app_name)) headers[st.n("X-Zelto-App-Name")] = app_name;
  return headers;
}

// The request's DEBUG line: method, URL, headers, query and body, with the API key, a password in
// the URL and the values of secret members and query members masked.
void log_request(zp::ModuleState& st, py::handle log, py::handle method, py::handle url,
                 const py::dict& headers, const py::dict& kwargs) {
  py::dict shown_headers = py::reinterpret_steal<py::dict>(zp::steal(PyDict_Copy(headers.ptr())).release());
  shown_headers[st.n("X-Zelto-Api-Key")] = st.n(zp::kMask.data());
  zp::log(log, zp::kDebug,
          joined(st, {st.method(method, "upper"), zp::shown_url(url, true), shown_headers,
                      zp::masked_params_for_log(kwarg_or_none(kwargs, st.n("params"))),
                      zp::masked_for_log(kwarg_or_none(kwargs, st.n("json"))),
                      masked_body(kwarg_or_none(kwargs, st.n("data")))}));
}

// Whether the library's decoder takes NaN, Infinity and -Infinity by default, as the standard
// library's json does and recent simplejson does not: the native decoder takes them only then.
bool takes_constants(py::handle loads) {
  PyObject* decoded = PyObject_CallOneArg(loads.ptr(), py::str("[NaN, Infinity, -Infinity]").ptr());
  if (decoded == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
  }
  py::object values = zp::steal(decoded);
  const auto number = [&](Py_ssize_t i, double& out) {
    PyObject* value = PyList_GET_ITEM(decoded, i);
    out = PyFloat_CheckExact(value) ? PyFloat_AS_DOUBLE(value) : 0.0;
    return PyFloat_CheckExact(value);
  };
  double nan, infinity, minus_infinity;
  return PyList_CheckExact(decoded) && PyList_GET_SIZE(decoded) == 3 && number(0, nan) &&
         number(1, infinity) && number(2, minus_infinity) && std::isnan(nan) && infinity == HUGE_VAL &&
         minus_infinity == -HUGE_VAL;
}

// Whether a reply's encoding names UTF-8: "utf-8" or "utf8" in any letter case.
bool names_utf8(py::handle encoding) {
  if (!PyUnicode_Check(encoding.ptr()) || !PyUnicode_IS_ASCII(encoding.ptr())) return false;
  const std::string_view name(static_cast<const char*>(PyUnicode_DATA(encoding.ptr())),
                              static_cast<std::size_t>(PyUnicode_GET_LENGTH(encoding.ptr())));
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  return lower == "utf-8" || lower == "utf8";
}

// Whether the reply's json() is the HTTP library's as loaded, over its text and decoder as loaded:
// then what the native decoder takes it decodes as json() would.
bool library_in_force(State& st, py::handle response) {
  if (!zp::member_is(response, st.n("json"), st.library_json) ||
      !zp::member_is(response, st.n("text"), st.library_text)) {
    return false;
  }
  py::object decoder = st.get(st.models, "complexjson");
  return decoder.is(st.decoder) && st.get(decoder, "loads").is(st.decoder_loads);
}

// A 200 reply's body decoded straight from its bytes, as the HTTP library's json() decodes it but
// without its text copy of the whole body; empty when json() is to decode it. json() decodes the
// bytes as UTF-8 when the reply's encoding names UTF-8, and when it has none and the body (of more
// than 3 bytes) starts with no byte order mark and no NUL, as every body the native decoder takes
// does. Any other reply, and any body the native decoder does not take, is json()'s: its result,
// its errors.
py::object decoded_natively(State& st, py::handle response) {
  if (!library_in_force(st, response)) return py::object();
  py::object content = st.get(response, "content");
  if (!PyBytes_Check(content.ptr())) return py::object();
  const zelto::core::ByteView body = zp::bytes_view(content);
  py::object encoding = st.get(response, "encoding");
  if (encoding.is_none() ? body.size() <= 3 : !names_utf8(encoding)) return py::object();
  std::optional<py::object> decoded = zp::decode_json_reply(body, st.decoder_constants);
  return decoded ? std::move(*decoded) : py::object();
}

// The reply's json() as its class has it, called as the interpreter calls a method: the HTTP
// library's own code, or whatever replaced it.
py::object class_json(State& st, py::handle response, const py::tuple& args, const py::dict& kwargs) {
  PyTypeObject* type = Py_TYPE(response.ptr());
  PyObject* json = _PyType_Lookup(type, st.n("json").ptr());  // borrowed
  if (json == nullptr) return zp::steal(PyObject_GetAttr(response.ptr(), st.n("json").ptr()));
  py::object method = py::reinterpret_borrow<py::object>(json);
  if (descrgetfunc get = Py_TYPE(json)->tp_descr_get) {
    method = zp::steal(get(json, response.ptr(), reinterpret_cast<PyObject*>(type)));
  }
  return zp::steal(PyObject_Call(method.ptr(), args.ptr(), kwargs.ptr()));
}

// A reply of the HTTP library's class holding `content` and `encoding`, for a reply of ours that is
// gone: its json() reads nothing else.
py::object stand_in_reply(State& st, py::handle content, py::handle encoding) {
  py::object reply = st.method(st.models, "Response");
  st.set(reply, "status_code", py::int_(200));
  st.set(reply, "_content", content);
  st.set(reply, "_content_consumed", py::bool_(true));
  st.set(reply, "encoding", encoding);
  return reply;
}

// What json() of a reply the session decoded gives, called as kept(reply, content, encoding,
// first, *args, **kwargs): what the HTTP library's json() gives for that call, a new object each
// time. The first call without arguments takes the body the session decoded (`first`, a list that
// holds it until then) while the reply's bytes and encoding are still those it was decoded from;
// later ones decode the bytes again, natively where the library's json() would give the same.
// Holding only a weak reference to the reply, it forms no cycle that would keep a large body
// alive until the collector runs; a reply already gone (`session.request(...).json()` drops it
// before the call) is stood in for by one with its bytes and encoding.
py::object make_kept_json(py::handle state) {
  return zp::make_function(zp::FunctionSpec{
      "json",
      "Response.json",
      "requests.models",
      "The reply's body decoded as JSON, as the HTTP library decodes it.",
      {zp::star("held"), zp::starstar("kwargs")},
      [](const zp::Args& a) -> py::object {
        State& st = a.state<State>();
        py::tuple held = a.tuple("held");
        py::dict kwargs = a.dict("kwargs");
        py::handle content = held[1], encoding = held[2], first = held[3];
        py::object response = zp::steal(PyObject_CallNoArgs(held[0].ptr()));
        const bool gone = response.is_none();
        const bool plain_call = PyTuple_GET_SIZE(held.ptr()) == 4 && kwargs.empty();
        // The first plain call takes the decoded body, unless the reply's bytes or encoding were
        // changed since (a reply already gone was changed by nobody).
        if (plain_call && PyList_GET_SIZE(first.ptr()) != 0 &&
            (gone || (zp::getattr_or_none(response, st.n("_content")).is(content) &&
                      zp::getattr_or_none(response, st.n("encoding")).is(encoding)))) {
          py::object body = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(first.ptr(), 0));
          if (PyList_SetSlice(first.ptr(), 0, 1, nullptr) != 0) throw py::error_already_set();
          return body;
        }
        if (gone) response = stand_in_reply(st, content, encoding);
        PyObject* rest = PyTuple_GetSlice(held.ptr(), 4, PyTuple_GET_SIZE(held.ptr()));
        if (rest == nullptr) throw py::error_already_set();
        py::tuple args = py::reinterpret_steal<py::tuple>(rest);
        if (!plain_call) return class_json(st, response, args, kwargs);
        py::object body = decoded_natively(st, response);
        return body ? body : class_json(st, response, args, kwargs);
      },
      py::reinterpret_borrow<py::object>(state)});
}

// Whether the reply was given a json() of its own: anything but a method of its class. (Its
// attributes are not asked for as a mapping, which would give every reply a dictionary.)
bool has_own_json(zp::ModuleState& st, py::handle response) {
  py::object json = st.get(response, "json");
  return !PyMethod_Check(json.ptr()) || PyMethod_GET_SELF(json.ptr()) != response.ptr();
}

// Reads a streamed reply's body into it, up to kMaxReply bytes after decoding. A longer reply is
// closed unread and refused with ServerError.
void read_bounded(zp::ModuleState& st, py::handle method, py::handle url, py::handle response) {
  // A body already read (by a response hook) is the reader's.
  if (!zp::getattr_or_none(response, st.n("_content")).is(py::bool_(false))) return;
  py::list chunks;
  Py_ssize_t total = 0;
  for (py::handle chunk : response.attr("iter_content")(kReadChunk)) {
    total += PyBytes_GET_SIZE(chunk.ptr());
    if (total > kMaxReply) {
      response.attr("close")();
      std::string operation =
          zp::message_text(st.method(method, "upper")) + " " + zp::message_text(zp::shown_url(url, false));
      std::string message =
          operation + " was answered with more than " + std::to_string(kMaxReply) + " bytes";
      zs::raise_server_error(response, message, operation, st.lookup("log"), zp::kWarning);
    }
    chunks.append(chunk);
  }
  response.attr("_content") = py::bytes("").attr("join")(chunks);
  response.attr("_content_consumed") = py::bool_(true);
}

// What the request sent and received, for its errors and its reply's DEBUG line. The handles
// are those of `kwargs`, `headers` and `self`'s attributes, read now.
struct Sent {
  py::object api_key, token, auth, params, json;
  Sent(zp::ModuleState& st, py::handle self, const py::dict& kwargs)
      : api_key(zp::getattr_or_none(self, st.n("api_key"))),
        token(zp::getattr_or_none(self, st.n("token"))),
        auth(kwarg_or_none(kwargs, st.n("auth"))),
        params(kwarg_or_none(kwargs, st.n("params"))),
        json(kwarg_or_none(kwargs, st.n("json"))) {}
  zp::CallParts parts(py::handle url, const py::dict& headers, py::handle response) const {
    zp::CallParts call;
    call.url = url;
    call.api_key = api_key;
    call.token = token;
    call.headers = headers;
    call.auth = auth;
    call.params = params;
    call.json = json;
    call.response = response;
    return call;
  }
};

// A 200 reply's DEBUG line when its body cannot be shown cleaned: the reply and the body's size.
py::object withheld_body_line(zp::ModuleState& st, py::handle response) {
  py::object content = zp::getattr_or_none(response, st.n("_content"));
  const Py_ssize_t size = PyBytes_Check(content.ptr()) ? PyBytes_GET_SIZE(content.ptr()) : 0;
  return py::str("{} [a body of {} bytes, withheld: it could not be cleaned of the call's secrets]")
      .format(zp::steal(PyObject_Str(response.ptr())), size);
}

py::object request(const zp::Args& a) {
  zp::ModuleState& st = a.state<zp::ModuleState>();
  py::handle self = a.get("self"), method = a.get("method"), given_url = a.get("url");
  py::object url = zp::url_text(given_url);
  // **kwargs is a new mapping at every call: ours to change.
  py::dict kwargs = a.dict("kwargs");
  py::object auth = take_auth(st, kwargs);
  py::object req_id = zp::steal(PyObject_Str(zp::call(st.lookup("uuid4")).ptr()));
  py::dict headers = request_headers(st, self, req_id);
  if (zp::truthy(auth)) kwargs[st.n("auth")] = st.method(self, "_get_auth", req_id);

  // The DEBUG lines are built only for a logger that will write them.
  py::object log = st.lookup("log");
  const bool debug = zp::debug_enabled(log);
  if (debug) {
    log_request(st, log, method, url, headers, kwargs);
  } else {
    // What the request line would have refused is refused all the same.
    zp::check_body(kwarg_or_none(kwargs, st.n("params")));
    zp::check_body(kwarg_or_none(kwargs, st.n("json")));
  }

  // A caller's own `headers` collides with ours, as a repeated keyword does in the interpreter.
  if (PyDict_Contains(kwargs.ptr(), st.n("headers").ptr()) == 1) {
    zp::raise(PyExc_TypeError, "request() got multiple values for keyword argument 'headers'");
  }
  kwargs[st.n("headers")] = headers;
  // The server is asked directly: a redirect is answered to the caller, never followed with our
  // headers and credential to wherever it points.
  kwargs[st.n("allow_redirects")] = py::bool_(false);
  // The body is read here, within its bound, and decoded once, unless the caller streams it: a
  // streamed reply is the caller's to read.
  const bool streamed = zp::truthy(kwarg_or_none(kwargs, st.n("stream")));
  if (!streamed) kwargs[st.n("stream")] = py::bool_(true);
  py::object base_request = st.get(st.lookup("Session"), "request");
  py::tuple positional = py::make_tuple(self, method, url);
  py::object response, body;
  // The HTTP library's records of this call (a warning that quotes the reply's header block, a
  // retry) lose what it sends.
  const Sent sent(st, self, kwargs);
  zp::MaskedInHttpRecords logged(sent.parts(url, headers, py::handle()));
  // Sending, reading and decoding fail alike: without the request's secrets.
  try {
    response = zp::steal(PyObject_Call(base_request.ptr(), positional.ptr(), kwargs.ptr()));
    if (!streamed) {
      read_bounded(st, method, url, response);
      if (zp::equal(st.get(response, "status_code"), py::int_(200))) {
        State& state = a.state<State>();
        // A json() the reply was given on the way (by a response hook) is the one it answers with.
        const bool own_json = has_own_json(st, response);
        body = own_json ? py::object() : decoded_natively(state, response);
        if (!body) body = st.method(response, "json");
        if (!own_json) {
          py::list first(1);
          PyList_SET_ITEM(first.ptr(), 0, Py_NewRef(body.ptr()));
          py::object reference = zp::call(state.weak_reference, response);
          py::object content = zp::getattr_or_none(response, st.n("_content"));
          py::object encoding = zp::getattr_or_none(response, st.n("encoding"));
          st.set(response, "json",
                 zp::call(state.partial, state.kept_json, reference, content, encoding, first));
        }
      }
    }
  } catch (py::error_already_set& e) {
    zp::raise_without_secrets(e, sent.parts(url, headers, response));
  }

  if (!debug) return response;
  if (!body) {
    // The reply's text form; a record keeps text, never the reply with its request's credentials.
    zp::log(log, zp::kDebug, zp::steal(PyObject_Str(response.ptr())));
    return response;
  }
  // The reply's secret members are masked by name, and whatever it quotes of the request by value.
  // A line that cannot be made so (no memory for it, secrets too many to hold) is told by the
  // body's size: the DEBUG line never fails the call.
  py::object line;
  zp::best_effort([&] {
    zp::CallMask mask(sent.parts(url, headers, response));
    if (mask.held_all()) line = mask.text(joined(st, {response, zp::masked_for_log(body)}));
  });
  if (!line) line = withheld_body_line(st, response);
  zp::log(log, zp::kDebug, line);
  return response;
}

// The credential of one request: the token and the server's time now, signed together with the
// request id by the key that logged in.
py::object get_auth(const zp::Args& a) {
  zp::ModuleState& st = a.state<zp::ModuleState>();
  py::handle self = a.get("self"), req_id = a.get("req_id");
  if (!zp::truthy(st.method(self, "authenticated"))) st.method(self, "authenticate", st.get(self, "client"));
  py::object server_now = st.method(st.lookup("arrow"), "utcnow") - st.get(self, "time_offset");
  py::object time_text = st.method(st.method(server_now, "isoformat"), "encode", st.n("utf-8"));
  py::object now = st.method(st.lookup("base64"), "b64encode", time_text);
  py::object token = st.method(st.get(self, "token"), "encode", st.n("utf-8"));
  py::object username = token + py::bytes(",") + now;
  py::object signed_data = username + st.method(req_id, "encode", st.n("utf-8"));
  return py::make_tuple(username, signed_b64(st, st.get(self, "key"), signed_data));
}

}  // namespace

PYBIND11_MODULE(session, m) {
  State& st = zp::module_state<State>(m);
  st.kept_json = st.hold(make_kept_json(zp::detail::state_object_of(m)));
  st.partial = st.hold(zp::lookup("functools", "partial"));
  st.weak_reference = st.hold(zp::lookup("weakref", "ref"));
  st.models = st.hold_import("requests.models");
  py::object response_class = zp::lookup("requests.models", "Response");
  st.library_json = st.hold_member(response_class, "json");
  st.library_text = st.hold_member(response_class, "text");
  st.decoder = st.hold(zp::lookup("requests.models", "complexjson"));
  st.decoder_loads = st.hold(st.get(st.decoder, "loads"));
  st.decoder_constants = takes_constants(st.decoder_loads);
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
          .method("authenticate", {zp::arg("self"), zp::arg("client"), zp::arg("user", py::none())},
                  authenticate, "Authenticates a user with the server provider.")
          .method("authenticated", {zp::arg("self")}, authenticated,
                  "Whether or not an existing session has authenticated.")
          .method(
              "initialize",
              {zp::arg("self"), zp::arg("api_key"), zp::arg("server_url"), zp::arg("app_name", py::none())},
              initialize)
          .method("logout", {zp::arg("self")}, logout)
          .method("request", {zp::arg("self"), zp::arg("method"), zp::arg("url"), zp::starstar("kwargs")},
                  request)
          .method("_get_auth", {zp::arg("self"), zp::arg("req_id")}, get_auth)
          .finish();
  m.attr("ZeltoSession") = cls;
  m.attr("session") = cls();

  // The HTTP library logs each request line with its query string at DEBUG, and URLs again when
  // it retries; the login's query carries the challenge signature.
  zp::mask_http_library_logs(m);
  // Raised by every module that calls the server for a reply it should not have given; the client
  // shows it under the name applications catch.
  m.attr("ServerError") = zs::make_server_error_class(m);
}
