// zelto.providers.server.events: the logged-in user's events from the server's record of actions
// on containers and wallets, fetched page by page with the signed "events" request and loaded
// into Event records.
#include "modules/providers/server/replies.hpp"
#include "py/support.hpp"

namespace zp = zelto::py;
namespace zs = zelto::server;
namespace py = pybind11;

namespace {

py::list accepted(std::initializer_list<const char*> values) {
  py::list out;
  for (const char* value : values) out.append(py::str(value));
  return out;
}

bool contains(const py::list& values, py::handle value) {
  int found = PySequence_Contains(values.ptr(), value.ptr());
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

// Whether `next` lies beyond `start`; values that do not compare count as beyond, so only a
// server that really repeats itself stops the paging.
bool advances(py::handle next, py::handle start) {
  if (start.is_none()) return true;
  PyObject* result = PyObject_RichCompare(next.ptr(), start.ptr(), Py_GT);
  if (result == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();  // an interruption
    PyErr_Clear();
    return true;
  }
  int truth = PyObject_IsTrue(result);
  Py_DECREF(result);
  if (truth < 0) throw py::error_already_set();
  return truth == 1;
}

// The query of the "events" request for get()'s keyword arguments; unknown types and actions are
// refused.
py::dict event_params(const py::dict& kwargs) {
  py::list types = accepted({"container", "wallet"});
  py::object type = kwargs[py::str("type")];
  if (!contains(types, type)) {
    zp::raise(PyExc_ValueError, py::str("type can only be one of {types}")
                                    .attr("format")(py::arg("types") = types)
                                    .cast<std::string>());
  }
  py::dict params;
  params["type"] = type.equal(py::str("wallet")) ? py::object(py::str("keysFile")) : type;
  params["start"] = py::int_(0);
  if (kwargs.contains("container_id")) params["containerId"] = kwargs["container_id"];
  if (kwargs.contains("container_type")) params["containerType"] = kwargs["container_type"];
  if (kwargs.contains("action") && !py::object(kwargs["action"]).is_none()) {
    py::list actions = accepted({"accessed", "added", "deleted", "updated"});
    py::object action = kwargs["action"];
    if (!contains(actions, action)) {
      zp::raise(PyExc_ValueError, py::str("action can only be one of {actions}")
                                      .attr("format")(py::arg("actions") = actions)
                                      .cast<std::string>());
    }
    params["action"] = action;
  }
  if (kwargs.contains("starting_event_id")) params["start"] = kwargs["starting_event_id"];
  return params;
}

// The records of every page, asked for from `params["start"]` on while the server says it has
// more. Paging stops with a WARNING when the server repeats itself.
py::list fetch_pages(zp::ModuleState& st, py::handle log, py::dict params) {
  py::list records;
  // The text form of every page's last eventId so far: a server that answers an id again, even
  // after other pages in between, would keep the paging going for ever. Text forms, because ids
  // come from the server and need not be hashable, nor equal to themselves (NaN).
  py::set seen;
  py::object server = st.lookup("server");
  while (true) {
    py::object client = st.get(server, "client");
    py::object response = client.attr("get")("events", py::arg("params") = params);
    py::object reply = zs::reply_json(response);
    py::object page = reply["events"];
    for (py::handle record : page) records.append(record);
    if (!zp::truthy(reply["hasMore"])) break;
    // More to come, and nothing to page on from: the server's fault, named as such.
    if (py::len(page) == 0) {
      zs::raise_server_error(response, "GET events answered \"hasMore\" with no events", "GET events", log,
                             zp::kError);
    }
    py::object next = page[py::int_(-1)]["eventId"];
    py::object start = params["start"];
    // A server that answers the same page again would keep this loop going for ever.
    py::object seen_as = zp::steal(PyObject_Repr(next.ptr()));
    int again = PySet_Contains(seen.ptr(), seen_as.ptr());
    if (again < 0) throw py::error_already_set();
    if (again == 1 || !advances(next, start)) {
      zp::log(log, zp::kWarning, "The server repeated a page of events after event %s; paging stopped.",
              py::make_tuple(start));
      break;
    }
    if (PySet_Add(seen.ptr(), seen_as.ptr()) != 0) throw py::error_already_set();
    params["start"] = next;
  }
  return records;
}

py::object get_events(const zp::Args& a) {
  zp::ModuleState& st = a.state<zp::ModuleState>();
  py::dict kwargs = a.dict("kwargs");
  py::object log = st.lookup("log");
  if (zp::debug_enabled(log)) zp::log(log, zp::kDebug, "Retrieving events: %s", py::make_tuple(kwargs));
  py::list records = fetch_pages(st, log, event_params(kwargs));
  py::object result = st.lookup("EventSchema")(py::arg("many") = true).attr("load")(records);
  py::object errors = result.attr("errors");
  if (zp::truthy(errors)) zp::log(log, zp::kWarning, "Schema load errors: %s", py::make_tuple(errors));
  py::object data = result.attr("data");
  if (zp::debug_enabled(log)) zp::log(log, zp::kDebug, "Events: %s", py::make_tuple(data));
  return data;
}

}  // namespace

PYBIND11_MODULE(events, m) {
  zp::module_state<zp::ModuleState>(m);
  m.attr("logging") = zp::import("logging");
  m.attr("server") = zp::import("zelto.providers.server");
  m.attr("EventSchema") = zp::lookup("zelto.event", "EventSchema");
  m.attr("logged") = zp::lookup("zelto.decorators", "logged");
  m.attr("login_required") = zp::lookup("zelto.decorators", "login_required");
  m.attr("log") = zp::get_logger("zelto.providers.server.event");

  py::object body = zp::make_function(zp::FunctionSpec{
      "get", "get", "zelto.providers.server.events",
      "Retrieves the logged-in user's events from the server.\n"
      "\n"
      ":param type: \"container\" or \"wallet\" (required).\n"
      ":param container_id: Only events of this container.\n"
      ":param container_type: Only events of containers of this type.\n"
      ":param action: Only events of this action: \"accessed\", \"added\", \"deleted\" or \"updated\".\n"
      ":param starting_event_id: Only events after this event id.\n"
      ":return: The events as Event records, in the server's order.",
      {zp::starstar("kwargs")},
      get_events, zp::detail::state_object_of(m)});
  py::object guarded = m.attr("login_required")(m.attr("server"))(body);
  m.attr("get") = m.attr("logged")(m.attr("log"))(guarded);
}
