// zelto.providers.server.client: the server client. It resolves relative paths against the
// configured server, sends every call through the process-wide session with the provider's
// time-out, and judges each reply, so a refused request fails here with its status and operation.
// It also holds the retry rule of the object-store transfers.
#include <optional>

#include "modules/providers/server/replies.hpp"
#include "py/support.hpp"

namespace zp = zelto::py;
namespace zs = zelto::server;
namespace py = pybind11;

namespace {

constexpr const char* kNotInitialized = "The server client has no server: initialize the provider first.";
constexpr double kDefaultTimeout = 30.0;
// The server's own explanation is quoted in the error, cut to a length that keeps the message
// readable and cannot carry a large body along.
constexpr std::size_t kMaxReason = 200;

struct State : zp::ModuleState {
  // Every call goes through the process-wide session, read from its module at call time.
  py::handle session_module;
};

py::object full_url(State& st, py::handle path) {
  py::object server_url = st.lookup("server_url");
  if (server_url.is_none()) zp::raise(PyExc_RuntimeError, kNotInitialized);
  py::object base = server_url.attr("rstrip")("/");
  py::object relative = py::str(path).attr("lstrip")("/");
  return py::str("{}/{}").attr("format")(base, relative);
}

// `text` (UTF-8) cut to `limit` characters, never inside one, with "..." when something was cut.
std::string cut_to_characters(const std::string& text, std::size_t limit) {
  std::size_t characters = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;  // inside a character
    if (characters++ == limit) return text.substr(0, at) + "...";
  }
  return text;
}

// The server's "error" member of a JSON reply, when there is one, masked before it is cut (a
// secret cut in two would no longer be found). The server's text is taken whatever it holds: a
// lone surrogate, a NUL, a member that is no text. A reply that cannot be read gives no reason;
// an interruption while it is read (the decoder runs Python code) still interrupts.
std::string server_reason(py::handle response, const zp::CallMask& mask) {
  std::string reason;
  zp::best_effort([&] {
    py::object body = response.attr("json")();
    if (!PyDict_Check(body.ptr())) return;
    PyObject* error = PyDict_GetItemString(body.ptr(), "error");  // borrowed
    if (error == nullptr) return;
    reason = cut_to_characters(mask.text(zp::message_text(error)), kMaxReason);
  });
  return reason;
}

// Raises ServerError for a reply outside 2xx, naming the operation and the status. The server's
// text may quote the request (a front proxy's error page, an echo of the query) or carry pieces
// of a reply: the call's secrets are masked in it, by value and by place; when they cannot all be
// gathered and held (or the memory to gather them is lacking), the server's own words are not
// quoted: the error is still the refusal.
void judge(State& st, const char* method, py::handle path, py::handle session, zp::CallParts call) {
  py::handle response = call.response;
  int status = st.get(response, "status_code").cast<int>();
  if (status >= 200 && status < 300) return;
  std::string operation = std::string(method) + " " + zp::message_text(path);
  std::string message = operation + " was refused with status " + std::to_string(status);
  py::object api_key = zp::getattr_or_none(session, "api_key");
  call.api_key = api_key;
  std::optional<zp::CallMask> mask;
  zp::best_effort([&] { mask.emplace(call); });
  if (mask && mask->whole()) {
    std::string reason_phrase = zp::message_text(response.attr("reason"));
    if (!reason_phrase.empty() && reason_phrase != "None") message += " " + mask->text(reason_phrase);
    std::string reason = server_reason(response, *mask);
    if (!reason.empty()) message += ": " + reason;
  }
  zs::raise_server_error(response, message, operation, st.lookup("log"), zp::kWarning);
}

// One call of the server: through the session looked up now, signed unless `auth` is false.
py::object call(const zp::Args& a, const char* method, std::initializer_list<const char*> passed_on) {
  State& st = a.state<State>();
  py::handle path = a.get("path");
  py::object url = full_url(st, path);
  py::dict kwargs;
  zp::CallParts call;
  for (const char* keyword : passed_on) {
    py::handle value = a.get(keyword);
    (std::string_view(keyword) == "json" ? call.json : call.params) = value;
    if (!value.is_none()) kwargs[keyword] = value;
  }
  kwargs["auth"] = a.get("auth");
  kwargs["timeout"] = st.lookup("timeout");
  py::object session = st.get(st.session_module, "session");
  py::object response = session.attr("request")(method, url, **kwargs);
  call.response = response;
  judge(st, method, path, session, call);
  return response;
}

py::object initialize(const zp::Args& a) {
  State& st = a.state<State>();
  st.set(st.this_module(), "server_url", a.get("server_url"));
  st.set(st.this_module(), "timeout", a.get("timeout"));
  return py::none();
}

py::object retry_on_exception(const zp::Args& a) {
  State& st = a.state<State>();
  py::handle error = a.get("exception");
  py::object exceptions = st.get(st.lookup("requests"), "exceptions");
  // Transport failures: no connection, a time-out, a body cut short.
  for (const char* name : {"ConnectionError", "Timeout", "ChunkedEncodingError"}) {
    if (py::isinstance(error, exceptions.attr(name))) return py::bool_(true);
  }
  if (py::isinstance(error, exceptions.attr("HTTPError"))) {
    py::object response = error.attr("response");
    if (response.is_none()) return py::bool_(false);
    int status = response.attr("status_code").cast<int>();
    return py::bool_(status >= 500 && status < 600);
  }
  // A ranged download whose body does not match its announced length.
  return py::bool_(py::isinstance(error, py::handle(PyExc_AssertionError)));
}

}  // namespace

PYBIND11_MODULE(client, m) {
  State& st = zp::module_state<State>(m);
  st.session_module = st.hold_import("zelto.providers.server.session");
  m.attr("requests") = zp::import("requests");
  m.attr("log") = zp::get_logger("zelto.providers.server.client");
  m.attr("server_url") = py::none();
  m.attr("timeout") = py::float_(kDefaultTimeout);
  m.attr("DEFAULT_TIMEOUT") = py::float_(kDefaultTimeout);

  // The session module defines it, below every module that raises it.
  m.attr("ServerError") = st.session_module.attr("ServerError");
  // Statuses of the object store that raise an exception of their own instead of HTTPError.
  m.attr("_retry_exceptions") = py::dict();

  zp::def(m, "initialize", {zp::arg("server_url"), zp::arg("timeout", py::float_(kDefaultTimeout))},
          initialize, "Sets the server that relative paths resolve against and the time-out of every call.");
  zp::def(
      m, "get", {zp::arg("path"), zp::arg("params", py::none()), zp::arg("auth", py::bool_(true))},
      [](const zp::Args& a) { return call(a, "GET", {"params"}); },
      "GETs the relative path; the reply is returned once judged.");
  zp::def(
      m, "post",
      {zp::arg("path"), zp::arg("json", py::none()), zp::arg("params", py::none()),
       zp::arg("auth", py::bool_(true))},
      [](const zp::Args& a) { return call(a, "POST", {"json", "params"}); },
      "POSTs a JSON body to the relative path; the reply is returned once judged.");
  zp::def(
      m, "put",
      {zp::arg("path"), zp::arg("json", py::none()), zp::arg("params", py::none()),
       zp::arg("auth", py::bool_(true))},
      [](const zp::Args& a) { return call(a, "PUT", {"json", "params"}); },
      "PUTs a JSON body to the relative path; the reply is returned once judged.");
  zp::def(
      m, "delete", {zp::arg("path"), zp::arg("params", py::none()), zp::arg("auth", py::bool_(true))},
      [](const zp::Args& a) { return call(a, "DELETE", {"params"}); },
      "DELETEs the relative path; the reply is returned once judged.");
  zp::def(m, "_retry_on_exception", {zp::arg("exception")}, retry_on_exception,
          "Whether an object-store transfer that raised `exception` is tried again: transport\n"
          "failures, 5xx statuses and a ranged download of the wrong length are; 4xx never.");
}
