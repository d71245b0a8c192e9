// The server layer's replies, shared by the modules that call the server: a reply decoded with its
// errors cleaned of the request's secrets, and ServerError, which the session module defines and
// the client re-exports, raised for a reply the server should not have given.
#pragma once

#include <string>

#include "py/support.hpp"

namespace zelto::server {

namespace py = pybind11;

// ServerError(message, status_code=None, operation=None): made once, by the session module at its
// load, under the name and module applications know it by (zelto.providers.server.client).
py::object make_server_error_class(py::module_ session);

// response.json(); a reply that cannot be decoded raises the decoder's error cleaned of the
// secrets of the request that the reply answers.
py::object reply_json(py::handle response);

// A reply the server should not have given (`response` may be None): `message` is logged on `log`
// at `level`, then raised as ServerError(message, status_code=<the reply's status>,
// operation=operation).
[[noreturn]] void raise_server_error(py::handle response, const std::string& message,
                                     const std::string& operation, py::handle log, int level);

}  // namespace zelto::server
