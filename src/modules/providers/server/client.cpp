// zelto.providers.server.client: the server client. It resolves relative paths against the
// configured server, sends every call through the process-wide session with the provider's
// time-out, and judges each reply, so a refused request fails here with its status and operation.
// It also holds the retry rule of the object-store transfers.
#include "py/support.hpp"

namespace zp = zelto::py;
namespace py = pybind11;

namespace {

constexpr const char* kNotInitialized = "The server client has no server: initialize the provider first.";
constexpr double kDefaultTimeout = 30.0;
// The server's own explanation is quoted in the error, cut to a length that keeps the message
// readable and cannot carry a large body along.
constexpr std::size_t kMaxReason = 200;

struct State : zp::ModuleState {
  py::handle module, session_module;
  py::handle n_server_url = name("server_url"), n_timeout = name("timeout"), n_session = name("session"),
             n_request = name("request"), n_status_code = name("status_code"), n_ServerError = name("ServerError"),
             s_auth = name("auth"), n_requests = name("requests"), n_exceptions = name("exceptions"), s_timeout = name("timeout"), s_params = name("params"), s_json = name("json");
};

py::object full_url(const State& st, py::handle path) {
  py::object server_url = zp::getattr(st.module, st.n_server_url);
  if (server_url.is_none()) zp::raise(PyExc_RuntimeError, kNotInitialized);
  py::object base = server_url.attr("rstrip")("/");
  py::object relative = py::str(path).attr("lstrip")("/");
  return py::str("{}/{}").attr("format")(base, relative);
}

// The server's "error" member of a JSON reply, when there is one.
std::string server_reason(py::handle response) {
  try {
    py::object body = response.attr("json")();
    if (PyDict_Check(body.ptr()) && body.contains(py::str("error"))) {
      std::string reason = py::str(body[py::str("error")]).cast<std::string>();
      if (reason.size() > kMaxReason) reason = reason.substr(0, kMaxReason) + "...";
      return reason;
    }
  } catch (py::error_already_set&) {
  }
  return std::string();
}

// Raises ServerError for a reply outside 2xx, naming the operation and the status.
void judge(const State& st, const char* method, py::handle path, py::handle response) {
  int status = zp::getattr(response, st.n_status_code).cast<int>();
  if (status >= 200 && status < 300) return;
  std::string reason_phrase = py::str(response.attr("reason")).cast<std::string>();
  std::string message = std::string(method) + " " + py::str(path).cast<std::string>() +
                        " was refused with status " + std::to_string(status);
  if (!reason_phrase.empty() && reason_phrase != "None") message += " " + reason_phrase;
  std::string reason = server_reason(response);
  if (!reason.empty()) message += ": " + reason;
  zp::log(zp::getattr(st.module, st.n_log), zp::kWarning, "%s", py::make_tuple(py::str(message)));
  py::object error = zp::getattr(st.module, st.n_ServerError)(py::str(message), py::arg("status_code") = status,
                                           py::arg("operation") = py::str(std::string(method) + " " +
                                                                          py::str(path).cast<std::string>()));
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

// One call of the server: through the session looked up now, signed unless `auth` is false.
py::object call(const zp::Args& a, const char* method, std::initializer_list<std::pair<const char*, const char*>> given) {
  const State& st = a.state<State>();
  py::handle path = a.get("path");
  py::object url = full_url(st, path);
  py::dict kwargs;
  for (const auto& [keyword, parameter] : given) {
    py::handle value = a.get(parameter);
    if (!value.is_none()) kwargs[keyword] = value;
  }
  kwargs[st.s_auth] = a.get("auth");
  kwargs[st.s_timeout] = zp::getattr(st.module, st.n_timeout);
  py::object session = zp::getattr(st.session_module, st.n_session);
  py::object request = zp::getattr(session, st.n_request);
  py::tuple positional = py::make_tuple(method, url);
  py::object response = zp::steal(PyObject_Call(request.ptr(), positional.ptr(), kwargs.ptr()));
  judge(st, method, path, response);
  return response;
}

py::object retry_on_exception(const zp::Args& a) {
  py::handle error = a[0];
  const State& st = a.state<State>();
  py::object exceptions = zp::getattr(zp::getattr(st.module, st.n_requests), st.n_exceptions);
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

py::object server_error_init(const zp::Args& a) {
  py::handle self = a.self();
  py::handle exception = PyExc_Exception;
  exception.attr("__init__")(self, a[1]);
  self.attr("status_code") = a[2];
  self.attr("operation") = a[3];
  return py::none();
}

}  // namespace

PYBIND11_MODULE(client, m) {
  State& st = zp::module_state<State>(m);
  st.module = st.hold(m);
  // Every call goes through the process-wide session, read from its module at call time.
  st.session_module = st.ModuleState::module("zelto.providers.server.session");
  m.attr("requests") = zp::import("requests");
  m.attr("log") = zp::get_logger("zelto.providers.server.client");
  m.attr("server_url") = py::none();
  m.attr("timeout") = py::float_(kDefaultTimeout);
  m.attr("DEFAULT_TIMEOUT") = py::float_(kDefaultTimeout);

  m.attr("ServerError") =
      zp::ClassBuilder(m, "ServerError", py::make_tuple(py::handle(PyExc_Exception)),
                       "The server refused a request; `status_code` and `operation` say which and how.")
          .method("__init__",
                  {zp::arg("self"), zp::arg("message"), zp::arg("status_code", py::none()),
                   zp::arg("operation", py::none())},
                  server_error_init)
          .finish();

  // Statuses of the object store that raise an exception of their own instead of HTTPError.
  m.attr("_retry_exceptions") = py::dict();

  zp::def(m, "initialize", {zp::arg("server_url"), zp::arg("timeout", py::float_(kDefaultTimeout))},
          [](const zp::Args& a) -> py::object {
            const State& st = a.state<State>();
            zp::setattr(st.module, st.n_server_url, a[0]);
            zp::setattr(st.module, st.n_timeout, a[1]);
            return py::none();
          },
          "Sets the server that relative paths resolve against and the time-out of every call.");
  zp::def(m, "get", {zp::arg("path"), zp::arg("params", py::none()), zp::arg("auth", py::bool_(true))},
          [](const zp::Args& a) { return call(a, "GET", {{"params", "params"}}); },
          "GETs the relative path; the reply is returned once judged.");
  zp::def(m, "post",
          {zp::arg("path"), zp::arg("json", py::none()), zp::arg("params", py::none()),
           zp::arg("auth", py::bool_(true))},
          [](const zp::Args& a) { return call(a, "POST", {{"json", "json"}, {"params", "params"}}); },
          "POSTs a JSON body to the relative path; the reply is returned once judged.");
  zp::def(m, "put",
          {zp::arg("path"), zp::arg("json", py::none()), zp::arg("params", py::none()),
           zp::arg("auth", py::bool_(true))},
          [](const zp::Args& a) { return call(a, "PUT", {{"json", "json"}, {"params", "params"}}); },
          "PUTs a JSON body to the relative path; the reply is returned once judged.");
  zp::def(m, "delete", {zp::arg("path"), zp::arg("params", py::none()), zp::arg("auth", py::bool_(true))},
          [](const zp::Args& a) { return call(a, "DELETE", {{"params", "params"}}); },
          "DELETEs the relative path; the reply is returned once judged.");
  zp::def(m, "_retry_on_exception", {zp::arg("exception")},
          retry_on_exception,
          "Whether an object-store transfer that raised `exception` is tried again: transport\n"
          "failures, 5xx statuses and a ranged download of the wrong length are; 4xx never.");
}
