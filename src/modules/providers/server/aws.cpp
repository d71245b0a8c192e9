// zelto.providers.server.aws: raw bytes to and from the object store at full URLs the caller
// holds, outside the server session. Each attempt turns error statuses into exceptions, refuses a
// redirected upload and a ranged download that is not exactly the range asked for; failed
// attempts are retried with exponential back-off. No error leaves with the URL's credential.
#include <utility>

#include "py/support.hpp"

namespace zp = zelto::py;
namespace py = pybind11;

namespace {

// The exception the application mapped a status to: a class raised as a new instance, an object
// raised as it is, with a traceback of this raise alone (a traceback kept from an earlier call
// would grow at each one and keep that call's frames alive, its body and URL among their locals).
[[noreturn]] void raise_mapped(py::handle mapped) {
  py::object error = PyExceptionClass_Check(mapped.ptr()) ? py::reinterpret_borrow<py::object>(mapped)()
                                                          : py::reinterpret_borrow<py::object>(mapped);
  if (!PyExceptionInstance_Check(error.ptr()))
    zp::raise(PyExc_TypeError, "exceptions must derive from BaseException");
  if (PyException_SetTraceback(error.ptr(), Py_None) != 0) throw py::error_already_set();
  zp::raise_instance(error);
}

struct State : zp::ModuleState {
  // The server client, whose time-out every transfer uses.
  py::handle client;
  // One attempt without retries, for a body that cannot be sent twice.
  py::handle single_attempt;
  // The server client's retry rule, as it was at load.
  py::handle client_rule;
  // A context variable holding the failure of the last attempt in this context when that attempt
  // could not put its stream back where the upload began: set by make_request and taken by the
  // retry rule, which the retry loop calls right after the attempt, in the same thread, greenlet
  // or task. The mark lives with the call's context, never with a thread.
  py::handle unrewound = hold(zp::steal(PyContextVar_New("zelto_unrewound_failure", Py_None)));
};

void set_unrewound(State& st, py::handle failure) {
  PyObject* token = PyContextVar_Set(st.unrewound.ptr(), failure.ptr());
  if (token == nullptr) throw py::error_already_set();
  Py_DECREF(token);
}

// Where a stream that can be read again from a place of its own begins: a readable stream that
// says it is seekable and tells its position. None for anything else.
py::object stream_start(py::handle data) {
  for (const char* method : {"read", "seekable", "seek", "tell"}) {
    if (!py::hasattr(data, method)) return py::none();
  }
  if (!zp::truthy(data.attr("seekable")())) return py::none();
  try {
    return data.attr("tell")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    return py::none();
  }
}

// Whether an upload of `data` can be sent again: bytes-like objects, text, form fields and no
// body are the same at each attempt, a seekable stream is rewound before it; anything else that
// yields its data (a generator, an iterator, a pipe) is used up by the first attempt.
bool can_resend(py::handle data) {
  if (data.is_none() || zp::is_text(data) || PyObject_CheckBuffer(data.ptr()) || PyList_Check(data.ptr()) ||
      PyTuple_Check(data.ptr()) || py::isinstance(data, zp::lookup("collections.abc", "Mapping"))) {
    return true;
  }
  // Not a stream either: sent as it is, or refused by requests.
  if (!py::hasattr(data, "read") && !py::hasattr(data, "__iter__")) return true;
  return !stream_start(data).is_none();
}

// Puts a stream back at `start` after the attempt that read it failed with `failure`, so that the
// next attempt sends the same bytes. A stream that refuses stays wherever the attempt left it:
// sent again it would give the wrong bytes, so `failure` is marked as the last one, and it remains
// the error raised (the refusal is left to the stream's owner). An interruption still interrupts.
void rewind(State& st, py::handle data, py::handle start, const py::error_already_set& failure) {
  try {
    data.attr("seek")(start);
  } catch (py::error_already_set& refusal) {
    if (!refusal.matches(PyExc_Exception)) zp::raise_instance_in_context(failure, refusal.value());
    set_unrewound(st, failure.value());
  }
}

// The first and last byte of a "bytes=first-last" range, when the text is one.
bool parse_range(py::handle text, long long& first, long long& last) {
  if (!zp::is_text(text)) return false;
  std::string value = zp::message_text(text);
  const std::string prefix = "bytes=";
  if (value.compare(0, prefix.size(), prefix) != 0) return false;
  std::size_t dash = value.find('-', prefix.size());
  if (dash == std::string::npos) return false;
  auto number = [](const std::string& digits, long long& out) {
    if (digits.empty() || digits.size() > 18) return false;
    out = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    return true;
  };
  return number(value.substr(prefix.size(), dash - prefix.size()), first) &&
         number(value.substr(dash + 1), last) && last >= first;
}

// Whether a "Content-Range" value names exactly the bytes first to last ("bytes first-last/size",
// the size a number beyond last or "*").
bool names_range(py::handle header, long long first, long long last) {
  if (!zp::is_text(header)) return false;
  std::string value = zp::message_text(header);
  std::string expected = "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/";
  if (value.size() <= expected.size()) return false;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    char c = value[i];
    if (i < 5 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');  // the unit, in any case
    if (c != expected[i]) return false;
  }
  std::string size = value.substr(expected.size());
  if (size == "*") return true;
  if (size.size() > 18 || size.find_first_not_of("0123456789") != std::string::npos) return false;
  return std::stoll(size) > last;
}

// The headers sent for `headers`: a ranged request asks for the range's bytes as stored, not a
// compressed form of them.
py::object sent_headers(py::handle headers, bool ranged) {
  if (!ranged) return py::reinterpret_borrow<py::object>(headers);
  py::dict sent;
  for (py::handle key : headers) sent[key] = py::reinterpret_borrow<py::object>(headers)[key];
  sent["Accept-Encoding"] = "identity";
  return sent;
}

// An upload that was redirected was not stored: HTTPError, as raise_for_status words its own.
[[noreturn]] void refuse_redirected_upload(State& st, py::handle url, py::handle response, int status) {
  std::string message =
      std::to_string(status) + " Redirection: " + zp::message_text(response.attr("reason")) +
      " for url: " + zp::message_text(zp::shown_url(url, false)) + "; the upload was not stored";
  py::object error =
      st.get(st.lookup("requests"), "HTTPError")(py::str(message), py::arg("response") = response);
  zp::raise_instance(error);
}

// A header's text for a message: a store may send anything there, so it is cut short.
std::string quoted_header(py::handle value) {
  constexpr std::size_t kShown = 60;
  std::string text = zp::message_text(value);
  std::size_t characters = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;  // inside a character
    if (characters++ == kShown) return "'" + text.substr(0, at) + "...'";
  }
  return "'" + text + "'";
}

// Only the range asked for is accepted: a 206 naming exactly that range, with exactly its bytes,
// and as many as it announced when it announced a length (a reply sent in chunks, or until the
// connection closes, announces none). The checks are made whatever the interpreter's optimisation
// level. A refusal says what came back, so that a store that ignores ranges is told from a reply
// cut short; the URL is not in it.
void require_exact_range(py::handle headers, py::handle response, int status) {
  py::object length = response.attr("headers").attr("get")("Content-Length");
  py::object content_range = response.attr("headers").attr("get")("Content-Range");
  const Py_ssize_t received = py::len(response.attr("content"));
  const bool announced_right = length.is_none() || py::int_(length).equal(py::int_(received));
  py::object range = py::reinterpret_borrow<py::object>(headers)["Range"];
  long long first = 0, last = 0;
  const bool parsed = parse_range(range, first, last);
  const bool named = parsed && names_range(content_range, first, last);
  if (announced_right && status == 206 && named && received == last - first + 1) return;
  std::string message = "A ranged read of " +
                        (parsed ? std::to_string(last - first + 1) + " bytes" : quoted_header(range)) +
                        " was answered with status " + std::to_string(status) + " and " +
                        std::to_string(received) + " bytes";
  if (!announced_right) message += " (" + zp::message_text(py::int_(length)) + " announced)";
  if (status == 206 && parsed && !named) {
    message += content_range.is_none() ? std::string(", without a Content-Range")
                                       : ", Content-Range " + quoted_header(content_range);
  }
  zp::raise(PyExc_AssertionError, py::str(message));
}

// One attempt, whose failures may hold the URL: a pre-signed URL's query is its credential.
py::object attempt(State& st, py::handle method, py::handle url, py::handle data, py::handle headers) {
  // Every transfer has a time-out: the provider's setting, read at each attempt.
  py::object timeout = st.get(st.client, "timeout");
  py::object request = st.get(st.lookup("requests"), "request");
  bool upload = py::str(method).attr("lower")().equal(py::str("put"));
  bool ranged = zp::truthy(headers) && py::reinterpret_borrow<py::object>(headers).contains("Range");
  py::object sent = sent_headers(headers, ranged);
  // An upload goes where it was sent or fails: following a redirect would turn it into a GET of
  // the new place, whose success says nothing about the upload.
  py::object response = upload ? request(method, url, py::arg("data") = data, py::arg("headers") = sent,
                                         py::arg("timeout") = timeout, py::arg("allow_redirects") = false)
                               : request(method, url, py::arg("data") = data, py::arg("headers") = sent,
                                         py::arg("timeout") = timeout);
  py::object mapping = st.lookup("_retry_exceptions");
  if (mapping.contains(response.attr("status_code"))) raise_mapped(mapping[response.attr("status_code")]);
  response.attr("raise_for_status")();
  int status = response.attr("status_code").cast<int>();
  if (upload && status >= 300 && status < 400) refuse_redirected_upload(st, url, response, status);
  if (ranged) require_exact_range(headers, response, status);
  return response;
}

// Runs `body`; its error is raised again without the password and the query of `url` (a text or
// bytes), the store's credential, which the HTTP library's log records do not show meanwhile
// either. Done for each attempt (the retry rule sees clean errors) and again once the retries are
// over: the frames of the retry loop, finished by then, held the URL too. The exception objects
// of `_retry_exceptions` are the application's: raised as they are, their library frames cleared.
template <class F>
py::object without_secrets(State& st, py::handle url, F&& body) {
  zp::MaskedInHttpRecords logged(url);
  try {
    return body();
  } catch (py::error_already_set& e) {
    py::object mapped = py::list();
    try {
      mapped = st.lookup("_retry_exceptions").attr("values")();
    } catch (py::error_already_set& unreadable) {
      if (!unreadable.matches(PyExc_Exception)) throw;
    }
    // The replies that led to the error: a redirect's target is another pre-signed URL of the call.
    py::object response = py::none();
    try {
      if (py::isinstance(e.value(), st.get(st.lookup("requests"), "RequestException")))
        response = zp::getattr_or_none(e.value(), "response");
    } catch (py::error_already_set& failure) {
      if (!failure.matches(PyExc_Exception)) throw;
    }
    zp::CallParts call;
    call.url = url;
    call.object_store = true;
    call.response = response;
    call.application_errors = mapped;
    zp::raise_without_secrets(e, call);
  }
}

py::object make_request(const zp::Args& a) {
  State& st = a.state<State>();
  py::handle method = a.get("method"), data = a.get("data"), headers = a.get("headers");
  py::object url = zp::url_text(a.get("url"));
  set_unrewound(st, py::none());
  py::object start = stream_start(data);
  try {
    return without_secrets(st, url, [&] { return attempt(st, method, url, data, headers); });
  } catch (py::error_already_set& failure) {
    if (!start.is_none()) rewind(st, data, start, failure);
    throw;
  }
}

// The retry rule of the transfers: the server client's, except that the failure of an upload whose
// stream could not be rewound is final.
py::object retry_rule(const zp::Args& a) {
  State& st = a.state<State>();
  py::handle error = a.get("exception");
  PyObject* marked = nullptr;
  if (PyContextVar_Get(st.unrewound.ptr(), nullptr, &marked) != 0) throw py::error_already_set();
  const bool final = marked == error.ptr();
  Py_DECREF(marked);
  set_unrewound(st, py::none());
  if (final) return py::bool_(false);
  return zp::call(st.client_rule, error);
}

py::object get(const zp::Args& a) {
  State& st = a.state<State>();
  py::handle start = a.get("start"), end = a.get("end");
  py::object path = zp::url_text(a.get("path"));
  py::object headers = py::none();
  if (zp::truthy(start) || zp::truthy(end)) {
    // end > start >= 0, checked always.
    py::object first = py::reinterpret_borrow<py::object>(start),
               last = py::reinterpret_borrow<py::object>(end);
    bool ordered = last > first && first >= py::int_(0);
    if (!ordered) zp::raise_assertion();
    py::dict range;
    range["Range"] =
        py::str("bytes={start}-{end}").attr("format")(py::arg("start") = start, py::arg("end") = end);
    headers = range;
  }
  py::object log = st.lookup("log");
  if (zp::debug_enabled(log)) {
    zp::log(log, zp::kDebug, "GETing data from %s, headers: %s",
            py::make_tuple(zp::shown_url(path, false), headers));
  }
  return without_secrets(
      st, path, [&] { return st.lookup("_make_request")("get", path, py::arg("headers") = headers); });
}

py::object put(const zp::Args& a) {
  State& st = a.state<State>();
  py::handle data = a.get("data");
  py::object path = zp::url_text(a.get("path"));
  py::object log = st.lookup("log");
  if (zp::debug_enabled(log)) {
    zp::log(log, zp::kDebug, py::str("PUTing data to {}").attr("format")(zp::shown_url(path, false)));
  }
  // Retrying a body that the first attempt used up would store what is left of it, nothing at all
  // for a generator, and report success: such a body gets one attempt, whose failure is the caller's.
  py::object request =
      can_resend(data) ? st.lookup("_make_request") : py::reinterpret_borrow<py::object>(st.single_attempt);
  return without_secrets(st, path, [&] { return request("put", path, py::arg("data") = data); });
}

}  // namespace

PYBIND11_MODULE(aws, m) {
  State& st = zp::module_state<State>(m);
  st.client = st.hold_import("zelto.providers.server.client");
  m.attr("logging") = zp::import("logging");
  m.attr("requests") = zp::import("requests");
  m.attr("retry") = zp::lookup("retrying", "retry");
  m.attr("_retry_on_exception") = zp::lookup("zelto.providers.server.client", "_retry_on_exception");
  m.attr("_retry_exceptions") = zp::lookup("zelto.providers.server.client", "_retry_exceptions");
  m.attr("log") = zp::get_logger("zelto.providers.server.aws");
  zp::mask_http_library_logs(m);

  py::object raw = zp::make_function(zp::FunctionSpec{
      "_make_request",
      "_make_request",
      "zelto.providers.server.aws",
      "One transfer attempt: error statuses and a redirected upload raise, and a ranged reply must be\n"
      "a 206 holding exactly the range asked for.",
      {zp::arg("method"), zp::arg("url"), zp::arg("data", py::none()), zp::arg("headers", py::none())},
      make_request,
      zp::detail::state_object_of(m)});
  st.single_attempt = st.hold(raw);
  st.client_rule = st.hold(m.attr("_retry_on_exception"));
  py::object rule = zp::make_function(zp::FunctionSpec{
      "_retry_on_exception",
      "_retry_on_exception",
      "zelto.providers.server.aws",
      "The server client's retry rule, except that an upload whose stream could not be rewound\n"
      "is not tried again.",
      {zp::arg("exception")},
      retry_rule,
      zp::detail::state_object_of(m)});
  m.attr("_make_request") =
      m.attr("retry")(py::arg("retry_on_exception") = rule, py::arg("wait_exponential_multiplier") = 1000,
                      py::arg("wait_exponential_max") = 10000, py::arg("stop_max_attempt_number") = 10)(raw);

  zp::def(m, "get", {zp::arg("path"), zp::arg("start", py::none()), zp::arg("end", py::none())}, get,
          "Downloads the object at the URL `path`, or the bytes `start` to `end` of it (both\n"
          "inclusive). Returns the reply.");
  zp::def(m, "put", {zp::arg("path"), zp::arg("data", py::none())}, put,
          "Uploads `data` to the URL `path`. Returns the reply.\n"
          "\n"
          "A failed attempt is retried when `data` can be sent again: bytes, text, or a seekable\n"
          "stream, sent again from where it stood. A generator, an iterator or a stream that cannot\n"
          "seek is sent once, and its failure is raised; so is the failure of an attempt after which\n"
          "the stream refuses to seek back.");
}
