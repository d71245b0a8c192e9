// JSON replies decoded straight from their UTF-8 bytes into Python objects, with no text copy of
// the whole body: the core parser reports each value and the objects are built as the HTTP
// library's decoder builds them from the text. What is not decoded exactly so is left to that
// decoder.
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "py/support.hpp"

namespace zelto::py {

namespace {

namespace json = core::json;

// Builds the objects of one document. A handler call that fails stops the parse: with a Python
// error pending when the interpreter failed (memory), without one when the document is not ours to
// decode after all (an integer beyond the interpreter's digit limit).
class Builder final : public json::Handler {
 public:
  Builder() = default;
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;
  ~Builder() override {
    for (Name& name : names_) Py_XDECREF(name.text);
  }

  py::object result() { return std::move(result_); }

  bool null() override { return add(Py_NewRef(Py_None)); }
  bool boolean(bool value) override { return add(Py_NewRef(value ? Py_True : Py_False)); }
  bool integer(std::string_view text) override;
  bool real(std::string_view text) override;
  bool constant(json::Constant value) override;
  bool string(const json::Text& text) override { return add(make_text(text)); }
  bool key(const json::Text& text) override {
    PyObject* name = make_name(text);
    if (name == nullptr) return false;
    open_.back().key = steal(name);
    return true;
  }
  bool begin_array() override { return begin(PyList_New(0), false); }
  bool begin_object() override { return begin(PyDict_New(), true); }
  bool end_array() override { return end(); }
  bool end_object() override { return end(); }

 private:
  struct Open {
    py::object container;
    py::object key;  // an object's member name whose value comes next
    bool object;
  };
  // A member name made recently, found again by its bytes as written: documents repeat the same
  // few names, and the decoders share one text object per name too.
  struct Name {
    std::string_view raw;
    PyObject* text = nullptr;
  };
  static constexpr std::size_t kNames = 64, kNameBytes = 32;

  static PyObject* make_text(const json::Text& text);
  PyObject* make_name(const json::Text& text);

  // Places a new value (a new reference, or nullptr for a failure) in the open container, or
  // makes it the result.
  bool add(PyObject* value) {
    if (value == nullptr) return false;
    py::object held = steal(value);
    if (open_.empty()) {
      result_ = std::move(held);
      return true;
    }
    Open& top = open_.back();
    if (!top.object) return PyList_Append(top.container.ptr(), value) == 0;
    // As dict assignment does: a repeated name keeps its first place and takes the last value.
    const int set = PyDict_SetItem(top.container.ptr(), top.key.ptr(), value);
    top.key = py::object();
    return set == 0;
  }
  bool begin(PyObject* container, bool object) {
    if (container == nullptr) return false;
    open_.push_back(Open{steal(container), py::object(), object});
    return true;
  }
  // A container is placed in its parent once complete, as the decoders place it.
  bool end() {
    py::object done = std::move(open_.back().container);
    open_.pop_back();
    return add(done.release().ptr());
  }

  std::vector<Open> open_;
  std::array<Name, kNames> names_{};
  py::object result_;
};

PyObject* Builder::make_text(const json::Text& text) {
  static constexpr Py_UCS4 kMaxChar[] = {0x7F, 0xFF, 0xFFFF, 0x10FFFF};
  PyObject* made =
      PyUnicode_New(static_cast<Py_ssize_t>(text.length), kMaxChar[static_cast<int>(text.range)]);
  if (made == nullptr || text.length == 0) return made;
  switch (PyUnicode_KIND(made)) {
    case PyUnicode_1BYTE_KIND:
      json::decode(text, PyUnicode_1BYTE_DATA(made));
      break;
    case PyUnicode_2BYTE_KIND:
      json::decode(text, PyUnicode_2BYTE_DATA(made));
      break;
    default:
      json::decode(text, PyUnicode_4BYTE_DATA(made));
      break;
  }
  return made;
}

PyObject* Builder::make_name(const json::Text& text) {
  if (text.raw.size() > kNameBytes) return make_text(text);
  // FNV-1a over the bytes as written: equal bytes are an equal name.
  std::uint32_t hash = 2166136261u;
  for (char c : text.raw) hash = (hash ^ static_cast<std::uint8_t>(c)) * 16777619u;
  Name& slot = names_[hash % kNames];
  if (slot.text != nullptr && slot.raw == text.raw) return Py_NewRef(slot.text);
  PyObject* made = make_text(text);
  if (made == nullptr) return nullptr;
  Py_XSETREF(slot.text, Py_NewRef(made));
  slot.raw = text.raw;
  return made;
}

bool Builder::integer(std::string_view text) {
  const bool negative = text.front() == '-';
  const std::string_view digits = text.substr(negative ? 1 : 0);
  if (digits.size() <= 18) {  // fits in 63 bits
    long long value = 0;
    for (char digit : digits) value = value * 10 + (digit - '0');
    return add(PyLong_FromLongLong(negative ? -value : value));
  }
  const std::string written(text);
  PyObject* value = PyLong_FromString(written.c_str(), nullptr, 10);
  // Beyond the interpreter's limit of digits for a conversion: the library's decoder raises the
  // interpreter's own ValueError for it.
  if (value == nullptr && PyErr_ExceptionMatches(PyExc_ValueError)) PyErr_Clear();
  return add(value);
}

// The interpreter's own conversion of a number's text, as float(text) makes it: correctly
// rounded, "1E400" is infinity, "-0.0" keeps its sign.
bool Builder::real(std::string_view text) {
  std::array<char, 64> small;
  std::string large;
  const char* written;
  if (text.size() < small.size()) {
    std::memcpy(small.data(), text.data(), text.size());
    small[text.size()] = '\0';
    written = small.data();
  } else {
    large.assign(text);
    written = large.c_str();
  }
  const double value = PyOS_string_to_double(written, nullptr, nullptr);
  if (value == -1.0 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_ValueError)) PyErr_Clear();
    return false;
  }
  return add(PyFloat_FromDouble(value));
}

bool Builder::constant(json::Constant value) {
  // The values float("nan"), float("inf") and float("-inf") give.
  const char* written = value == json::Constant::NaN        ? "nan"
                        : value == json::Constant::Infinity ? "inf"
                                                            : "-inf";
  const double number = PyOS_string_to_double(written, nullptr, nullptr);
  if (number == -1.0 && PyErr_Occurred()) return false;
  return add(PyFloat_FromDouble(number));
}

}  // namespace

// The GIL stays held throughout: building the objects needs it and takes most of the time. A
// first pass that checked the text without the GIL would free other threads for that pass only,
// and add it to every large reply (half again the time of a reply of long texts, a tenth more for
// one of many small objects).
std::optional<py::object> decode_json_reply(core::ByteView utf8, bool constants) {
  const std::string_view text(reinterpret_cast<const char*>(utf8.data()), utf8.size());
  json::Options options;
  options.constants = constants;
  return python_errors_only([&]() -> std::optional<py::object> {
    Builder builder;
    if (json::parse(text, builder, options) == json::Result::Ok) return builder.result();
    if (PyErr_Occurred()) throw py::error_already_set();
    return std::nullopt;
  });
}

}  // namespace zelto::py
