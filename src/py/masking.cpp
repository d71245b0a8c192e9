// Python texts through the secret finders: the UTF-8 of a str (a lone surrogate carried as it
// is) or the bytes of a bytes object, masked and turned back into the same kind of object.
#include "py/masking.hpp"

namespace zelto::py {

bool text_of(py::handle value, std::string& out) {
  PyObject* p = value.ptr();
  if (PyUnicode_Check(p)) {
    Py_ssize_t size = 0;
    // The interpreter's cached UTF-8 first; a text with a lone surrogate has none.
    if (const char* data = PyUnicode_AsUTF8AndSize(p, &size)) {
      out.assign(data, static_cast<std::size_t>(size));
      return true;
    }
    PyErr_Clear();
    PyObject* encoded = PyUnicode_AsEncodedString(p, "utf-8", "surrogatepass");
    if (encoded == nullptr) {
      PyErr_Clear();
      return false;
    }
    out.assign(PyBytes_AS_STRING(encoded), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)));
    Py_DECREF(encoded);
    return true;
  }
  if (PyBytes_Check(p)) {
    out.assign(PyBytes_AS_STRING(p), static_cast<std::size_t>(PyBytes_GET_SIZE(p)));
    return true;
  }
  return false;
}

py::object same_kind(py::handle like, std::string_view text) {
  if (PyBytes_Check(like.ptr())) return py::bytes(text.data(), text.size());
  return steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass"));
}

py::object masked_object(py::handle value, const mask::Rules& rules, bool keep_length) {
  std::string text;
  if (!text_of(value, text)) return py::reinterpret_borrow<py::object>(value);
  mask::Spans spans = mask::find(text, rules);
  if (spans.empty()) return py::reinterpret_borrow<py::object>(value);
  const bool utf8 = PyUnicode_Check(value.ptr());
  return same_kind(value,
                   keep_length ? mask::masked_keeping_length(text, spans, utf8) : mask::masked(text, spans));
}

bool is_secret_key(py::handle name) {
  if (!PyUnicode_Check(name.ptr())) return false;
  std::string text;
  return text_of(name, text) && mask::is_secret_name(text);
}

bool is_secret_pair(py::handle item) {
  const bool pair = (PyTuple_Check(item.ptr()) || PyList_Check(item.ptr())) && py::len(item) == 2;
  return pair && is_secret_key(item[py::int_(0)]);
}

}  // namespace zelto::py
