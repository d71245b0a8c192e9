// zelto.decorators: what the public operations wear. `login_required` refuses a call while the
// provider's session holds no user; `logged` traces each call and its result at DEBUG, only while
// the "zelto" logger's own level is DEBUG, with passwords and passphrases masked.
#include <memory>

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

// Names read on every call, interned once per module load.
struct Names {
  py::object logging, functools, get_logger, debug_level, level, zelto, session, user, get, providers, debug,
      name, parameter_name, wraps, password, passphrase, mask, comma, call_format, result_format, unwrap, signature,
      follow_wrapped, parameters, kind, positional_only, positional_or_keyword;
};
using NamesPtr = std::shared_ptr<const Names>;

py::object intern(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(s);
}

py::object get(py::handle obj, py::handle name) {
  PyObject* r = PyObject_GetAttr(obj.ptr(), name.ptr());
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::object checked(PyObject* r) {
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// f(*args, **kwargs); the callee receives keywords of its own.
py::object forward(py::handle f, const zp::Args& a) {
  PyObject* kwargs = PyDict_GET_SIZE(a[1].ptr()) > 0 ? a[1].ptr() : nullptr;
  return checked(PyObject_Call(f.ptr(), a[0].ptr(), kwargs));
}

// The gate, read afresh at each call: logging.getLogger("zelto").level == logging.DEBUG.
bool tracing(py::module_ m, const Names& n) {
  py::object logging = get(m, n.logging);
  py::object logger = checked(PyObject_CallOneArg(get(logging, n.get_logger).ptr(), n.zelto.ptr()));
  py::object level = get(logger, n.level);
  py::object debug = get(logging, n.debug_level);
  int equal = PyObject_RichCompareBool(level.ptr(), debug.ptr(), Py_EQ);
  if (equal < 0) throw py::error_already_set();
  return equal == 1;
}

bool is_secret(const Names& n, py::handle name) {
  for (const py::object& secret : {n.password, n.passphrase}) {
    int equal = PyObject_RichCompareBool(name.ptr(), secret.ptr(), Py_EQ);
    if (equal < 0) throw py::error_already_set();
    if (equal == 1) return true;
  }
  return false;
}

// Names of the positional parameters of the innermost function of a __wrapped__ chain, in order.
// A function whose signature cannot be read has none: its positional arguments show as given.
py::list positional_names(const Names& n, py::handle f) {
  py::list names;
  py::module_ inspect = zp::import("inspect");
  py::object parameters;
  try {
    py::object inner = get(inspect, n.unwrap)(f);
    PyObject* kwnames = PyTuple_Pack(1, n.follow_wrapped.ptr());
    if (kwnames == nullptr) throw py::error_already_set();
    py::object kwnames_holder = py::reinterpret_steal<py::object>(kwnames);
    PyObject* call_args[] = {inner.ptr(), Py_False};
    py::object signature =
        checked(PyObject_Vectorcall(get(inspect, n.signature).ptr(), call_args, 1, kwnames));
    parameters = get(signature, n.parameters).attr("values")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    return names;
  }
  py::object parameter = inspect.attr("Parameter");
  py::object positional_only = get(parameter, n.positional_only);
  py::object positional_or_keyword = get(parameter, n.positional_or_keyword);
  for (py::handle p : parameters) {
    py::object kind = get(p, n.kind);
    if (!kind.equal(positional_only) && !kind.equal(positional_or_keyword)) break;
    names.append(get(p, n.parameter_name));
  }
  return names;
}

// str() of each positional argument joined with ",", secrets replaced by the mask.
py::object positional_text(const Names& n, py::handle f, py::handle args) {
  const Py_ssize_t count = PyTuple_GET_SIZE(args.ptr());
  if (count == 0) return checked(PyUnicode_New(0, 0));
  py::list parts(count);
  py::list names = positional_names(n, f);
  const Py_ssize_t named = static_cast<Py_ssize_t>(names.size());
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (i < named && is_secret(n, names[static_cast<std::size_t>(i)])) {
      parts[static_cast<std::size_t>(i)] = n.mask;
    } else {
      parts[static_cast<std::size_t>(i)] = checked(PyObject_Str(PyTuple_GET_ITEM(args.ptr(), i)));
    }
  }
  return checked(PyUnicode_Join(n.comma.ptr(), parts.ptr()));
}

// A copy of the keyword arguments with the values of secret keys replaced by the mask.
py::object shown_keywords(const Names& n, py::handle kwargs) {
  py::object shown = checked(PyDict_Copy(kwargs.ptr()));
  for (const py::object& secret : {n.password, n.passphrase}) {
    int present = PyDict_Contains(shown.ptr(), secret.ptr());
    if (present < 0) throw py::error_already_set();
    if (present == 1 && PyDict_SetItem(shown.ptr(), secret.ptr(), n.mask.ptr()) < 0) throw py::error_already_set();
  }
  return shown;
}

void debug(const Names& n, py::handle log, std::initializer_list<py::handle> args) {
  py::object method = get(log, n.debug);
  PyObject* stack[4];
  std::size_t i = 0;
  for (py::handle arg : args) stack[i++] = arg.ptr();
  checked(PyObject_Vectorcall(method.ptr(), stack, i, nullptr));
}

py::object logged_call(py::module_ m, const Names& n, py::handle log, py::handle f, const zp::Args& a) {
  const bool trace = tracing(m, n);
  if (trace) {
    py::object name = get(f, n.name);
    py::object positional = positional_text(n, f, a[0]);
    py::object keywords = shown_keywords(n, a[1]);
    debug(n, log, {n.call_format, name, positional, keywords});
  }
  py::object result = forward(f, a);
  if (trace) debug(n, log, {n.result_format, get(f, n.name), result});
  return result;
}

// `from zelto.providers import get`, at this call.
py::object import_get(const Names& n) {
  PyObject* package = PyImport_GetModule(n.providers.ptr());
  if (package == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    package = PyImport_Import(n.providers.ptr());
    if (package == nullptr) throw py::error_already_set();
  }
  py::object holder = py::reinterpret_steal<py::object>(package);
  PyObject* found = PyObject_GetAttr(package, n.get.ptr());
  if (found != nullptr) return py::reinterpret_steal<py::object>(found);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  py::object path = zp::getattr_or_none(holder, "__file__");
  py::str message = path.is_none() ? py::str("cannot import name 'get' from 'zelto.providers' (unknown location)")
                                   : py::str("cannot import name 'get' from 'zelto.providers' ({})").format(path);
  PyErr_SetImportError(message.ptr(), n.providers.ptr(), path.is_none() ? nullptr : path.ptr());
  throw py::error_already_set();
}

py::object login_required_call(const Names& n, py::handle provider, py::handle f, const zp::Args& a) {
  py::object session;
  if (provider.is_none()) {
    py::object scope = checked(PyObject_CallNoArgs(import_get(n).ptr()));
    zp::with_scope(scope, [&](py::handle current) -> py::object {
      session = get(current, n.session);
      return py::none();
    });
    // An exit that swallowed the failure to read the session leaves it unset.
    if (!session) {
      zp::raise(PyExc_UnboundLocalError, "cannot access local variable 'session' where it is not associated with a value");
    }
  } else {
    session = get(provider, n.session);
  }
  if (get(session, n.user).is_none()) zp::raise(PyExc_RuntimeError, "Must login!");
  return forward(f, a);
}

// The decorator a factory returns: wraps `f` in a wrapper running `call`, finished with
// functools.wraps(f) (looked up at this call).
using WrapperCall = std::function<py::object(py::handle f, const zp::Args&)>;

py::object make_decorator(py::module_ m, NamesPtr names, const std::string& factory, WrapperCall call) {
  const std::string qualname = factory + ".<locals>.decorator";
  return zp::make_function(zp::FunctionSpec{
      "decorator", qualname, "zelto.decorators", nullptr, {zp::arg("f")},
      [m, names, qualname, call](const zp::Args& a) -> py::object {
        py::object f = py::reinterpret_borrow<py::object>(a[0]);
        py::object wrapper = zp::make_function(zp::FunctionSpec{
            "wrapped", qualname + ".<locals>.wrapped", "zelto.decorators", nullptr,
            {zp::star("args"), zp::starstar("kwargs")},
            [f, call](const zp::Args& w) -> py::object { return call(f, w); }});
        py::object wraps = get(get(m, names->functools), names->wraps);
        return wraps(f)(wrapper);
      }});
}

}  // namespace

PYBIND11_MODULE(decorators, m) {
  auto names = std::make_shared<Names>();
  names->logging = intern("logging");
  names->functools = intern("functools");
  names->get_logger = intern("getLogger");
  names->debug_level = intern("DEBUG");
  names->level = intern("level");
  names->zelto = intern("zelto");
  names->session = intern("session");
  names->user = intern("user");
  names->get = intern("get");
  names->providers = intern("zelto.providers");
  names->debug = intern("debug");
  names->name = intern("__name__");
  names->parameter_name = intern("name");
  names->wraps = intern("wraps");
  names->password = intern("password");
  names->passphrase = intern("passphrase");
  names->mask = intern("***");
  names->comma = intern(",");
  names->call_format = intern("%s(%s, %s)");
  names->result_format = intern("%s(...) --> %s");
  names->unwrap = intern("unwrap");
  names->signature = intern("signature");
  names->follow_wrapped = intern("follow_wrapped");
  names->parameters = intern("parameters");
  names->kind = intern("kind");
  names->positional_only = intern("POSITIONAL_ONLY");
  names->positional_or_keyword = intern("POSITIONAL_OR_KEYWORD");
  NamesPtr n = names;

  m.attr("logging") = zp::import("logging");
  m.attr("functools") = zp::import("functools");

  zp::def(
      m, "login_required", {zp::arg("provider", py::none())},
      [m, n](const zp::Args& a) -> py::object {
        py::object provider = py::reinterpret_borrow<py::object>(a[0]);
        return make_decorator(m, n, "login_required", [n, provider](py::handle f, const zp::Args& w) {
          return login_required_call(*n, provider, f, w);
        });
      },
      kLoginRequiredDoc);

  zp::def(
      m, "logged", {zp::arg("log")},
      [m, n](const zp::Args& a) -> py::object {
        py::object log = py::reinterpret_borrow<py::object>(a[0]);
        return make_decorator(m, n, "logged", [m, n, log](py::handle f, const zp::Args& w) {
          return logged_call(m, *n, log, f, w);
        });
      },
      kLoggedDoc);
}
