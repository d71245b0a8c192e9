// zelto.providers.server.aws: raw bytes to and from the object store at full URLs the caller
// holds, outside the server session. Each attempt turns error statuses into exceptions and checks
// a ranged download's length; failed attempts are retried with exponential back-off.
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
             n_retry_exceptions = name("_retry_exceptions"), n_make_request = name("_make_request");
  py::handle kw_request = kwnames({"data", "headers", "timeout"}), kw_headers = kwnames({"headers"}),
             kw_data = kwnames({"data"});
  py::handle s_get = name("get"), s_put = name("put");
};

py::object make_request(const zp::Args& a) {
  const State& st = a.state<State>();
  py::handle method = a[0], url = a[1], data = a[2], headers = a[3];
  // Every transfer has a time-out: the provider's setting, read at each attempt.
  py::object timeout = zp::getattr(st.client, st.n_timeout);
  py::object request = zp::getattr(zp::getattr(st.module, st.n_requests), st.n_request);
  py::object response = zp::call_kw(request, st.kw_request, method, url, data, headers, timeout);
  py::object mapping = zp::getattr(st.module, st.n_retry_exceptions);
  if (mapping.contains(response.attr("status_code"))) raise_mapped(mapping[response.attr("status_code")]);
  response.attr("raise_for_status")();
  if (zp::truthy(headers) && py::reinterpret_borrow<py::object>(headers).contains(py::str("Range"))) {
    py::object announced = py::int_(response.attr("headers")[py::str("Content-Length")]);
    py::object received = py::int_(py::len(response.attr("content")));
    // Made whatever the interpreter's optimisation level: a short range must never pass.
    if (!announced.equal(received)) zp::raise_assertion();
  }
  return response;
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
  return zp::call_kw(zp::getattr(st.module, st.n_make_request), st.kw_headers, st.s_get, path, headers);
}

py::object put(const zp::Args& a) {
  const State& st = a.state<State>();
  py::handle path = a[0], data = a[1];
  py::str line = py::str("PUTing data to {}").attr("format")(without_query(path));
  zp::getattr(st.module, st.n_log).attr("log")(zp::kDebug, line);  // the text itself is the message
  return zp::call_kw(zp::getattr(st.module, st.n_make_request), st.kw_data, st.s_put, path, data);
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
      "One transfer attempt: error statuses raise, and a ranged reply must hold the length it announces.",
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
