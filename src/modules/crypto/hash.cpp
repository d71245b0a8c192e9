// zelto.crypto.hash: hexadecimal digests that pass an existing digest through unchanged, which
// is what lets a password digest stand in for the password.
#include "py/support.hpp"

namespace zp = zelto::py;
namespace py = pybind11;

namespace {

struct State : zp::ModuleState {
  py::handle two, sixteen;
};

py::object get_hash(const zp::Args& a) {
  State& st = a.state<State>();
  py::handle data = a.get("data");
  py::object algorithm = zp::call(a.get("algorithm"));
  Py_ssize_t length = PyObject_Length(data.ptr());
  if (length < 0) return zp::pending_error();
  py::object wanted = st.method(st.get(algorithm, "digest_size"), "__mul__", st.two);
  bool needs_hash = !zp::equal(py::int_(length), wanted);
  // The interpreter's own base-16 conversion decides, also when the length already has.
  PyObject* stack[2] = {data.ptr(), st.sixteen.ptr()};
  PyObject* number = PyObject_Vectorcall(reinterpret_cast<PyObject*>(&PyLong_Type), stack, 2, nullptr);
  if (number == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) return zp::pending_error();
    PyErr_Clear();
    needs_hash = true;
  } else {
    Py_DECREF(number);
  }
  if (!needs_hash) return py::reinterpret_borrow<py::object>(data);
  return zp::call(st.lookup("_hash"), data, algorithm);
}

}  // namespace

PYBIND11_MODULE(hash, m) {
  State& st = zp::module_state<State>(m);
  st.two = st.hold(py::int_(2));
  st.sixteen = st.hold(py::int_(16));
  py::module_ root = zp::import("zelto.crypto");
  m.attr("hashes") = root.attr("hashes");
  m.attr("_hash") = root.attr("_hash");
  zp::def(m, "get_hash", {zp::arg("data"), zp::arg("algorithm", m.attr("hashes").attr("SHA384"))}, get_hash,
          "Tries to intelligently hash a data value.\n\n"
          "If the data is itself already a hash, it does nothing.\n\n"
          ":returns: A hexdigest string.");
}
