// zelto.crypto.pbkdf2: the key-derivation engines by wallet version and create_key. Derivations
// with the stock engine run natively with the GIL released (100,000 iterations).
#include "py/support.hpp"

namespace zp = zelto::py;
namespace py = pybind11;
namespace core = zelto::core;

namespace {

struct State : zp::ModuleState {
  py::handle stock;
};
constexpr std::uint32_t kIterations = 100000;
}

PYBIND11_MODULE(pbkdf2, m) {
  State& st = zp::module_state<State>(m);
  m.attr("partial") = zp::lookup("functools", "partial");
  m.attr("backend") = zp::lookup("zelto.crypto", "backend");
  m.attr("hashes") = zp::import("cryptography.hazmat.primitives.hashes");
  m.attr("PBKDF2HMAC") = zp::lookup("cryptography.hazmat.primitives.kdf.pbkdf2", "PBKDF2HMAC");
  m.attr("V1_PBKDF2") = m.attr("partial")(m.attr("PBKDF2HMAC"), py::arg("algorithm") = m.attr("hashes").attr("SHA384")(),
                                          py::arg("length") = 32, py::arg("iterations") = kIterations,
                                          py::arg("backend") = m.attr("backend"));
  py::dict engines;
  engines[py::int_(1)] = m.attr("V1_PBKDF2");
  m.attr("engines") = engines;
  st.stock = st.hold(m.attr("V1_PBKDF2"));  // the stock engine, recognised at each call

  zp::def(m, "create_key", {zp::arg("secret"), zp::arg("salt", py::none()), zp::arg("length", py::int_(32))},
          [](const zp::Args& a) -> py::object {
            py::module_ m = zp::module_of(a);
            py::handle stock = a.state<State>().stock;
            py::handle secret = a[0], salt = a[1], length_arg = a[2];
            // Engine 1 as the table holds it now; only the stock engine is replaced by the native
            // derivation (which also honours `length`), any other is used as it is.
            py::object engine = m.attr("engines")[py::int_(1)];
            py::object salt_bytes = zp::truthy(salt) ? py::reinterpret_borrow<py::object>(salt) : py::bytes("");
            if (!engine.is(stock)) return engine(py::arg("salt") = salt_bytes).attr("derive")(secret);
            if (zp::is_text(secret) || PyObject_CheckBuffer(secret.ptr()) == 0) {
              zp::raise(PyExc_TypeError, std::string("secret must be bytes, not ") + Py_TYPE(secret.ptr())->tp_name);
            }
            if (zp::is_text(salt_bytes) || PyObject_CheckBuffer(salt_bytes.ptr()) == 0) {
              zp::raise(PyExc_TypeError, std::string("salt must be bytes, not ") + Py_TYPE(salt_bytes.ptr())->tp_name);
            }
            if (!PyLong_Check(length_arg.ptr()) || PyBool_Check(length_arg.ptr())) {
              zp::raise(PyExc_TypeError, "length must be an integer");
            }
            long long length = PyLong_AsLongLong(length_arg.ptr());
            if (length == -1 && PyErr_Occurred()) throw py::error_already_set();
            if (length < 1 || length > 1024) zp::raise(PyExc_ValueError, "length must be from 1 to 1024 bytes");
            zp::Buffer secret_buf(secret), salt_buf(salt_bytes);
            return zp::new_bytes(static_cast<std::size_t>(length), [&](std::uint8_t* out) {
              py::gil_scoped_release release;
              core::pbkdf2_hmac_sha384(secret_buf.view(), salt_buf.view(), kIterations,
                                       core::MutableByteView(out, static_cast<std::size_t>(length)));
            });
          },
          "Generates a key using HMACSHA384 and 100k iterations.\n\n"
          ":param secret: The bytes to derive from.\n"
          ":param salt: The salt; none or empty means no salt.\n"
          ":param length: The number of bytes of the key (32 unless told otherwise).");
}
