// zelto.event: one event of the server's feed (an attrs record) and the marshmallow schema that
// reads the server's event JSON into such records.
#include "py/support.hpp"

namespace zp = zelto::py;
namespace py = pybind11;

namespace {

constexpr const char* kSchemaDoc =
    "Reads the server's event JSON records into Event records.\n"
    "\n"
    "A load in which any field fails reports the errors and returns the readable fields as plain\n"
    "mappings; a record that lacks one of the eleven members makes the load raise TypeError.";

constexpr const char* kMakeEventDoc = "Makes the Event of one record's loaded fields.";

constexpr const char* kEventDoc =
    "One action on a container or a wallet, as the server reports it.\n"
    "\n"
    ":param action: What happened: \"accessed\", \"added\", \"deleted\" or \"updated\".\n"
    ":param id: The event's number; event numbers keep increasing.\n"
    ":param changes: A mapping from each changed field to its new value, or None.\n"
    ":param client_app_name: The application responsible for the action, or None.\n"
    ":param container_expired_at: When the container expired, or None.\n"
    ":param container_id: The container the event relates to, or None.\n"
    ":param container_modified_at: When the container's content was last modified, or None.\n"
    ":param container_type: The container's type, or None.\n"
    ":param date: When the event occurred.\n"
    ":param related_user_id: The other user the event relates to or that triggered it, or None.\n"
    ":param type: The kind of object acted on: \"container\" or \"wallet\".";

// Event attributes in declaration order: the order of the constructor and of the text form.
constexpr const char* kEventAttributes[] = {
    "action",         "id",   "changes",         "client_app_name", "container_expired_at", "container_id",
    "container_modified_at", "container_type", "date", "related_user_id", "type"};

struct State : zp::ModuleState {
  // The attribute need not exist when the state is made: EventSchema and its hook are built before
  // Event, and the name is first looked up when a load reaches the hook.
  py::handle event = name("Event");  // read on the module at each call
};

// Event(**data), with the interpreter's wording when `data` is no mapping.
py::object make_event(const zp::Args& a) {
  const State& st = a.state<State>();
  // Whatever the module attribute Event holds at this moment is called, so replacing it on the
  // module also changes what later loads return.
  py::object event = st.lookup(st.event);
  py::handle data = a.get("data");
  py::object kwargs;
  // PyObject_Call wants its keywords in a dict. A plain dict is passed on as it is; a dict
  // subclass or another mapping is first copied into a new dict.
  if (PyDict_CheckExact(data.ptr())) {
    kwargs = py::reinterpret_borrow<py::object>(data);
  } else {
    kwargs = py::dict();
    // For an object that is no dict, the merge asks for its keys() method. A list or None has
    // none, so the merge fails with AttributeError, the one error reworded below; others pass on
    // unchanged.
    if (PyDict_Merge(kwargs.ptr(), data.ptr(), 1) < 0) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
      // The pending error must be cleared before the calls that build the message, since Python
      // code must not be run with an exception set.
      PyErr_Clear();
      py::str message = py::str("{}.{}() argument after ** must be a mapping, not {}")
                            .format(event.attr("__module__"), event.attr("__qualname__"),
                                    py::type::of(data).attr("__name__"));
      zp::raise(PyExc_TypeError, message);
    }
  }
  // Passing everything by keyword makes the order of the schema's fields irrelevant here. A
  // missing or an unknown key fails in Event's constructor with TypeError.
  return zp::steal(PyObject_Call(event.ptr(), py::tuple().ptr(), kwargs.ptr()));
}

}  // namespace

PYBIND11_MODULE(event, m) {
  zp::module_state<State>(m);

  m.attr("attr") = zp::import("attr");
  m.attr("logging") = zp::import("logging");
  py::module_ marshmallow = zp::import("marshmallow");
  m.attr("Schema") = marshmallow.attr("Schema");
  m.attr("fields") = marshmallow.attr("fields");
  m.attr("post_load") = marshmallow.attr("post_load");
  m.attr("log") = zp::get_logger("zelto.event");

  {
    py::object fields = m.attr("fields");
    py::object str_field = fields.attr("Str"), dict_field = fields.attr("Dict"),
               datetime_field = fields.attr("DateTime"), uuid_field = fields.attr("UUID"),
               int_field = fields.attr("Int");
    // allow_none lets an explicit JSON null load as None. A key that is absent altogether is
    // different: it yields no entry, and the constructor then misses an argument.
    auto nullable = [](py::object field, const char* load_from = nullptr) {
      if (load_from == nullptr) return field(py::arg("allow_none") = true);
      return field(py::arg("load_from") = load_from, py::arg("allow_none") = true);
    };
    // Field order matters to marshmallow's error reports; it is the server record's, not Event's.
    zp::ClassBuilder schema(m, "EventSchema", py::make_tuple(m.attr("Schema")), kSchemaDoc);
    // The four fields built without nullable (action, date, id and type) reject null. load_from
    // gives the JSON key where it differs from the attribute, so {"eventId": 7} loads as id=7.
    schema.attr("action", str_field())
        .attr("changes", nullable(dict_field))
        .attr("client_app_name", nullable(str_field, "clientAppName"))
        .attr("container_expired_at", nullable(datetime_field, "containerExpiredAt"))
        .attr("container_id", nullable(uuid_field, "containerId"))
        .attr("container_modified_at", nullable(datetime_field, "containerModifiedAt"))
        .attr("container_type", nullable(str_field, "containerType"))
        .attr("date", datetime_field())
        .attr("id", int_field(py::arg("load_from") = "eventId"))
        .attr("related_user_id", nullable(uuid_field, "relatedUserId"))
        .attr("type", str_field());
    py::object hook = schema.function("make_event", {zp::arg("self"), zp::arg("data")},
                                      make_event, kMakeEventDoc);
    // marshmallow's metaclass collects fields and tagged hooks when the class is created, so the
    // tagged function has to be in place before finish(). With many=True the hook runs once for
    // each record.
    schema.attr("make_event", m.attr("post_load")(hook));
    m.attr("EventSchema") = schema.finish();
  }

  {
    py::object attr = m.attr("attr");
    py::dict body;
    // type() would otherwise take the module name from the globals of the running Python frame,
    // and a C++ module has no such frame of its own.
    body["__module__"] = m.attr("__name__");
    body["__qualname__"] = py::str("Event");
    body["__doc__"] = py::str(kEventDoc);
    // attrs orders attributes by a counter that each ib() call advances, so this loop fixes the
    // constructor's positional order: action first, id second. No defaults are given, which makes
    // every argument required.
    for (const char* name : kEventAttributes) body[name] = attr.attr("ib")();
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    py::object plain = type(py::str("Event"), py::make_tuple(py::reinterpret_borrow<py::object>(
                                                  reinterpret_cast<PyObject*>(&PyBaseObject_Type))),
                            body);
    // The decorator is applied as a plain call; it turns the ib() markers into the constructor,
    // the text form and the comparisons.
    m.attr("Event") = attr.attr("s")(plain);
  }
}
