// zelto.providers: the scope through which every part of the library reaches the current
// provider. The provider in force is the package attribute `provider`, read at each get().
#include "py/support.hpp"

namespace zp = zelto::py;
namespace py = pybind11;

PYBIND11_MODULE(_provider, m) {
  py::object provider_class =
      zp::ClassBuilder(m, "Provider", py::tuple(),
                       "The provider in force until a real one is installed: nobody is logged in.")
          .method("__init__", {zp::arg("self")},
                  [](const zp::Args& a) -> py::object {
                    a.self().attr("session") = zp::import("types").attr("SimpleNamespace")(py::arg("user") = py::none());
                    return py::none();
                  })
          .finish();
  m.attr("Provider") = provider_class;
  m.attr("provider") = provider_class();
  zp::def(m, "get", {},
          [](const zp::Args&) -> py::object {
            // A scope whose entry yields the current provider; its exit always runs and lets every
            // error pass. Scopes nest freely: nothing is held while one is open.
            py::object current = zp::lookup("zelto.providers", "provider");
            return zp::import("contextlib").attr("nullcontext")(current);
          },
          "Returns a scope whose entry yields the current provider.");
}
