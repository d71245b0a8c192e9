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

py::object full_url(py::module_ m, py::handle path) {
  py::object server_url = m.attr("server_url");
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
void judge(py::module_ m, const char* method, py::handle path, py::handle response) {
  int status = response.attr("status_code").cast<int>();
  if (status >= 200 && status < 300) return;
  std::string reason_phrase = py::str(response.attr("reason")).cast<std::string>();
  std::string message = std::string(method) + " " + py::str(path).cast<std::string>() +
                        " was refused with status " + std::to_string(status);
  if (!reason_phrase.empty() && reason_phrase != "None") message += " " + reason_phrase;
  std::string reason = server_reason(response);
  if (!reason.empty()) message += ": " + reason;
  zp::log(m.attr("log"), zp::kWarning, "%s", py::make_tuple(py::str(message)));
  py::object error = m.attr("ServerError")(py::str(message), py::arg("status_code") = status,
                                           py::arg("operation") = py::str(std::string(method) + " " +
                                                                          py::str(path).cast<std::string>()));
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

// One call of the server: through the session looked up now, signed unless `auth` is false.
py::object call(py::module_ m, const char* method, py::handle path, py::dict kwargs, py::handle auth) {
  py::object url = full_url(m, path);
  py::object session = zp::lookup("zelto.providers.server.session", "session");
  kwargs["auth"] = auth;
  kwargs["timeout"] = m.attr("timeout");
  py::object response = session.attr("request")(method, url, **kwargs);
  judge(m, method, path, response);
  return response;
}

py::dict only_given(std::initializer_list<std::pair<const char*, py::handle>> items) {
  py::dict out;
  for (const auto& [name, value] : items) {
    if (!value.is_none()) out[name] = value;
  }
  return out;
}

py::object retry_on_exception(py::module_ m, const zp::Args& a) {
  py::handle error = a[0];
  py::object exceptions = m.attr("requests").attr("exceptions");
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
          [m](const zp::Args& a) -> py::object {
            m.attr("server_url") = a[0];
            m.attr("timeout") = a[1];
            return py::none();
          },
          "Sets the server that relative paths resolve against and the time-out of every call.");
  zp::def(m, "get", {zp::arg("path"), zp::arg("params", py::none()), zp::arg("auth", py::bool_(true))},
          [m](const zp::Args& a) {
            return call(m, "GET", a[0], only_given({{"params", a[1]}}), a[2]);
          },
          "GETs the relative path; the reply is returned once judged.");
  zp::def(m, "post",
          {zp::arg("path"), zp::arg("json", py::none()), zp::arg("params", py::none()),
           zp::arg("auth", py::bool_(true))},
          [m](const zp::Args& a) {
            return call(m, "POST", a[0], only_given({{"json", a[1]}, {"params", a[2]}}), a[3]);
          },
          "POSTs a JSON body to the relative path; the reply is returned once judged.");
  zp::def(m, "put",
          {zp::arg("path"), zp::arg("json", py::none()), zp::arg("params", py::none()),
           zp::arg("auth", py::bool_(true))},
          [m](const zp::Args& a) {
            return call(m, "PUT", a[0], only_given({{"json", a[1]}, {"params", a[2]}}), a[3]);
          },
          "PUTs a JSON body to the relative path; the reply is returned once judged.");
  zp::def(m, "delete", {zp::arg("path"), zp::arg("params", py::none()), zp::arg("auth", py::bool_(true))},
          [m](const zp::Args& a) {
            return call(m, "DELETE", a[0], only_given({{"params", a[1]}}), a[2]);
          },
          "DELETEs the relative path; the reply is returned once judged.");
  zp::def(m, "_retry_on_exception", {zp::arg("exception")},
          [m](const zp::Args& a) { return retry_on_exception(m, a); },
          "Whether an object-store transfer that raised `exception` is tried again: transport\n"
          "failures, 5xx statuses and a ranged download of the wrong length are; 4xx never.");
}
