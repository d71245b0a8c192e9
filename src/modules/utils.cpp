// zelto.utils: the identifier value type, the IV padding helper and the default validators of
// passwords, passphrases and reminders.
#include <cstring>

#include "py/support.hpp"

namespace zp = zelto::py;
namespace py = pybind11;

namespace {

constexpr const char* kUuidDoc =
    "The identifier value of users and containers: a uuid.UUID made from UUID text, from another\n"
    "UUID value, or from 16 bytes in little-endian field order (bytes_le=).\n\n"
    "Malformed text raises ValueError.";

constexpr const char* kPadDoc =
    "Returns exactly `length` bytes holding `data`: the bytes of `data` first, zero bytes after.\n\n"
    "An IV built this way carries its random nonce in the high half, so the counter of CTR mode\n"
    "runs in the low half. Raises ValueError when `data` is longer than `length`.";

constexpr const char* kPasswordDoc =
    "Whether a password is acceptable: text of at least 8 characters, holding at least one\n"
    "letter and at least one character that is not a letter.";

constexpr const char* kPassphraseDoc =
    "Whether a passphrase is acceptable: text of at least 12 characters that is not only\n"
    "white space.";

constexpr const char* kReminderDoc =
    "Whether a reminder is acceptable: text of at most 256 characters holding at least one\n"
    "character that is not white space. Reminders are publicly readable: never put the\n"
    "passphrase itself in one.";

struct State : zp::ModuleState {
  // A handle owns no reference. The hold() call at module set-up is what keeps the uuid module
  // alive for it.
  py::handle uuid_module;
  // Keyword names for call_kw, each naming the last argument of its call; the self before it stays
  // positional.
  py::handle kw_bytes_le = kwnames({"bytes_le"}), kw_int = kwnames({"int"});
};

py::object uuid_init(const zp::Args& a) {
  State& st = a.state<State>();
  py::handle self = a.get("self"), value = a.get("value"), bytes_le = a.get("bytes_le");
  // uuid.UUID is read at each call, as the base class's own module holds it.
  py::object base = st.get(st.uuid_module, "UUID");
  // Taken from the class and not from an instance, so self has to be passed explicitly in each
  // call below.
  py::object base_init = st.get(base, "__init__");
  const bool has_value = !value.is_none();
  const bool has_bytes = !bytes_le.is_none();
  // Equal flags mean that neither or both were given: UUID() compares false with false, and a call
  // with both compares true with true.
  if (has_value == has_bytes) {
    zp::raise(PyExc_TypeError, "UUID() takes UUID text, a UUID value or bytes_le=, exactly one of them");
  }
  if (has_bytes) {
    // Only bytes objects are taken, not other buffers. The first three fields are byte-swapped:
    // bytes 00 01 02 03 04 05 06 07 at the front give text starting 03020100-0504-0706.
    if (!PyBytes_Check(bytes_le.ptr()) || PyBytes_GET_SIZE(bytes_le.ptr()) != 16) {
      zp::raise(PyExc_ValueError, "bytes_le must be 16 bytes");
    }
    zp::call_kw(base_init, st.kw_bytes_le, self, bytes_le);
    return py::none();
  }
  // Text goes to uuid.UUID as its first argument, and its parser raises the ValueError for
  // malformed text.
  if (zp::is_text(value)) {
    zp::call(base_init, self, value);
    return py::none();
  }
  const int is_uuid = PyObject_IsInstance(value.ptr(), base.ptr());
  // PyObject_IsInstance answers -1 with a Python error set, which must not be read as a yes.
  if (is_uuid < 0) throw py::error_already_set();
  if (is_uuid == 0) {
    zp::raise(PyExc_TypeError, std::string("UUID value must be text or a UUID, not ") + Py_TYPE(value.ptr())->tp_name);
  }
  // The 128-bit integer carries the value over exactly, from a plain uuid.UUID as well as from
  // this subclass.
  zp::call_kw(base_init, st.kw_int, self, st.get(value, "int"));
  return py::none();
}

py::object pad(const zp::Args& a) {
  zp::Buffer data(a[0]);
  if (zp::is_text(a[0])) zp::raise(PyExc_TypeError, "pad() needs bytes, not str");
  Py_ssize_t length = PyNumber_AsSsize_t(a[1].ptr(), PyExc_OverflowError);
  // The call returns -1 both for the number -1 and for an error. A real -1 goes on to the
  // ValueError below, while a number too large for Py_ssize_t raises OverflowError here.
  if (length == -1 && PyErr_Occurred()) throw py::error_already_set();
  auto view = data.view();
  // The sign is tested first, because a negative length cast to size_t would become huge and pass
  // the comparison.
  if (length < 0 || view.size() > static_cast<std::size_t>(length)) {
    zp::raise(PyExc_ValueError, "pad() length must be at least the length of the data");
  }
  return zp::new_bytes(static_cast<std::size_t>(length), [&](std::uint8_t* out) {
    // An empty view may have a null pointer, which memcpy must not be given even for zero bytes.
    // With 8 bytes of data and length 16, 8 bytes are copied here and 8 zeros follow.
    if (!view.empty()) std::memcpy(out, view.data(), view.size());
    std::memset(out + view.size(), 0, static_cast<std::size_t>(length) - view.size());
  });
}

// Counts characters, letters and non-blank characters of a text; false for non-text.
struct TextStats {
  // Letters and non-blank characters overlap, a letter being counted in both, so the two do not
  // add up to the length.
  Py_ssize_t length = 0, letters = 0, non_blank = 0;
};
bool text_stats(py::handle value, TextStats& s) {
  if (!zp::is_text(value)) return false;
  PyObject* t = value.ptr();
  // Counts code points, not UTF-8 bytes, so "é" as a single character is one and also counts as a
  // letter.
  s.length = PyUnicode_GET_LENGTH(t);
  for (Py_ssize_t i = 0; i < s.length; ++i) {
    Py_UCS4 c = PyUnicode_READ_CHAR(t, i);
    if (Py_UNICODE_ISALPHA(c)) ++s.letters;
    if (!Py_UNICODE_ISSPACE(c)) ++s.non_blank;
  }
  return true;
}

}  // namespace

PYBIND11_MODULE(utils, m) {
  State& st = zp::module_state<State>(m);
  py::module_ uuid = zp::import("uuid");
  st.uuid_module = st.hold(uuid);
  // The empty __slots__ adds no instance attributes to those of uuid.UUID.
  m.attr("UUID") = zp::ClassBuilder(m, "UUID", py::make_tuple(uuid.attr("UUID")), kUuidDoc)
                       .attr("__slots__", py::tuple())
                       .method("__init__", {zp::arg("self"), zp::arg("value", py::none()), zp::arg("bytes_le", py::none())},
                               uuid_init)
                       .finish();
  zp::def(m, "pad", {zp::arg("data"), zp::arg("length")}, pad, kPadDoc);
  zp::def(m, "is_password_valid", {zp::arg("password")}, [](const zp::Args& a) -> py::object {
    TextStats s;
    // Fewer letters than characters means that some character is not a letter: "abcdefg1" passes
    // with 7 of 8, "abcdefgh" fails with 8 of 8. A value that is not text gives False, not an
    // error.
    return py::bool_(text_stats(a[0], s) && s.length >= 8 && s.letters >= 1 && s.letters < s.length);
  }, kPasswordDoc);
  zp::def(m, "is_passphrase_valid", {zp::arg("passphrase")}, [](const zp::Args& a) -> py::object {
    TextStats s;
    // Twelve blanks are long enough but have no non-blank character, so they are refused.
    return py::bool_(text_stats(a[0], s) && s.length >= 12 && s.non_blank >= 1);
  }, kPassphraseDoc);
  zp::def(m, "is_reminder_valid", {zp::arg("reminder")}, [](const zp::Args& a) -> py::object {
    TextStats s;
    // Exactly 256 characters still pass. Empty text fails by having no non-blank character, so no
    // lower bound on the length is needed.
    return py::bool_(text_stats(a[0], s) && s.length <= 256 && s.non_blank >= 1);
  }, kReminderDoc);
}
