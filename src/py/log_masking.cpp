// Keeping secrets out of log lines: the masked copies of bodies, queries and URLs that the
// library's DEBUG lines show, and the one filter on the HTTP library's loggers with the registry
// of running calls it reads (server calls and object-store transfers, each with the matcher of its
// secrets, made once), kept per context so that each thread, greenlet or task sees only its own.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "py/masking.hpp"
#include "py/shared.hpp"

namespace zelto::py {

// A call registered for the HTTP library's records: what it sends, and the matcher of its
// secrets, made the first time a record needs it and kept with the call. It lives on the heap,
// held by a capsule in the context variable's tuple, so that it goes with the context (each
// thread, greenlet or task sees only its own), never with a C stack.
struct RunningCall {
  // What the call sends (an object-store transfer: its URL alone), as handles into `held`, which
  // keeps them for the call.
  CallParts parts;
  std::vector<py::object> held;
  std::unique_ptr<CallMask> mask;
  bool making = false;
};

namespace {

// The HTTP library's loggers whose records show a request's URL.
constexpr const char* kHttpLoggers[] = {"urllib3.connectionpool", "urllib3.poolmanager", "urllib3.util.retry",
                                        "urllib3.connection"};

// Log lines: the values of secret members are masked, whatever they are.
struct LogPolicy {
  static constexpr bool kStrict = true, kCopies = true, kKeys = false;
  Member member(py::handle name) const { return is_secret_key(name) ? Member::Masked : Member::Walked; }
  py::object text(py::handle item, bool) const { return py::reinterpret_borrow<py::object>(item); }
  py::object other(py::handle item) const { return py::reinterpret_borrow<py::object>(item); }
};

// A body about to be sent: refused where the log line would refuse it; nothing is copied.
struct CheckPolicy {
  static constexpr bool kStrict = true, kCopies = false, kKeys = false;
  Member member(py::handle) const { return Member::Walked; }
  py::object text(py::handle item, bool) const { return py::reinterpret_borrow<py::object>(item); }
  py::object other(py::handle item) const { return py::reinterpret_borrow<py::object>(item); }
};

// ---------------------------------------------------------------------------------------------
// The running calls
// ---------------------------------------------------------------------------------------------

constexpr const char* kRunningCall = "zelto.running_call";

// A context variable holding a tuple of the running calls, each a capsule of a RunningCall.
py::handle running_calls() {
  return per_interpreter("zelto.running_calls",
                         [] { return steal(PyContextVar_New("zelto_running_calls", py::tuple().ptr())); });
}

py::tuple current_calls() {
  PyObject* value = nullptr;
  if (PyContextVar_Get(running_calls().ptr(), nullptr, &value) != 0) throw py::error_already_set();
  return py::reinterpret_steal<py::tuple>(value);
}

RunningCall& running_call(py::handle capsule) {
  auto* call = static_cast<RunningCall*>(PyCapsule_GetPointer(capsule.ptr(), kRunningCall));
  if (call == nullptr) throw py::error_already_set();
  return *call;
}

// The running calls' secrets as a record's rules: one matcher for each call, made once for the
// call; `whole` tells whether each holds all its secrets. An object-store transfer among them
// makes every query a credential.
struct RecordRules {
  std::vector<std::unique_ptr<CallMask>> own;  // made for this record alone (see below)
  std::vector<const mask::Forms*> forms;
  bool transfer = false;
  bool whole = true;

  explicit RecordRules(const py::tuple& calls) {
    for (py::handle capsule : calls) {
      RunningCall& call = running_call(capsule);
      transfer = transfer || call.parts.object_store;
      const CallMask* mask = call.mask.get();
      if (mask == nullptr && call.making) {
        // A record logged while the call's matcher is being made (its gathering runs Python code,
        // which may give way to another greenlet of the call's context): one of its own.
        own.push_back(std::make_unique<CallMask>(call.parts));
        mask = own.back().get();
      } else if (mask == nullptr) {
        call.making = true;
        struct Done {
          RunningCall& call;
          ~Done() { call.making = false; }
        } done{call};
        call.mask = std::make_unique<CallMask>(call.parts);
        mask = call.mask.get();
      }
      forms.push_back(&mask->forms());
      whole = whole && mask->held_all();
    }
  }

  mask::Rules rules() const { return mask::Rules{nullptr, transfer, true, false, forms}; }
};

// A record that carries an exception (a warning logged with its traceback): the traceback's text
// is made now, masked, and kept as the record's text of it, which formatters use as it is. The
// frames go: a frame still running when the record was made (the one that logged it) holds the
// request's URL among its locals, and cannot be cleared. An exception the library raised is held
// as a cleaned copy; one that has no copy (a class the interpreter cannot make, a __new__ that
// refuses) or whose copy fails is not held at all: the record keeps the masked text alone.
void mask_exception_of(py::handle record, const mask::Rules& rules) {
  py::object info = record.attr("exc_info");
  if (!PyTuple_Check(info.ptr()) || PyTuple_GET_SIZE(info.ptr()) != 3) return;
  py::handle type = PyTuple_GET_ITEM(info.ptr(), 0), value = PyTuple_GET_ITEM(info.ptr(), 1);
  if (!PyExceptionInstance_Check(value.ptr())) return;
  py::handle trace = PyTuple_GET_ITEM(info.ptr(), 2);
  py::object lines = lookup("traceback", "format_exception")(type, value, trace);
  py::object text = py::str("").attr("join")(lines);
  if (truthy(text.attr("endswith")("\n"))) text = text[py::slice(0, -1, 1)];
  record.attr("exc_text") = masked_object(text, rules);
  record.attr("exc_info") = py::none();
  py::object copy;
  if (!step([&] { copy = copy_for_record(value, rules); })) return;
  record.attr("exc_info") = py::make_tuple(type, copy, py::none());
}

// A record the filter could not clean: its text, arguments and exception go, its message says so.
void withhold_record(py::handle record) {
  record.attr("msg") = py::str(std::string(kWithheldRecord));
  record.attr("args") = py::tuple();
  record.attr("exc_info") = py::none();
  record.attr("exc_text") = py::none();
}

py::object log_mask_filter(const Args& a) {
  py::handle record = a.get("record");
  // A filter that raises would fail the request: whatever fails here, the record is withheld (or,
  // when even that fails, dropped), never let through as it came.
  const bool cleaned = step([&] {
    const RecordRules running(current_calls());
    if (!running.whole) throw std::length_error("the running calls' secrets are not all held");
    const mask::Rules rules = running.rules();
    py::object args = record.attr("args");
    bool opaque = !PyTuple_Check(args.ptr());  // a mapping of arguments
    if (!opaque) {
      py::list items;
      for (py::handle item : args) {
        PyObject* p = item.ptr();
        opaque = opaque || !(PyUnicode_Check(p) || PyLong_Check(p) || PyFloat_Check(p) || item.is_none());
        items.append(PyUnicode_Check(p) ? masked_object(item, rules)
                                        : py::reinterpret_borrow<py::object>(item));
      }
      record.attr("args") = py::tuple(items);
    }
    py::object message = record.attr("msg");
    if (PyUnicode_Check(message.ptr())) record.attr("msg") = masked_object(message, rules);
    if (!step([&] { mask_exception_of(record, rules); })) {
      record.attr("exc_info") = py::none();
      record.attr("exc_text") = py::str(std::string(kWithheldText));
    }
    // An argument that is no text or number (an exception, a URL object, a connection) is a live
    // object that may hold the call's secrets, and may show one once formatted: the record
    // carries the masked message alone.
    if (!opaque) return;
    py::object formatted = record.attr("getMessage")();
    record.attr("msg") = masked_object(formatted, rules);
    record.attr("args") = py::tuple();
  });
  if (cleaned) return py::bool_(true);
  return py::bool_(step([&] { withhold_record(record); }));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Log lines
// ---------------------------------------------------------------------------------------------

py::object masked_for_log(py::handle value) {
  LogPolicy policy;
  Walk<LogPolicy> walk(policy);
  return walk(value);
}

void check_body(py::handle value) {
  if (missing(value)) return;
  CheckPolicy policy;
  Walk<CheckPolicy> walk(policy);
  walk(value);
}

py::object masked_params_for_log(py::handle params) {
  if (PyUnicode_Check(params.ptr()) || PyBytes_Check(params.ptr())) {
    return masked_object(params, mask::Rules{{}, false, true});
  }
  if (PyList_Check(params.ptr()) || PyTuple_Check(params.ptr())) {
    py::list shown;
    bool changed = false;
    for (py::handle item : params) {
      if (is_secret_pair(item)) {
        py::object masked = py::make_tuple(item[py::int_(0)], Walk<LogPolicy>::mask_text());
        shown.append(PyList_Check(item.ptr()) ? py::object(py::list(masked)) : masked);
        changed = true;
      } else {
        py::object clean = masked_for_log(item);
        changed = changed || !clean.is(item);
        shown.append(clean);
      }
    }
    if (!changed) return py::reinterpret_borrow<py::object>(params);
    return PyTuple_Check(params.ptr()) ? py::object(py::tuple(shown)) : py::object(std::move(shown));
  }
  return masked_for_log(params);
}

py::object url_text(py::handle url) {
  if (PyUnicode_Check(url.ptr()) || PyBytes_Check(url.ptr())) return py::reinterpret_borrow<py::object>(url);
  return steal(PyObject_Str(url.ptr()));
}

py::object shown_url(py::handle url, bool with_query) {
  std::string text;
  if (!text_of(url, text)) return py::reinterpret_borrow<py::object>(url);
  // The query begins at the first "?" past the URL's password: one may hold a "?" of its own.
  mask::Span password{};
  const bool has_password = mask::password_span(text, password);
  std::size_t query = text.find('?', has_password ? password.end : 0);
  std::string_view kept = with_query ? std::string_view(text) : std::string_view(text).substr(0, query);
  mask::Spans spans;
  if (has_password) spans.push_back(password);  // read as a whole URL: a blank in it is the password's
  mask::find_url_passwords(kept, spans);
  if (with_query && query != std::string::npos) {
    mask::Spans members;
    mask::find_secret_query_values(kept.substr(query), members);
    for (mask::Span span : members) spans.push_back({query + span.begin, query + span.end});
  }
  spans = mask::merged(std::move(spans));
  // Every request line shows its URL: a copy is made only when something must go.
  if (PyUnicode_Check(url.ptr()) && spans.empty() && kept.size() == text.size()) {
    return py::reinterpret_borrow<py::object>(url);
  }
  std::string shown = mask::masked(kept, spans);
  // A URL given as bytes is shown as text; bytes that are no UTF-8 as their escapes.
  if (PyBytes_Check(url.ptr())) {
    return steal(
        PyUnicode_DecodeUTF8(shown.data(), static_cast<Py_ssize_t>(shown.size()), "backslashreplace"));
  }
  return same_kind(url, shown);
}

// ---------------------------------------------------------------------------------------------
// The HTTP library's records
// ---------------------------------------------------------------------------------------------

MaskedInHttpRecords::MaskedInHttpRecords(py::handle url) {
  py::tuple calls = current_calls();
  // A transfer's attempts run inside the transfer: its URL is registered once.
  for (py::handle capsule : calls) {
    const RunningCall& call = running_call(capsule);
    if (!call.parts.object_store) continue;
    int same = PyObject_RichCompareBool(call.parts.url.ptr(), url.ptr(), Py_EQ);
    if (same < 0) throw py::error_already_set();
    if (same == 1) return;
  }
  CallParts parts;
  parts.url = url;
  parts.object_store = true;
  enter(calls, parts);
}

MaskedInHttpRecords::MaskedInHttpRecords(const CallParts& call) {
  // What it sends: the reply is no part of it yet, and no exception is raised for it here.
  CallParts parts = call;
  parts.response = parts.application_errors = py::handle();
  enter(current_calls(), parts);
}

void MaskedInHttpRecords::enter(const py::tuple& calls, const CallParts& parts) {
  auto call = std::make_unique<RunningCall>();
  call->parts = parts;
  for (py::handle* part : {&call->parts.url, &call->parts.api_key, &call->parts.token, &call->parts.headers,
                           &call->parts.auth, &call->parts.params, &call->parts.json}) {
    if (*part) call->held.push_back(py::reinterpret_borrow<py::object>(*part));
  }
  // The capsule owns the call from here; the interpreter frees it, with the GIL held, once no
  // context holds it.
  py::object capsule = steal(PyCapsule_New(call.get(), kRunningCall, [](PyObject* capsule) {
    std::unique_ptr<RunningCall> owned(
        static_cast<RunningCall*>(PyCapsule_GetPointer(capsule, kRunningCall)));
  }));
  call.release();
  py::object running = calls + py::make_tuple(capsule);
  variable_ = running_calls().ptr();
  token_ = PyContextVar_Set(variable_, running.ptr());
  if (token_ == nullptr) throw py::error_already_set();
}

MaskedInHttpRecords::~MaskedInHttpRecords() {
  if (token_ == nullptr) return;
  // Run while an error may be on its way out: it is kept as it is.
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  if (PyContextVar_Reset(variable_, token_) != 0) PyErr_Clear();
  Py_DECREF(token_);
  PyErr_Restore(type, value, trace);
}

void mask_http_library_logs(py::module_ m) {
  py::object logging = import("logging");
  py::object made;
  py::handle mask = per_interpreter("zelto.http_log_filter", [&] {
    py::object filter_class =
        ClassBuilder(m, "_HttpLogMask", py::make_tuple(logging.attr("Filter")),
                     "Masks the secrets of the running calls in the HTTP library's records.")
            .method("filter", {arg("self"), arg("record")}, log_mask_filter)
            .finish();
    made = filter_class();
    return made;
  });
  // Installed by whoever made the filter that was kept: one filter on each logger.
  if (!made || !mask.is(made)) return;
  for (const char* name : kHttpLoggers) logging.attr("getLogger")(name).attr("addFilter")(mask);
}

}  // namespace zelto::py
