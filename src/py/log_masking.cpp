// Keeping secrets out of log lines: the masked copies of bodies, queries and URLs that the
// library's DEBUG lines show, and the one filter on the HTTP library's loggers with the registry
// of running object-store calls it reads, kept per context so that each thread, greenlet or task
// sees only its own.
#include <string>
#include <vector>

#include "py/masking.hpp"
#include "py/shared.hpp"

namespace zelto::py {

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

// A context variable holding a tuple of the running calls, each a list [url, forms, parts]: the
// URL as the call gave it; once a record needed them, the bytes of its secrets' forms; and None
// for an object-store transfer, or for a server call the tuple of what it sends (kServerParts).
// Only Python objects: any module's code reads them, and they live with the context, not with a
// C stack.
py::handle running_calls() {
  return per_interpreter("zelto.running_calls",
                         [] { return steal(PyContextVar_New("zelto_running_calls", py::tuple().ptr())); });
}

// The parts of a server call kept in its entry, in this order.
constexpr std::size_t kServerParts = 6;  // api key, token, headers, auth, params, json

py::object part_or_none(py::handle part) {
  return part ? py::reinterpret_borrow<py::object>(part) : py::none();
}

// A server call's parts as its entry holds them.
py::tuple server_parts(const CallParts& call) {
  return py::make_tuple(part_or_none(call.api_key), part_or_none(call.token), part_or_none(call.headers),
                        part_or_none(call.auth), part_or_none(call.params), part_or_none(call.json));
}

// The exact secrets of the running calls of this context (gathered once per call), each a view
// into a bytes object that `calls` holds. `transfer` tells whether an object-store transfer is
// among them: its every query is a credential.
std::vector<std::string_view> running_secrets(const py::tuple& calls, bool& transfer) {
  std::vector<std::string_view> views;
  transfer = false;
  for (py::handle call : calls) {
    py::list entry = py::reinterpret_borrow<py::list>(call);
    py::object server = entry[2];
    transfer = transfer || server.is_none();
    if (entry[1].is_none()) {
      CallParts parts;
      py::object url = entry[0];
      parts.url = url;
      parts.object_store = server.is_none();
      if (!parts.object_store) {
        parts.api_key = PyTuple_GET_ITEM(server.ptr(), 0);
        parts.token = PyTuple_GET_ITEM(server.ptr(), 1);
        parts.headers = PyTuple_GET_ITEM(server.ptr(), 2);
        parts.auth = PyTuple_GET_ITEM(server.ptr(), 3);
        parts.params = PyTuple_GET_ITEM(server.ptr(), 4);
        parts.json = PyTuple_GET_ITEM(server.ptr(), 5);
      }
      Secrets secrets;
      gather_secrets(parts, secrets);
      py::list forms;
      for (const std::string& form : secrets.forms()) forms.append(py::bytes(form));
      entry[1] = py::tuple(forms);
    }
    for (py::handle form : entry[1]) {
      views.emplace_back(PyBytes_AS_STRING(form.ptr()),
                         static_cast<std::size_t>(PyBytes_GET_SIZE(form.ptr())));
    }
  }
  return views;
}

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

py::object log_mask_filter(const Args& a) {
  py::handle record = a.get("record");
  // Whatever happens here, the record is let through: a filter that raises would fail the request.
  step([&] {
    PyObject* value = nullptr;
    if (PyContextVar_Get(running_calls().ptr(), nullptr, &value) != 0) throw py::error_already_set();
    py::tuple calls = py::reinterpret_steal<py::tuple>(value);
    bool transfer = false;
    const mask::Forms forms(running_secrets(calls, transfer));
    mask::Rules rules{&forms, transfer, true};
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
    step([&] { mask_exception_of(record, rules); });
    // An argument that is no text or number (an exception, a URL object, a connection) is a live
    // object that may hold the call's secrets, and may show one once formatted: the record
    // carries the masked message alone.
    if (!opaque) return;
    py::object formatted = record.attr("getMessage")();
    record.attr("msg") = masked_object(formatted, rules);
    record.attr("args") = py::tuple();
  });
  return py::bool_(true);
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

TransferMaskedInLogs::TransferMaskedInLogs(py::handle url) {
  variable_ = running_calls().ptr();
  PyObject* value = nullptr;
  if (PyContextVar_Get(variable_, nullptr, &value) != 0) throw py::error_already_set();
  py::tuple calls = py::reinterpret_steal<py::tuple>(value);
  // A transfer's attempts run inside the transfer: its URL is registered once.
  for (py::handle call : calls) {
    if (PyList_GET_ITEM(call.ptr(), 2) != Py_None) continue;  // a server call's
    int same = PyObject_RichCompareBool(PyList_GET_ITEM(call.ptr(), 0), url.ptr(), Py_EQ);
    if (same < 0) throw py::error_already_set();
    if (same == 1) return;
  }
  enter(calls, url, py::none());
}

TransferMaskedInLogs::TransferMaskedInLogs(const CallParts& call) {
  variable_ = running_calls().ptr();
  PyObject* value = nullptr;
  if (PyContextVar_Get(variable_, nullptr, &value) != 0) throw py::error_already_set();
  py::tuple calls = py::reinterpret_steal<py::tuple>(value);
  enter(calls, part_or_none(call.url), server_parts(call));
}

void TransferMaskedInLogs::enter(const py::tuple& calls, py::handle url, py::handle server) {
  py::list entry(3);
  PyList_SET_ITEM(entry.ptr(), 0, Py_NewRef(url.ptr()));
  PyList_SET_ITEM(entry.ptr(), 1, Py_NewRef(Py_None));
  PyList_SET_ITEM(entry.ptr(), 2, Py_NewRef(server.ptr()));
  py::object running = calls + py::make_tuple(entry);
  token_ = PyContextVar_Set(variable_, running.ptr());
  if (token_ == nullptr) throw py::error_already_set();
}

TransferMaskedInLogs::~TransferMaskedInLogs() {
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
