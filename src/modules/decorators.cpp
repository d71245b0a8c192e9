// zelto.decorators: what the public operations wear. `login_required` refuses a call while the
// provider's session holds no user; `logged` traces each call and its result at DEBUG, only while
// the "zelto" logger's own level is DEBUG, with passwords and passphrases masked.
#include "py/support.hpp"

namespace zp = zelto::py;
namespace py = pybind11;

namespace {

constexpr const char* kLoginRequiredDoc =
    "Requires a logged-in user for the decorated operation.\n"
    "\n"
    "Every call reads the session of `provider` (None: the current provider, asked for through\n"
    "zelto.providers.get() at each call) and raises RuntimeError \"Must login!\" when it holds no\n"
    "user; otherwise the operation runs with the arguments given.\n"
    "\n"
    ":param provider: The provider whose session is checked, or None for the current one.";

constexpr const char* kLoggedDoc =
    "Traces calls of the decorated operation and their results at DEBUG on `log`.\n"
    "\n"
    "Lines are written only while the \"zelto\" logger's own level is DEBUG; otherwise nothing is\n"
    "formatted. Arguments named password or passphrase are shown masked.\n"
    "\n"
    ":param log: The logger that receives the trace lines.";

struct State : zp::ModuleState {
  py::handle functools = name("functools"), session = name("session"), user = name("user"),
             providers = name("zelto.providers"), debug = name("debug"), dunder_name = name("__name__"),
             parameter_name = name("name"), wraps = name("wraps"), password = name("password"),
             passphrase = name("passphrase"), mask = name("***"), comma = name(","),
             call_format = name("%s(%s, %s)"), result_format = name("%s(...) --> %s"), 
             signature = name("signature"), parameters = name("parameters"), values = name("values"),
             kind = name("kind"), parameter = name("Parameter"), positional_only = name("POSITIONAL_ONLY"),
             positional_or_keyword = name("POSITIONAL_OR_KEYWORD"), file = name("__file__"),
             wrapped = name("__wrapped__"), co_varnames = name("co_varnames");
  py::handle kw_follow_wrapped = kwnames({"follow_wrapped"});
};

bool is_secret(const State& st, py::handle name) {
  return zp::equal(name, st.password) || zp::equal(name, st.passphrase);
}

// The innermost function of the __wrapped__ chain, or an empty object when the chain loops or
// runs longer than the recursion limit (as inspect.unwrap judges a chain).
py::object innermost(const State& st, py::handle f) {
  py::object current = py::reinterpret_borrow<py::object>(f);
  std::vector<py::object> seen;
  const std::size_t limit = static_cast<std::size_t>(Py_GetRecursionLimit());
  while (py::object next = zp::getattr_opt(current, st.wrapped)) {
    if (seen.size() >= limit) return py::object();
    seen.push_back(current);
    for (const py::object& earlier : seen) {
      if (earlier.ptr() == next.ptr()) return py::object();
    }
    current = std::move(next);
  }
  return current;
}

// Names of the positional parameters of the innermost function of the __wrapped__ chain, in
// order. A function whose signature cannot be read has none: its arguments show as given.
std::vector<py::object> positional_names(const State& st, py::handle f) {
  std::vector<py::object> names;
  py::object inner = innermost(st, f);
  if (!inner) return names;
  // A Python function names them in its code object, without a Signature to build.
  if (PyFunction_Check(inner.ptr())) {
    auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(inner.ptr()));
    py::object varnames = zp::getattr(py::handle(reinterpret_cast<PyObject*>(code)), st.co_varnames);
    for (int i = 0; i < code->co_argcount && i < PyTuple_GET_SIZE(varnames.ptr()); ++i) {
      names.push_back(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(varnames.ptr(), i)));
    }
    return names;
  }
  py::module_ inspect = zp::import("inspect");
  py::object parameters;
  try {
    py::object signature = zp::call_kw(zp::getattr(inspect, st.signature), st.kw_follow_wrapped, inner,
                                       py::handle(Py_False));
    parameters = zp::call_method(zp::getattr(signature, st.parameters), st.values);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    return names;
  }
  py::object parameter = zp::getattr(inspect, st.parameter);
  py::object positional_only = zp::getattr(parameter, st.positional_only);
  py::object positional_or_keyword = zp::getattr(parameter, st.positional_or_keyword);
  for (py::handle p : parameters) {
    py::object kind = zp::getattr(p, st.kind);
    if (!zp::equal(kind, positional_only) && !zp::equal(kind, positional_or_keyword)) break;
    names.push_back(zp::getattr(p, st.parameter_name));
  }
  return names;
}

// str() of each positional argument joined with ",", secrets replaced by the mask.
py::object positional_text(const State& st, py::handle f, const zp::Call& c) {
  const std::size_t count = c.nargs();
  if (count == 0) return zp::steal(PyUnicode_New(0, 0));
  std::vector<py::object> names = positional_names(st, f);
  py::object parts = zp::steal(PyList_New(static_cast<Py_ssize_t>(count)));
  for (std::size_t i = 0; i < count; ++i) {
    PyObject* text = i < names.size() && is_secret(st, names[i]) ? Py_NewRef(st.mask.ptr()) : PyObject_Str(c.args[i]);
    if (text == nullptr) throw py::error_already_set();
    PyList_SET_ITEM(parts.ptr(), static_cast<Py_ssize_t>(i), text);
  }
  return zp::steal(PyUnicode_Join(st.comma.ptr(), parts.ptr()));
}

// The keyword arguments as a new mapping, the values of secret keys replaced by the mask.
py::object shown_keywords(const State& st, const zp::Call& c) {
  py::dict shown = c.keywords();
  for (py::handle secret : {st.password, st.passphrase}) {
    int present = PyDict_Contains(shown.ptr(), secret.ptr());
    if (present < 0) throw py::error_already_set();
    if (present == 1 && PyDict_SetItem(shown.ptr(), secret.ptr(), st.mask.ptr()) < 0) throw py::error_already_set();
  }
  return shown;
}

// The wrapper of logged(log) around f; its closure is (log, f).
py::object logged_call(const zp::Call& c) {
  State& st = c.function->state<State>();
  py::handle log = c.function->closure(0), f = c.function->closure(1);
  const bool trace = st.trace_enabled();  // read afresh at each call
  if (trace) {
    py::object name = zp::getattr(f, st.dunder_name);
    py::object positional = positional_text(st, f, c);
    py::object keywords = shown_keywords(st, c);
    zp::call_method(log, st.debug, st.call_format, name, positional, keywords);
  }
  py::object result = c.forward(f);
  if (trace) zp::call_method(log, st.debug, st.result_format, zp::getattr(f, st.dunder_name), result);
  return result;
}

// `from zelto.providers import get`, at this call.
py::object import_get(const State& st) {
  PyObject* package = PyImport_GetModule(st.providers.ptr());
  if (package == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    package = PyImport_Import(st.providers.ptr());
    if (package == nullptr) throw py::error_already_set();
  }
  py::object holder = py::reinterpret_steal<py::object>(package);
  py::object found = zp::getattr_opt(holder, st.n_get);
  if (found) return found;
  py::object path = zp::getattr_opt(holder, st.file);
  py::str message = path ? py::str("cannot import name 'get' from 'zelto.providers' ({})").format(path)
                         : py::str("cannot import name 'get' from 'zelto.providers' (unknown location)");
  PyErr_SetImportError(message.ptr(), st.providers.ptr(), path ? path.ptr() : nullptr);
  throw py::error_already_set();
}

// The wrapper of login_required(provider) around f; its closure is (provider, f).
py::object login_required_call(const zp::Call& c) {
  const State& st = c.function->state<State>();
  py::handle provider = c.function->closure(0), f = c.function->closure(1);
  py::object session;
  if (provider.is_none()) {
    py::object scope = zp::call(import_get(st));
    zp::with_scope(scope, [&](py::handle current) -> py::object {
      session = zp::getattr(current, st.session);
      return py::none();
    });
    // An exit that swallowed the failure to read the session leaves it unset.
    if (!session) zp::raise_unbound_local("session");
  } else {
    session = zp::getattr(provider, st.session);
  }
  if (zp::getattr(session, st.user).is_none()) zp::raise(PyExc_RuntimeError, "Must login!");
  return c.forward(f);
}

// The decorator a factory returns, keeping the factory's argument; it wraps f in a function
// running `call` that keeps (argument, f), finished with functools.wraps(f).
py::object make_decorator(const State& st, const char* factory, py::handle kept, zp::CallImpl call) {
  const std::string qualname = std::string(factory) + ".<locals>.decorator";
  zp::FunctionSpec spec{"decorator", qualname, "zelto.decorators", nullptr, {zp::arg("f")},
                        [qualname, call](const zp::Args& a) -> py::object {
                          const State& st = a.state<State>();
                          py::handle f = a[0];
                          zp::FunctionSpec wrapper{"wrapped",
                                                   qualname + ".<locals>.wrapped",
                                                   "zelto.decorators",
                                                   nullptr,
                                                   {zp::star("args"), zp::starstar("kwargs")},
                                                   zp::Impl(),
                                                   zp::detail::state_object_of(st.this_module()),
                                                   py::make_tuple(a.closure(0), f),
                                                   call};
                          py::object wraps = zp::getattr(st.lookup(st.functools), st.wraps);
                          return zp::call(zp::call(wraps, f), zp::make_function(std::move(wrapper)));
                        },
                        zp::detail::state_object_of(st.this_module()), py::make_tuple(kept)};
  return zp::make_function(std::move(spec));
}

}  // namespace

PYBIND11_MODULE(decorators, m) {
  zp::module_state<State>(m);

  m.attr("logging") = zp::import("logging");
  m.attr("functools") = zp::import("functools");

  zp::def(
      m, "login_required", {zp::arg("provider", py::none())},
      [](const zp::Args& a) { return make_decorator(a.state<State>(), "login_required", a[0], login_required_call); },
      kLoginRequiredDoc);
  zp::def(
      m, "logged", {zp::arg("log")},
      [](const zp::Args& a) { return make_decorator(a.state<State>(), "logged", a[0], logged_call); }, kLoggedDoc);
}
