// Python texts through the secret finders: the UTF-8 of a str (a lone surrogate carried as it
// is) or the bytes of a bytes object, masked and turned back into the same kind of object.
#include "py/masking.hpp"

namespace zelto::py {

bool text_view(py::handle value, std::string& storage, std::string_view& out) {
  PyObject* p = value.ptr();
  if (PyBytes_Check(p)) {
    out = std::string_view(PyBytes_AS_STRING(p), static_cast<std::size_t>(PyBytes_GET_SIZE(p)));
    return true;
  }
  if (!PyUnicode_Check(p)) return false;
  // An ASCII text is its own UTF-8; otherwise the interpreter's cached UTF-8, which a text with a
  // lone surrogate has none of.
  if (PyUnicode_IS_ASCII(p)) {
    out = std::string_view(static_cast<const char*>(PyUnicode_DATA(p)),
                           static_cast<std::size_t>(PyUnicode_GET_LENGTH(p)));
    return true;
  }
  Py_ssize_t size = 0;
  if (const char* data = PyUnicode_AsUTF8AndSize(p, &size)) {
    out = std::string_view(data, static_cast<std::size_t>(size));
    return true;
  }
  PyErr_Clear();
  PyObject* encoded = PyUnicode_AsEncodedString(p, "utf-8", "surrogatepass");
  if (encoded == nullptr) {
    PyErr_Clear();
    return false;
  }
  storage.assign(PyBytes_AS_STRING(encoded), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)));
  Py_DECREF(encoded);
  out = storage;
  return true;
}

bool text_of(py::handle value, std::string& out) {
  std::string storage;
  std::string_view view;
  if (!text_view(value, storage, view)) return false;
  if (view.data() == storage.data()) {
    out = std::move(storage);
  } else {
    out.assign(view);
  }
  return true;
}

py::object same_kind(py::handle like, std::string_view text) {
  if (PyBytes_Check(like.ptr())) return py::bytes(text.data(), text.size());
  return steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass"));
}

py::object masked_object(py::handle value, const mask::Rules& rules, bool keep_length) {
  std::string storage;
  std::string_view text;
  if (!text_view(value, storage, text)) return py::reinterpret_borrow<py::object>(value);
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
