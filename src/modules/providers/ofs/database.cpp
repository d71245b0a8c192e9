// zelto.providers.ofs.database: one SQLite database per user, kept as a single OFS file placed by
// the seed "{user_id}SdkDatabase". Opening it switches foreign keys on for every connection,
// creates the declared tables, migrates to the newest revision and sets up per-thread sessions.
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

// Alembic keeps its options in a ConfigParser with %-interpolation: a literal "%" in a path
// (a root directory may hold one) must be doubled or reading the option back fails.
py::object config_text(py::handle value) {
  return py::str(value).attr("replace")("%", "%%");
}

py::object get_file_path(const zp::Args& a) {
  py::object client = zp::import("zelto.providers.ofs").attr("client");
  py::object seed = py::str("{user_id}SdkDatabase").attr("format")(py::arg("user_id") = a[0]);
  return client.attr("get_file_path")(py::arg("seed") = seed.attr("encode")("utf-8"));
}

py::object set_sqlite_pragma(const zp::Args& a) {
  py::object cursor = a[0].attr("cursor")();
  cursor.attr("execute")("PRAGMA foreign_keys=ON");
  cursor.attr("close")();
  return py::none();
}

py::object initialize(py::module_ m, const zp::Args& a) {
  py::handle self = a[0], user_id = a[1];
  py::object sa = m.attr("sa");

  py::object path = m.attr("get_file_path")(user_id);
  self.attr("path") = path;
  if (!zp::truthy(path.attr("exists")())) {
    path.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    path.attr("touch")();
  }

  py::object db_url = py::str("sqlite:///{path}").attr("format")(py::arg("path") = path);
  py::object engine = sa.attr("create_engine")(db_url);
  self.attr("engine") = engine;

  py::object listener = zp::make_function({"set_sqlite_pragma", "ZeltoDatabase.initialize.<locals>.set_sqlite_pragma",
                                           m.attr("__name__").cast<std::string>(), nullptr,
                                           {zp::arg("dbapi_connection"), zp::arg("connection_record")},
                                           set_sqlite_pragma});
  sa.attr("event").attr("listens_for")(engine, "connect")(listener);

  m.attr("Base").attr("metadata").attr("create_all")(engine);

  py::object here = m.attr("pathlib").attr("Path")(m.attr("__file__")).attr("parent");
  py::object scripts = here.attr("joinpath")("alembic");
  py::object alembic_cfg = m.attr("Config")();
  self.attr("alembic_cfg") = alembic_cfg;
  alembic_cfg.attr("set_section_option")("alembic", "sqlalchemy.url", config_text(db_url));
  alembic_cfg.attr("set_section_option")("alembic", "here", config_text(here));
  alembic_cfg.attr("set_section_option")("alembic", "script_location", config_text(scripts));
  m.attr("upgrade")(alembic_cfg, "head");

  py::object session = sa.attr("orm").attr("scoped_session")(sa.attr("orm").attr("sessionmaker")(engine));
  self.attr("session") = session;

  py::object log = m.attr("log");
  zp::log(log, zp::kDebug,
          py::str("OFS DB has been created at @ {path}").attr("format")(py::arg("path") = py::str(path))
              .cast<std::string>()
              .c_str());
  py::object row =
      session.attr("execute")(sa.attr("text")("select version_num from alembic_version")).attr("fetchone")();
  py::object version = row.is_none() ? py::object(py::str("head")) : row.attr("version_num");
  zp::log(log, zp::kInfo, "OFS DB Version: %s", py::make_tuple(version));
  return py::none();
}

py::object remove(py::module_ m, const zp::Args& a) {
  py::handle self = a[0], prompt = a[1];
  py::object builtins = zp::import("builtins");
  if (zp::truthy(prompt)) {
    py::object answer = builtins.attr("input")("Are you sure you want to delete the OFS's database? [y|N]");
    if (!answer.attr("casefold")().equal(py::str("y"))) {
      builtins.attr("print")("OFS DB has not been removed.");
      return py::none();
    }
  }
  try {
    self.attr("path").attr("unlink")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_FileNotFoundError)) throw;
  }
  zp::log(m.attr("log"), zp::kInfo, "Removed the OFS DB.");
  if (zp::truthy(prompt)) builtins.attr("print")("OFS DB has been removed.");
  return py::none();
}

}  // namespace

PYBIND11_MODULE(database, m) {
  m.attr("logging") = zp::import("logging");
  m.attr("pathlib") = zp::import("pathlib");
  m.attr("sa") = zp::import("sqlalchemy");
  m.attr("Config") = zp::lookup("alembic.config", "Config");
  m.attr("upgrade") = zp::lookup("alembic.command", "upgrade");
  m.attr("declarative_base") = zp::lookup("sqlalchemy.ext.declarative", "declarative_base");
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
                  [m](const zp::Args& a) { return initialize(m, a); },
                  "Opens (and creates when missing) the user's database and migrates it to the\n"
                  "newest revision.\n"
                  "\n"
                  ":param user_id: The user whose database to open.")
          .method("delete", {zp::arg("self"), zp::arg("prompt", py::bool_(true))},
                  [m](const zp::Args& a) { return remove(m, a); }, kDeleteDoc)
          .finish();
}
