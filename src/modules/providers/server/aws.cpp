// zelto.providers.server.aws: raw bytes to and from the object store at full URLs the caller
// holds, outside the server session. Each attempt turns error statuses into exceptions, refuses a
// redirected upload and a ranged download that is not exactly the range asked for; failed
// attempts are retried with exponential back-off. No error leaves with the URL's credential.
#include "py/support.hpp"

namespace zp = zelto::py;
namespace py = pybind11;

namespace {

// The URL as logged: pre-signed URLs carry their credential in the query string.
py::object without_query(py::handle url) {
  if (!zp::is_text(url)) return py::reinterpret_borrow<py::object>(url);
  py::str text = py::reinterpret_borrow<py::str>(url);
  return text.attr("split")("?", 1)[py::int_(0)];
}

[[noreturn]] void raise_mapped(py::handle mapped) {
  py::object error = PyExceptionClass_Check(mapped.ptr()) ? py::reinterpret_borrow<py::object>(mapped)()
                                                          : py::reinterpret_borrow<py::object>(mapped);
  if (!PyExceptionInstance_Check(error.ptr())) zp::raise(PyExc_TypeError, "exceptions must derive from BaseException");
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

struct State : zp::ModuleState {
  py::handle module, client;
  py::handle n_requests = name("requests"), n_request = name("request"), n_timeout = name("timeout"),
             n_retry_exceptions = name("_retry_exceptions"), n_make_request = name("_make_request"),
             n_HTTPError = name("HTTPError");
  py::handle kw_request = kwnames({"data", "headers", "timeout"}),
             kw_request_no_redirect = kwnames({"data", "headers", "timeout", "allow_redirects"}),
             kw_headers = kwnames({"headers"}), kw_data = kwnames({"data"});
  py::handle s_get = name("get"), s_put = name("put"), s_Range = name("Range"),
             s_Content_Range = name("Content-Range"), s_Accept_Encoding = name("Accept-Encoding"),
             s_identity = name("identity");
  py::handle false_value;

  State() { false_value = hold(py::bool_(false)); }
};

// The first and last byte of a "bytes=first-last" range, when the text is one.
bool parse_range(py::handle text, long long& first, long long& last) {
  if (!zp::is_text(text)) return false;
  std::string value = py::str(text).cast<std::string>();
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
  return number(value.substr(prefix.size(), dash - prefix.size()), first) && number(value.substr(dash + 1), last) &&
         last >= first;
}

// Whether a "Content-Range" value names exactly the bytes first to last ("bytes first-last/size",
// the size a number beyond last or "*").
bool names_range(py::handle header, long long first, long long last) {
  if (!zp::is_text(header)) return false;
  std::string value = py::str(header).cast<std::string>();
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

// One attempt, whose failures may hold the URL: a pre-signed URL's query is its credential.
py::object attempt(const State& st, py::handle method, py::handle url, py::handle data, py::handle headers) {
  // Every transfer has a time-out: the provider's setting, read at each attempt.
  py::object timeout = zp::getattr(st.client, st.n_timeout);
  py::object request = zp::getattr(zp::getattr(st.module, st.n_requests), st.n_request);
  bool upload = py::str(method).attr("lower")().equal(st.s_put);
  bool ranged = zp::truthy(headers) && py::reinterpret_borrow<py::object>(headers).contains(st.s_Range);
  py::object sent = py::reinterpret_borrow<py::object>(headers);
  if (ranged) {
    // The body must be the range's bytes as stored, not a compressed form of them.
    sent = zp::steal(PyDict_New());
    for (py::handle key : headers) sent[key] = py::reinterpret_borrow<py::object>(headers)[key];
    sent[st.s_Accept_Encoding] = st.s_identity;
  }
  // An upload goes where it was sent or fails: following a redirect would turn it into a GET of
  // the new place, whose success says nothing about the upload.
  py::object response = upload ? zp::call_kw(request, st.kw_request_no_redirect, method, url, data, sent, timeout,
                                             st.false_value)
                               : zp::call_kw(request, st.kw_request, method, url, data, sent, timeout);
  py::object mapping = zp::getattr(st.module, st.n_retry_exceptions);
  if (mapping.contains(response.attr("status_code"))) raise_mapped(mapping[response.attr("status_code")]);
  response.attr("raise_for_status")();
  int status = response.attr("status_code").cast<int>();
  if (upload && status >= 300 && status < 400) {
    std::string message = std::to_string(status) + " Redirection: " + py::str(response.attr("reason")).cast<std::string>() +
                          " for url: " + py::str(without_query(url)).cast<std::string>() +
                          "; the upload was not stored";
    py::object error = zp::getattr(zp::getattr(st.module, st.n_requests), st.n_HTTPError)(
        py::str(message), py::arg("response") = response);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
  }
  if (ranged) {
    py::object announced = py::int_(response.attr("headers")[py::str("Content-Length")]);
    py::object received = py::int_(py::len(response.attr("content")));
    // Only the range asked for is accepted: a 206 naming exactly that range, with exactly its
    // bytes. The checks are made whatever the interpreter's optimisation level.
    long long first = 0, last = 0;
    bool exact = announced.equal(received) && status == 206 &&
                 parse_range(py::reinterpret_borrow<py::object>(headers)[st.s_Range], first, last) &&
                 names_range(response.attr("headers").attr("get")(st.s_Content_Range), first, last) &&
                 received.equal(py::int_(last - first + 1));
    if (!exact) zp::raise_assertion();
  }
  return response;
}

// Runs `body`; its error is raised again without the query secrets of `url`. Done for each attempt
// (the retry rule sees clean errors) and again once the retries are over: the frames of the retry
// loop, finished by then, held the URL too.
template <class F>
py::object without_secrets(py::handle url, F&& body) {
  try {
    return body();
  } catch (py::error_already_set& e) {
    zp::Secrets secrets;
    secrets.add_query(url);
    zp::raise_without_secrets(e, secrets);
  }
}

py::object make_request(const zp::Args& a) {
  const State& st = a.state<State>();
  py::handle method = a[0], url = a[1], data = a[2], headers = a[3];
  return without_secrets(url, [&] { return attempt(st, method, url, data, headers); });
}

py::object get(const zp::Args& a) {
  const State& st = a.state<State>();
  py::handle path = a[0], start = a[1], end = a[2];
  py::object headers = py::none();
  if (zp::truthy(start) || zp::truthy(end)) {
    // end > start >= 0, checked always.
    py::object first = py::reinterpret_borrow<py::object>(start), last = py::reinterpret_borrow<py::object>(end);
    bool ordered = last > first && first >= py::int_(0);
    if (!ordered) zp::raise_assertion();
    py::dict range;
    range["Range"] = py::str("bytes={start}-{end}").attr("format")(py::arg("start") = start, py::arg("end") = end);
    headers = range;
  }
  zp::log(zp::getattr(st.module, st.n_log), zp::kDebug, "GETing data from %s, headers: %s",
          py::make_tuple(without_query(path), headers));
  return without_secrets(path, [&] {
    return zp::call_kw(zp::getattr(st.module, st.n_make_request), st.kw_headers, st.s_get, path, headers);
  });
}

py::object put(const zp::Args& a) {
  const State& st = a.state<State>();
  py::handle path = a[0], data = a[1];
  py::str line = py::str("PUTing data to {}").attr("format")(without_query(path));
  zp::getattr(st.module, st.n_log).attr("log")(zp::kDebug, line);  // the text itself is the message
  return without_secrets(path, [&] {
    return zp::call_kw(zp::getattr(st.module, st.n_make_request), st.kw_data, st.s_put, path, data);
  });
}

}  // namespace

PYBIND11_MODULE(aws, m) {
  State& st = zp::module_state<State>(m);
  st.module = st.hold(m);
  st.client = st.ModuleState::module("zelto.providers.server.client");
  m.attr("logging") = zp::import("logging");
  m.attr("requests") = zp::import("requests");
  m.attr("retry") = zp::lookup("retrying", "retry");
  m.attr("_retry_on_exception") = zp::lookup("zelto.providers.server.client", "_retry_on_exception");
  m.attr("_retry_exceptions") = zp::lookup("zelto.providers.server.client", "_retry_exceptions");
  m.attr("log") = zp::get_logger("zelto.providers.server.aws");

  py::object raw = zp::make_function(zp::FunctionSpec{
      "_make_request", "_make_request", "zelto.providers.server.aws",
      "One transfer attempt: error statuses and a redirected upload raise, and a ranged reply must be\n"
      "a 206 holding exactly the range asked for.",
      {zp::arg("method"), zp::arg("url"), zp::arg("data", py::none()), zp::arg("headers", py::none())},
      make_request, zp::detail::state_object_of(m)});
  m.attr("_make_request") =
      m.attr("retry")(py::arg("retry_on_exception") = m.attr("_retry_on_exception"),
                      py::arg("wait_exponential_multiplier") = 1000, py::arg("wait_exponential_max") = 10000,
                      py::arg("stop_max_attempt_number") = 10)(raw);

  zp::def(m, "get", {zp::arg("path"), zp::arg("start", py::none()), zp::arg("end", py::none())},
          get,
          "Downloads the object at the URL `path`, or the bytes `start` to `end` of it (both\n"
          "inclusive). Returns the reply.");
  zp::def(m, "put", {zp::arg("path"), zp::arg("data", py::none())}, put,
          "Uploads `data` to the URL `path`. Returns the reply.");
}
