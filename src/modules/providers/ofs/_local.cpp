// zelto.providers.ofs._local: the local storage provider's two process-wide objects, the session
// that names the user logged in with the local store and the one OFS client that places every
// local file. The provider readies both; the package re-exports them.
#include "py/support.hpp"

namespace zp = zelto::py;
namespace py = pybind11;

PYBIND11_MODULE(_local, m) {
  py::object session_class =
      zp::ClassBuilder(m, "LocalSession", py::tuple(),
                       "The user logged in with the local storage provider (`user`), or None.")
          .method("__init__", {zp::arg("self")},
                  [](const zp::Args& a) -> py::object {
                    a.self().attr("user") = py::none();
                    return py::none();
                  })
          .finish();
  m.attr("LocalSession") = session_class;
  m.attr("session") = session_class();
  m.attr("client") = zp::lookup("zelto.providers.ofs.burrow", "ZeltoBurrow")();
}
