// Internal to the binding support: Python texts through the secret finders of the core, and the one
// bounded walk over the values a body, a reply or an exception holds. The units that use them
// (log lines, a call's secrets, the cleaning of errors) each bring the policy of their walk.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/mask.hpp"
#include "py/support.hpp"

namespace zelto::py {

namespace mask = core::mask;

// The UTF-8 of a text (a lone surrogate carried as its three bytes), or the bytes of a bytes
// object, so that a masked copy can be turned back into the same kind of object. False for
// anything else.
bool text_of(py::handle value, std::string& out);
// The same as a view: into the object itself where it holds its UTF-8 (bytes, an ASCII text, a
// text whose UTF-8 the interpreter keeps), into `storage` otherwise. Valid while both live.
bool text_view(py::handle value, std::string& storage, std::string_view& out);
// A text of the same kind as `like` (str or bytes) holding `text`, as text_of gave it.
py::object same_kind(py::handle like, std::string_view text);
// A str or bytes object with what `rules` finds masked: the very object when nothing was found,
// a copy otherwise. With `keep_length`, each masked character becomes "*" (offsets into it stay
// right). Anything else comes back as it is.
py::object masked_object(py::handle value, const mask::Rules& rules, bool keep_length = false);

// The exact secret values of a call, in every form a text may show them: as given, percent-
// encoded and -decoded, as a repr and as JSON escape them. Very short values are ignored. Each
// value is held once; its forms are made from its bytes, without the interpreter, when the matcher
// is built (a short one) or compares them (a long one), so any value can be added and a long one
// costs no more than itself. Past what a matcher may hold, values are left out and whole() says so.
// A secret value as a matcher holds it: a copy, or a view into a text or bytes object it keeps.
struct HeldText {
  std::string copy;
  py::object within;
  std::string_view text;
};

class Secrets {
 public:
  // What a value was: its repr differs (b'...' for bytes), its bytes are the same.
  enum class Kind { Text, Bytes };
  // The UTF-8 of a text (a lone surrogate carried as its three bytes), or bytes. A value that lies
  // inside the text or bytes of `within` (a reply's body, a wallet sent), which no one changes, is
  // held as a view, with that object.
  void add(std::string_view value, Kind kind = Kind::Text, py::handle within = py::handle());
  void add(py::handle value);  // a text or bytes
  // Any value but None by its text (an API key given as a UUID or a number).
  void add_text_of(py::handle value);
  // False when values were left out.
  bool whole() const { return whole_; }
  // The matcher of every form of every value, found in one pass over a text.
  mask::Forms matcher() const;

 private:
  struct Value {
    std::shared_ptr<const HeldText> text;
    bool as_text, as_bytes;
    std::uint16_t shapes;  // the shapes it shows in, as kinds it was added as say
  };
  mask::FormLimits limits_{};
  std::vector<Value> values_;
  std::unordered_map<std::string_view, std::size_t> index_;  // views into values_' texts
  std::size_t held_ = 0;
  bool whole_ = true;
};
// The one gathering of a call's secrets. A part that cannot be read is passed over; false then.
bool gather_secrets(const CallParts& call, Secrets& secrets);

// Runs one step of a cleaning or a gathering: a part that cannot be read or changed does not keep
// the others out. False when the step failed.
template <class F>
bool step(F&& body) {
  return best_effort(std::forward<F>(body));
}

inline bool missing(py::handle value) { return !value || value.is_none(); }

// Whether library code raised `exc`: the innermost frame of its traceback runs code of this
// package, the standard library or a distribution the HTTP stack requires.
bool raised_by_library_code(py::handle exc);

// Whether a mapping key names a secret member (a text whose name holds a secret word).
bool is_secret_key(py::handle name);
// Whether a query parameter given as a (name, value) pair, a tuple or a list, has a secret name.
bool is_secret_pair(py::handle item);

// An exception as a log record is to hold it: one the application raised as it is; one library
// code raised (see raised_by_library_code) as a copy of its class without traceback or chain,
// whose texts lose what `rules` finds, as raise_without_secrets cleans an error, the exceptions it
// holds (a group's members too) copied the same way, and any other object it holds as its masked
// text. The original is left as it is. Throws when the library's exception has no copy (a class
// the interpreter cannot make, a __new__ that refuses or hands back another object).
py::object copy_for_record(py::handle exc, const mask::Rules& rules);

// Nesting deeper than this is not walked: the walk recurses on the C stack.
inline constexpr std::size_t kMaxNesting = 1000;
// Members one walk visits at most; a value shared by several containers is walked once. Whatever
// lies beyond is shown as the mask.
inline constexpr std::size_t kMaxSteps = 1000000;

// What a walk does with a mapping's member.
enum class Member {
  Walked,  // walked as any value
  Masked,  // replaced by the mask, whatever it is
  Secret,  // walked with everything in it counted as secret
};

// The walk over mappings, lists, tuples, texts and bytes: a copy where the policy changed
// something, the very object elsewhere. Values shared by several containers are walked once and
// the steps are counted, so the work is bounded by the objects there are, never by the ways to
// reach them. The policy says:
//   static constexpr bool kStrict  - a value that holds itself fails as the JSON encoder fails on
//                                    it, one nested too deep with RecursionError; otherwise both
//                                    show as the mask
//   static constexpr bool kCopies  - whether results are built at all (a check copies nothing)
//   static constexpr bool kKeys    - whether mapping keys are walked as texts too
//   Member member(py::handle name) - what becomes of the member of that name
//   py::object text(py::handle item, bool secret)  - a str or bytes leaf
//   py::object other(py::handle item)              - any other leaf
template <class Policy>
class Walk {
 public:
  explicit Walk(Policy& policy) : policy_(policy) {}

  py::object operator()(py::handle value) { return visit(value, false); }
  // The same for a value that is itself secret.
  py::object secret(py::handle value) { return visit(value, true); }

  py::object visit(py::handle item, bool secret) {
    if (++steps_ > kMaxSteps) return mask_text();
    PyObject* p = item.ptr();
    if (PyUnicode_Check(p) || PyBytes_Check(p)) return policy_.text(item, secret);
    const bool is_dict = PyDict_Check(p), is_list = PyList_Check(p), is_tuple = PyTuple_Check(p);
    if (!is_dict && !is_list && !is_tuple) return policy_.other(item);
    // A value reached again is not walked again, unless it is reached as a secret now.
    auto done = done_.find(p);
    if (done != done_.end() && !secret) return done->second;
    if (std::find(path_.begin(), path_.end(), p) != path_.end()) {
      if (Policy::kStrict) raise(PyExc_ValueError, "Circular reference detected");
      return mask_text();
    }
    if (path_.size() >= kMaxNesting) {
      if (Policy::kStrict)
        raise(PyExc_RecursionError, "maximum recursion depth exceeded while masking a body for the log");
      return mask_text();
    }
    if (Policy::kStrict && Py_EnterRecursiveCall(" while masking a body for the log") != 0)
      throw py::error_already_set();
    path_.push_back(p);
    struct Leave {
      Walk& walk;
      ~Leave() {
        walk.path_.pop_back();
        if (Policy::kStrict) Py_LeaveRecursiveCall();
      }
    } leave{*this};
    py::object result = is_dict ? mapping(item, secret) : sequence(item, secret, is_tuple);
    if (!secret) {
      held_.push_back(py::reinterpret_borrow<py::object>(item));  // its address stays its own
      done_.emplace(p, result);
    }
    return result;
  }

  static py::object mask_text() { return py::str(mask::kMask.data(), mask::kMask.size()); }

 private:
  py::object mapping(py::handle item, bool secret) {
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t position = 0;
    py::dict source = py::reinterpret_borrow<py::dict>(item);
    if (!Policy::kCopies) {
      while (PyDict_Next(source.ptr(), &position, &key, &value)) {
        Member kind = secret ? Member::Secret : policy_.member(key);
        if (kind != Member::Masked) visit(value, kind == Member::Secret);
      }
      return py::reinterpret_borrow<py::object>(item);
    }
    py::dict copy;
    bool changed = false;
    while (PyDict_Next(source.ptr(), &position, &key, &value)) {
      py::handle name(key), member(value);
      Member kind = secret ? Member::Secret : policy_.member(name);
      py::object clean_name = Policy::kKeys ? visit(name, false) : py::reinterpret_borrow<py::object>(name);
      py::object clean = kind == Member::Masked ? mask_text() : visit(member, kind == Member::Secret);
      changed = changed || !clean_name.is(name) || !clean.is(member);
      copy[clean_name] = clean;
    }
    if (!changed) return py::reinterpret_borrow<py::object>(item);
    return copy;
  }

  py::object sequence(py::handle item, bool secret, bool is_tuple) {
    if (!Policy::kCopies) {
      for (py::handle element : item) visit(element, secret);
      return py::reinterpret_borrow<py::object>(item);
    }
    py::list copy;
    bool changed = false;
    for (py::handle element : item) {
      py::object clean = visit(element, secret);
      changed = changed || !clean.is(element);
      copy.append(clean);
    }
    if (!changed) return py::reinterpret_borrow<py::object>(item);
    if (is_tuple) return py::tuple(copy);
    return copy;
  }

  Policy& policy_;
  std::vector<PyObject*> path_;  // the containers being walked, outermost first
  std::unordered_map<PyObject*, py::object> done_;
  std::vector<py::object> held_;
  std::size_t steps_ = 0;
};

}  // namespace zelto::py
