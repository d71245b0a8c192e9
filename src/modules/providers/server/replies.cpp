// The server layer's replies: decoding with clean errors, and ServerError.
#include "modules/providers/server/replies.hpp"

namespace zp = zelto::py;

namespace zelto::server {

namespace {

// Tracebacks print this path, and pickle looks the class up through it, so `ServerError` has to be
// reachable under that module.
constexpr const char* kErrorModule = "zelto.providers.server.client";

py::object server_error_init(const zp::Args& a) {
  py::handle self = a.get("self");
  py::handle exception = PyExc_Exception;
  // Resets `args` to the message alone, so str(error) stays the plain message even when the status
  // and operation were passed by position.
  exception.attr("__init__")(self, a.get("message"));
  self.attr("status_code") = a.get("status_code");
  self.attr("operation") = a.get("operation");
  return py::none();
}

}  // namespace

py::object make_server_error_class(py::module_ session) {
  return zp::ClassBuilder(session, "ServerError", py::make_tuple(py::handle(PyExc_Exception)),
                          "The server refused a request; `status_code` and `operation` say which and how.")
      .attr("__module__", py::str(kErrorModule))
      .method("__init__",
              {zp::arg("self"), zp::arg("message"), zp::arg("status_code", py::none()),
               zp::arg("operation", py::none())},
              server_error_init)
      .finish();
}

py::object reply_json(py::handle response) {
  try {
    return response.attr("json")();
  } catch (py::error_already_set& e) {
    // Only the reply is known here; `request` in the session also fills in the URL, token, headers
    // and body.
    zp::CallParts call;
    call.response = response;
    zp::raise_without_secrets(e, call);
  }
}

void raise_server_error(py::handle response, const std::string& message, const std::string& operation,
                        py::handle log, int level) {
  py::str text(message);
  // The message goes in as an argument, so a percent sign in it, as in a URL holding `%20`, is not
  // read as a format.
  zp::log(log, level, "%s", py::make_tuple(text));
  py::object status = response.is_none() ? py::none() : zp::getattr_or_none(response, "status_code");
  // Looked up at each raise because the class exists only once the session module's load has set
  // it, as its last step.
  py::object error_class = zp::lookup("zelto.providers.server.session", "ServerError");
  zp::raise_instance(
      error_class(text, py::arg("status_code") = status, py::arg("operation") = py::str(operation)));
}

}  // namespace zelto::server
