// zelto.providers.ofs.database: one SQLite database per user, kept as a single OFS file placed by
// the seed "{user_id}SdkDatabase". Opening it switches foreign keys on for every connection,
// creates the declared tables, migrates to the newest revision and sets up per-thread sessions.
// The file is private (0600, and SQLite gives its journal and WAL files the same mode).
#include <string>

#include "py/support.hpp"

namespace zp = zelto::py;
namespace py = pybind11;

namespace {

constexpr const char* kDeleteDoc =
    "Removes the database file from the OFS permanently.\n"
    "\n"
    "Asks the person at the console to confirm first; the file is removed only when the\n"
    "answer is the letter y.\n"
    "\n"
    ":param prompt: A false value removes the file without asking and prints nothing.\n"
    ":type prompt: bool";

struct State : zp::ModuleState {
  py::handle module;
  py::handle n_sa = name("sa"), n_pathlib = name("pathlib"), n_Path = name("Path"), n_Config = name("Config"),
             n_upgrade = name("upgrade"), n_Base = name("Base"), n_metadata = name("metadata"),
             n_create_all = name("create_all"), n_log = name("log"), n_get_file_path = name("get_file_path"),
             n_client = name("client"), n_format = name("format"), n_encode = name("encode"),
             n_path = name("path"), n_engine = name("engine"), n_alembic_cfg = name("alembic_cfg"),
             n_session = name("session"), n_parent = name("parent"), n_create_engine = name("create_engine"),
             n_event = name("event"), n_listens_for = name("listens_for"), n_orm = name("orm"),
             n_scoped_session = name("scoped_session"), n_sessionmaker = name("sessionmaker"),
             n_text = name("text"), n_execute = name("execute"), n_fetchone = name("fetchone"),
             n_version_num = name("version_num"), n_joinpath = name("joinpath"), n_file = name("__file__"),
             n_set_section_option = name("set_section_option"), n_cursor = name("cursor"), n_close = name("close"),
             n_unlink = name("unlink"), n_input = name("input"), n_print = name("print"),
             n_casefold = name("casefold"), n_replace = name("replace"), n_name = name("__name__");
  py::handle kw_seed = kwnames({"seed"}), kw_user_id = kwnames({"user_id"}), kw_path = kwnames({"path"});
  py::handle builtins;
};

// Alembic keeps its options in a ConfigParser with %-interpolation: a literal "%" in a path
// (a root directory may hold one) must be doubled or reading the option back fails.
py::object config_text(const State& st, py::handle value) {
  return zp::call_method(py::str(value), st.n_replace, py::str("%"), py::str("%%"));
}

py::object get_file_path(const zp::Args& a) {
  const State& st = a.state<State>();
  py::object client = zp::getattr(zp::import("zelto.providers.ofs"), st.n_client);
  py::object seed = zp::call_kw(zp::getattr(py::str("{user_id}SdkDatabase"), st.n_format), st.kw_user_id,
                                a.get("user_id"));
  return zp::call_kw(zp::getattr(client, st.n_get_file_path), st.kw_seed,
                     zp::call_method(seed, st.n_encode, py::str("utf-8")));
}

// SQLite opens the file by its name and follows links: the user's database must be a file of its
// own below the OFS root. A new one is made through the OFS client, private in private
// directories; an older one is made private here, before SQLite makes journal files beside it.
void prepare_file(py::handle path) {
  py::object client = zp::import("zelto.providers.ofs").attr("client");
  if (zp::truthy(path.attr("is_symlink")()) ||
      !zp::truthy(path.attr("resolve")().attr("is_relative_to")(client.attr("root")))) {
    zp::raise(PyExc_ValueError, "The user's database must be a file below the OFS root, not a link: " +
                                    py::str(path).cast<std::string>());
  }
  if (!zp::truthy(path.attr("exists")())) {
    client.attr("write_bytes")(py::bytes(), py::arg("path") = path);
  } else if (zp::truthy(path.attr("is_file")())) {
    path.attr("chmod")(0600);
  }
}

py::object set_sqlite_pragma(const zp::Args& a) {
  const State& st = a.state<State>();
  py::object cursor = zp::call_method(a.get("dbapi_connection"), st.n_cursor);
  zp::call_method(cursor, st.n_execute, py::str("PRAGMA foreign_keys=ON"));
  zp::call_method(cursor, st.n_close);
  return py::none();
}

py::object initialize(const zp::Args& a) {
  const State& st = a.state<State>();
  py::handle self = a.self(), user_id = a.get("user_id");
  py::object sa = zp::getattr(st.module, st.n_sa);

  py::object path = zp::call(zp::getattr(st.module, st.n_get_file_path), user_id);
  zp::setattr(self, st.n_path, path);
  prepare_file(path);

  py::object db_url = zp::call_kw(zp::getattr(py::str("sqlite:///{path}"), st.n_format), st.kw_path, path);
  py::object engine = zp::call(zp::getattr(sa, st.n_create_engine), db_url);
  zp::setattr(self, st.n_engine, engine);

  zp::FunctionSpec listener_spec;
  listener_spec.name = "set_sqlite_pragma";
  listener_spec.qualname = "ZeltoDatabase.initialize.<locals>.set_sqlite_pragma";
  listener_spec.module = py::str(zp::getattr(st.module, st.n_name)).cast<std::string>();
  listener_spec.params = {zp::arg("dbapi_connection"), zp::arg("connection_record")};
  listener_spec.impl = set_sqlite_pragma;
  listener_spec.state = zp::detail::state_object_of(st.module);
  py::object listener = zp::make_function(std::move(listener_spec));
  zp::call(zp::call(zp::getattr(zp::getattr(sa, st.n_event), st.n_listens_for), engine, py::str("connect")), listener);

  py::object base = zp::getattr(st.module, st.n_Base);
  zp::call_method(zp::getattr(base, st.n_metadata), st.n_create_all, engine);

  py::object path_class = zp::getattr(zp::getattr(st.module, st.n_pathlib), st.n_Path);
  py::object here = zp::getattr(zp::call(path_class, zp::getattr(st.module, st.n_file)), st.n_parent);
  py::object scripts = zp::call_method(here, st.n_joinpath, py::str("alembic"));
  py::object alembic_cfg = zp::call(zp::getattr(st.module, st.n_Config));
  zp::setattr(self, st.n_alembic_cfg, alembic_cfg);
  const py::str section("alembic");
  zp::call_method(alembic_cfg, st.n_set_section_option, section, py::str("sqlalchemy.url"), config_text(st, db_url));
  zp::call_method(alembic_cfg, st.n_set_section_option, section, py::str("here"), config_text(st, here));
  zp::call_method(alembic_cfg, st.n_set_section_option, section, py::str("script_location"), config_text(st, scripts));
  zp::call(zp::getattr(st.module, st.n_upgrade), alembic_cfg, py::str("head"));

  py::object orm = zp::getattr(sa, st.n_orm);
  py::object session = zp::call(zp::getattr(orm, st.n_scoped_session), zp::call(zp::getattr(orm, st.n_sessionmaker), engine));
  zp::setattr(self, st.n_session, session);

  py::object log = zp::getattr(st.module, st.n_log);
  py::object created = zp::call_kw(zp::getattr(py::str("OFS DB has been created at @ {path}"), st.n_format), st.kw_path,
                                   py::str(path));
  zp::log(log, zp::kDebug, created.cast<std::string>().c_str());
  py::object query = zp::call(zp::getattr(sa, st.n_text), py::str("select version_num from alembic_version"));
  py::object row = zp::call_method(zp::call_method(session, st.n_execute, query), st.n_fetchone);
  py::object version = row.is_none() ? py::object(py::str("head")) : zp::getattr(row, st.n_version_num);
  zp::log(log, zp::kInfo, "OFS DB Version: %s", py::make_tuple(version));
  return py::none();
}

py::object delete_database(const zp::Args& a) {
  const State& st = a.state<State>();
  py::handle self = a.self();
  const bool prompt = zp::truthy(a.get("prompt"));
  if (prompt) {
    py::object answer = zp::call(zp::getattr(st.builtins, st.n_input),
                                 py::str("Are you sure you want to delete the OFS's database? [y|N]"));
    if (!zp::equal(zp::call_method(answer, st.n_casefold), py::str("y"))) {
      zp::call(zp::getattr(st.builtins, st.n_print), py::str("OFS DB has not been removed."));
      return py::none();
    }
  }
  py::object path = zp::getattr(self, st.n_path);
  PyObject* result = PyObject_CallMethodNoArgs(path.ptr(), st.n_unlink.ptr());
  if (result == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_FileNotFoundError)) throw py::error_already_set();
    PyErr_Clear();
  }
  Py_XDECREF(result);
  zp::log(zp::getattr(st.module, st.n_log), zp::kInfo, "Removed the OFS DB.");
  // The truth of `prompt` is taken again, as the question's was.
  if (zp::truthy(a.get("prompt"))) zp::call(zp::getattr(st.builtins, st.n_print), py::str("OFS DB has been removed."));
  return py::none();
}

}  // namespace

PYBIND11_MODULE(database, m) {
  State& st = zp::module_state<State>(m);
  st.module = st.hold(m);
  st.builtins = st.hold(zp::import("builtins"));
  m.attr("logging") = zp::import("logging");
  m.attr("pathlib") = zp::import("pathlib");
  m.attr("sa") = zp::import("sqlalchemy");
  m.attr("Config") = zp::lookup("alembic.config", "Config");
  m.attr("upgrade") = zp::lookup("alembic.command", "upgrade");
  // The factory of sqlalchemy.orm: the one of sqlalchemy.ext.declarative only warns that it moved
  // there and calls it.
  m.attr("declarative_base") = zp::lookup("sqlalchemy.orm", "declarative_base");
  m.attr("Base") = m.attr("declarative_base")();
  m.attr("log") = zp::get_logger("zelto.providers.ofs.database");

  zp::def(m, "get_file_path", {zp::arg("user_id")}, get_file_path,
          "Returns the place of a user's database file in the OFS.\n"
          "\n"
          ":param user_id: The user's id (a UUID or text, used as its text form).\n"
          ":rtype: pathlib.Path");

  m.attr("ZeltoDatabase") =
      zp::ClassBuilder(m, "ZeltoDatabase", py::tuple(), "The encrypted database that is stored in the OFS.")
          .method("initialize", {zp::arg("self"), zp::arg("user_id")},
                  initialize,
                  "Opens (and creates when missing) the user's database and migrates it to the\n"
                  "newest revision.\n"
                  "\n"
                  ":param user_id: The user whose database to open.")
          .method("delete", {zp::arg("self"), zp::arg("prompt", py::bool_(true))},
                  delete_database, kDeleteDoc)
          .finish();
}
