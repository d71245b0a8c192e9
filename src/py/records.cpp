// Python face of the binary records: objects with build(value) and parse(data) over the native
// codec. Parsed values are construct Containers and failures are construct's own error classes,
// so code written against construct records keeps working.
#include <string>

#include "py/support.hpp"

namespace zelto::py {

namespace rec = core::record;

namespace {

// Failures found while gathering the values take their exception class from raise_record_error, so
// one place decides which class stands for which reason.
[[noreturn]] void raise_build(rec::RecordError::Reason reason, std::vector<std::string> path,
                              const std::string& detail) {
  raise_record_error(rec::RecordError(reason, false, std::move(path), detail));
}

// The interned names of a schema's fields in the order collect() and record_value_into() visit
// them: each field, then the fields of a nested record, depth first.
void flatten_names(const rec::Schema& schema, py::list& names) {
  // A schema a, b{c, d}, e gives a, b, c, d, e. Readers of the list step through it without any
  // names to match against, so this order must change together with collect() and
  // record_value_into().
  for (const rec::Field& field : schema.fields) {
    names.append(steal(PyUnicode_InternFromString(field.name)));
    if (field.kind == rec::Kind::Nested) flatten_names(*field.nested, names);
  }
}

py::tuple field_names(const rec::Schema& schema) {
  py::list names;
  flatten_names(schema, names);
  return py::tuple(names);
}

// The name of the field at `cursor` when the names are at hand, else one made now.
py::object next_name(const rec::Field& field, PyObject* const*& cursor) {
  // The cursor is taken by reference, so nested calls move the same one on. There is no check for
  // the end: this must run exactly once per field, nested ones included. A null cursor stays null
  // for the whole walk.
  if (cursor != nullptr) return py::reinterpret_borrow<py::object>(*cursor++);
  return steal(PyUnicode_InternFromString(field.name));
}

// The path is gathered as plain pointers to the schema's names and turned into strings here, so a
// build that succeeds makes no strings for it.
[[noreturn]] void raise_build(rec::RecordError::Reason reason, const std::vector<const char*>& path,
                              const std::string& detail) {
  raise_build(reason, std::vector<std::string>(path.begin(), path.end()), detail);
}

// Fills `out` from the mapping `value` in schema order, checking what the codec cannot see.
void collect(const rec::Schema& schema, py::handle value, std::vector<const char*>& path,
             std::vector<rec::BuildValue>& out, std::vector<py::object>& keep, PyObject* const*& names) {
  // out[i] belongs to schema.fields[i]; the codec is later given the two side by side.
  out.resize(schema.fields.size());
  for (std::size_t i = 0; i < schema.fields.size(); ++i) {
    const rec::Field& field = schema.fields[i];
    path.push_back(field.name);
    // KeyError for a missing field, as construct. construct's Container keeps dict's item lookup.
    py::object key = next_name(field, names);
    py::object item;
    // A dict subclass with its own __getitem__ has another subscript slot, so it takes the general
    // lookup below, as does any mapping that is not a dict.
    if (PyDict_CheckExact(value.ptr()) ||
        (PyDict_Check(value.ptr()) && Py_TYPE(value.ptr())->tp_as_mapping->mp_subscript == PyDict_Type.tp_as_mapping->mp_subscript)) {
      PyObject* found = PyDict_GetItemWithError(value.ptr(), key.ptr());
      if (found == nullptr) {
        // A null result with no error set means the key is absent. An error already set, for
        // example from comparing keys, is passed on as it is.
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key.ptr());
        throw py::error_already_set();
      }
      // The lookup gave a borrowed reference. An own one is needed because __index__ below can run
      // Python code that drops the item from the mapping.
      item = py::reinterpret_borrow<py::object>(found);
    } else {
      item = steal(PyObject_GetItem(value.ptr(), key.ptr()));
    }
    switch (field.kind) {
      case rec::Kind::U64: {
        // Takes ints and whatever has __index__, so True builds as 1 while 1.0 is refused. An
        // error raised by __index__ itself is replaced by the field error too.
        PyObject* index = PyNumber_Index(item.ptr());
        if (index == nullptr) {
          PyErr_Clear();
          raise_build(rec::RecordError::Reason::OutOfRange, path,
                      "struct '<Q' error during building, given value of type " +
                          std::string(Py_TYPE(item.ptr())->tp_name));
        }
        py::object number = py::reinterpret_steal<py::object>(index);
        unsigned long long v = PyLong_AsUnsignedLongLong(number.ptr());
        // The all-ones result is also the valid value 18446744073709551615, so the pending error
        // decides. -1 and 2**64 both end here as out of range.
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
          PyErr_Clear();
          raise_build(rec::RecordError::Reason::OutOfRange, path,
                      "struct '<Q' error during building, given value " + py::str(number).cast<std::string>());
        }
        out[i].number = v;
        break;
      }
      case rec::Kind::Fixed:
      case rec::Kind::Var: {
        // A bytearray or a memoryview passes; a str, a list or None does not.
        if (is_text(item) || PyObject_CheckBuffer(item.ptr()) == 0) {
          raise_build(rec::RecordError::Reason::NotBytes, path,
                      "given non-bytes value of type " + std::string(Py_TYPE(item.ptr())->tp_name));
        }
        // Other buffers are copied into a bytes object, so changing a bytearray afterwards cannot
        // alter what is built.
        if (!is_bytes(item)) item = py::reinterpret_steal<py::object>(PyBytes_FromObject(item.ptr()));
        if (!item) throw py::error_already_set();
        out[i].bytes = bytes_view(item);
        // The view above points into this object's storage. The reference held in `keep` must last
        // until the codec has written the record; growing the vector moves references, not the
        // bytes.
        keep.push_back(item);
        break;
      }
      case rec::Kind::Nested:
        // The nested mapping fills this field's children, with the same path, kept objects and
        // name cursor, so an error inside names the outer field first.
        collect(*field.nested, item, path, out[i].children, keep, names);
        break;
    }
    path.pop_back();
  }
}

}  // namespace

void raise_record_error(const rec::RecordError& error) {
  py::module_ construct = import("construct");
  // Any reason without a case below is raised as StreamError.
  const char* cls = "StreamError";
  switch (error.reason()) {
    case rec::RecordError::Reason::OutOfRange:
      cls = "FormatFieldError";
      break;
    case rec::RecordError::Reason::NotBytes:
      cls = "StringError";
      break;
    default:
      break;
  }
  raise(construct.attr(cls), error.what());
}

namespace {

// construct's Container is a dict subclass that keeps dict's own item storage, so its items are
// set as a dict's. The class is read from the construct module at each call.
py::object record_value_into(const rec::Schema& schema, const std::vector<rec::Value>& fields, py::handle container_class,
                             PyObject* const*& names) {
  // Each nested record gets a container of its own from the same class. `fields` must hold one
  // value per schema field, in schema order; the lengths are not compared.
  py::object value = steal(PyObject_CallNoArgs(container_class.ptr()));
  // Tested on the instance, since the class comes from the caller or from the module at run time.
  // One that overrides item assignment is filled through PyObject_SetItem, so its override runs.
  const bool plain_items = PyDict_Check(value.ptr()) &&
                           Py_TYPE(value.ptr())->tp_as_mapping->mp_ass_subscript == PyDict_Type.tp_as_mapping->mp_ass_subscript;
  for (std::size_t i = 0; i < schema.fields.size(); ++i) {
    const rec::Field& field = schema.fields[i];
    const rec::Value& v = fields[i];
    py::object key = next_name(field, names);
    py::object item;
    switch (field.kind) {
      case rec::Kind::U64:
        item = steal(PyLong_FromUnsignedLongLong(v.number));
        break;
      case rec::Kind::Fixed:
      case rec::Kind::Var:
        // Copied out, so the finished container does not depend on the buffer that was parsed.
        item = to_bytes(v.bytes);
        break;
      case rec::Kind::Nested:
        item = record_value_into(*field.nested, v.children, container_class, names);
        break;
    }
    const int r = plain_items ? PyDict_SetItem(value.ptr(), key.ptr(), item.ptr())
                              : PyObject_SetItem(value.ptr(), key.ptr(), item.ptr());
    if (r != 0) throw py::error_already_set();
  }
  return value;
}

}  // namespace

// Finds the Container class itself and makes each name as it goes. The overloads below spare a
// caller who already has the class, or the names too, that work.
py::object record_value(const rec::Schema& schema, const std::vector<rec::Value>& fields) {
  py::object container_name = steal(PyUnicode_InternFromString("Container"));
  PyObject* const* names = nullptr;
  return record_value_into(schema, fields, steal(PyObject_GetAttr(import("construct").ptr(), container_name.ptr())), names);
}

py::object record_value(const rec::Schema& schema, const std::vector<rec::Value>& fields, py::handle container_class) {
  PyObject* const* names = nullptr;
  return record_value_into(schema, fields, container_class, names);
}

py::object record_value(const rec::Schema& schema, const std::vector<rec::Value>& fields, py::handle container_class,
                        py::handle names) {
  // `names` must be the tuple record_field_names() gives for this very schema. The cursor points
  // into the tuple's own item array, so the tuple has to stay alive during the call.
  PyObject* const* cursor = &PyTuple_GET_ITEM(names.ptr(), 0);
  return record_value_into(schema, fields, container_class, cursor);
}

py::bytes build_record_value(const rec::Schema& schema, py::handle value, py::handle names) {
  std::vector<rec::BuildValue> fields;
  // Declared here so that the bytes objects behind the views in `fields` live until build_record
  // has returned.
  std::vector<py::object> keep;
  std::vector<const char*> path;
  PyObject* const* cursor = names ? &PyTuple_GET_ITEM(names.ptr(), 0) : nullptr;
  collect(schema, value, path, fields, keep, cursor);
  return build_record(schema, fields);
}

py::tuple record_field_names(const rec::Schema& schema) { return field_names(schema); }

py::object make_record(py::module_ m, const char* name, const rec::Schema& schema) {
  // Both functions below capture this pointer, so the schema must outlive the record object and
  // any reference taken to its functions.
  const rec::Schema* s = &schema;
  py::object record_class = ClassBuilder(m, "Record", py::tuple(), "A binary record of the library.")
                                .method("__repr__", {arg("self")},
                                        [](const Args& a) -> py::object {
                                          return py::str("<Record {}>").format(a.self().attr("name"));
                                        })
                                .finish();
  py::object record = record_class();
  std::string module_name = m.attr("__name__").cast<std::string>();
  record.attr("name") = py::str(name);
  // Set on the instance, not the class, so it is called without a self and a[0] is the mapping.
  // The names are made once and travel in the closure.
  record.attr("build") = make_function(FunctionSpec{
      "build", std::string(name) + ".build", module_name, "Builds the record's bytes from a mapping of its fields.",
      {arg("value")}, [s](const Args& a) -> py::object { return build_record_value(*s, a[0], a.closure(0)); },
      py::object(), py::make_tuple(field_names(schema))});
  record.attr("parse") = make_function(FunctionSpec{
      "parse", std::string(name) + ".parse", module_name, "Parses the record that begins at the first byte.",
      {arg("data")}, [s](const Args& a) -> py::object {
        // Holds the caller's buffer while its bytes are parsed and copied into the container; an
        // object without a buffer fails here, before any parsing.
        Buffer buffer(a[0]);
        return python_errors_only([&]() -> py::object {
          rec::Parsed parsed = rec::parse(*s, buffer.view());
          py::object container_name = steal(PyUnicode_InternFromString("Container"));
          py::object container_class = steal(PyObject_GetAttr(import("construct").ptr(), container_name.ptr()));
          // Each call starts a fresh cursor at the first name, as the walk uses it up.
          PyObject* const* names = &PyTuple_GET_ITEM(a.closure(0).ptr(), 0);
          return record_value_into(*s, parsed.fields, container_class, names);
        });
      },
      py::object(), py::make_tuple(field_names(schema))});
  return record;
}

py::bytes build_record(const rec::Schema& schema, const std::vector<rec::BuildValue>& fields) {
  return python_errors_only([&]() -> py::bytes {
    // The size is worked out first so that the codec writes straight into a bytes object of
    // exactly that length. Both calls must see the same fields, and the views in them must still
    // be valid.
    const std::size_t size = rec::built_size(schema, fields);
    return new_bytes_native(size, [&](std::uint8_t* out) { rec::build(schema, fields, core::MutableByteView(out, size)); });
  });
}

}  // namespace zelto::py
