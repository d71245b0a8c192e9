// zelto.crypto.hash: hexadecimal digests that pass an existing digest through unchanged, which
// is what lets a password digest stand in for the password.
#include "py/support.hpp"

namespace zp = zelto::py;
namespace py = pybind11;

PYBIND11_MODULE(hash, m) {
  zp::module_state<zp::ModuleState>(m);
  py::module_ root = zp::import("zelto.crypto");
  m.attr("hashes") = root.attr("hashes");
  m.attr("_hash") = root.attr("_hash");
  zp::def(m, "get_hash", {zp::arg("data"), zp::arg("algorithm", m.attr("hashes").attr("SHA384"))},
          [](const zp::Args& a) -> py::object {
            py::module_ m = zp::module_of(a);
            py::handle data = a[0];
            py::object algorithm = py::reinterpret_borrow<py::object>(a[1])();
            Py_ssize_t length = PyObject_Length(data.ptr());
            if (length < 0) throw py::error_already_set();
            py::object wanted = algorithm.attr("digest_size").attr("__mul__")(2);
            bool needs_hash = !py::int_(length).equal(wanted);
            // The interpreter's own base-16 conversion decides, also when the length already has.
            PyObject* number = PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyLong_Type), "Oi", data.ptr(), 16);
            if (number == nullptr) {
              if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
              PyErr_Clear();
              needs_hash = true;
            } else {
              Py_DECREF(number);
            }
            if (!needs_hash) return py::reinterpret_borrow<py::object>(data);
            return m.attr("_hash")(data, algorithm);
          },
          "Tries to intelligently hash a data value.\n\n"
          "If the data is itself already a hash, it does nothing.\n\n"
          ":returns: A hexdigest string.");
}
