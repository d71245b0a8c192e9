// zelto.providers.ofs.database: one SQLite database per user, kept as a single OFS file placed by
// the seed "{user_id}SdkDatabase". Opening it switches foreign keys on for every connection,
// creates the declared tables, migrates to the newest revision and sets up per-thread sessions;
// a new database is made once, whole, however many processes open it at the same time.
// The file is private (0600, and SQLite gives its journal and WAL files the same mode).
//
// Every call here ends in disk I/O, so the module is written for reading: plain attribute calls,
// with the module's own names (`sa`, `upgrade`, `Base`, `log`...) read at call time.
#include <cstring>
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
py::object config_text(py::handle value) { return py::str(value).attr("replace")("%", "%%"); }

py::object ofs_client() { return zp::import("zelto.providers.ofs").attr("client"); }

py::object get_file_path(const zp::Args& a) {
  py::object seed = py::str("{user_id}SdkDatabase").attr("format")(py::arg("user_id") = a.get("user_id"));
  return ofs_client().attr("get_file_path")(py::arg("seed") = seed.attr("encode")("utf-8"));
}

// SQLite opens the file by its name and follows links: the user's database must be a file of its
// own below the OFS root.
void refuse_a_link(py::handle path, py::handle client) {
  if (zp::truthy(path.attr("is_symlink")()) ||
      !zp::truthy(path.attr("resolve")().attr("is_relative_to")(client.attr("root")))) {
    // As text: the path may hold a name that is not UTF-8.
    py::object message =
        py::str("The user's database must be a file below the OFS root, not a link: {}").format(path);
    zp::raise(PyExc_ValueError, message);
  }
}

// Processes sharing an OFS root open a new user's database together (each worker of a deployment
// logs the user in): the opener that comes first makes the file, its tables and its version row
// while the others wait here, then they find it whole and add nothing. One that failed half-way
// leaves what it made, and the next adds the rest. The lock is an exclusive flock on the file's
// directory, held by every opener from before it looks for the file until the migrations are done:
// one that saw no file must not write it over another's database. Not on the database file itself:
// closing a descriptor of it would drop the locks SQLite holds on it in this process. Not on a lock
// file: that would leave a name in the tree that no seed places. And not a transaction of SQLite's:
// the migrations may open connections of their own, which would then wait for it. The wait gives
// way to the thread's other greenlets, the holder perhaps among them, and has no bound of its own:
// the opener it waits for is bounded by SQLite's busy timeout, a process that ends lets the lock
// go, and a child forked while the lock is held does not keep it. A file system that refuses
// flock (NFS, some FUSE and SMB mounts) opens the database unguarded, as before the lock came: a
// byte-range lock, which NFS gives, needs a descriptor open for writing, which only the database
// file or a lock file could give, and both are ruled out above.
void warn_unguarded(zp::ModuleState& st, py::handle directory, int refusal) {
  zp::log(st.lookup("log"), zp::kWarning,
          "The file system of %s refuses locks (%s): concurrent first opens of a user's database there "
          "are not guarded.",
          py::make_tuple(py::str(directory), py::str(std::strerror(refusal))));
}

// A new file is made through the OFS client, private in private directories; an older one is made
// private here, before SQLite makes journal files beside it.
void prepare_file(py::handle path, py::handle client) {
  if (!zp::truthy(path.attr("exists")())) {
    client.attr("write_bytes")(py::bytes(), py::arg("path") = path);
  } else if (zp::truthy(path.attr("is_file")())) {
    path.attr("chmod")(0600);
  }
}

py::object set_sqlite_pragma(const zp::Args& a) {
  py::object cursor = a.get("dbapi_connection").attr("cursor")();
  cursor.attr("execute")("PRAGMA foreign_keys=ON");
  cursor.attr("close")();
  return py::none();
}

// The listener that switches foreign keys on for each new connection, a function of this module.
py::object pragma_listener(zp::ModuleState& st) {
  zp::FunctionSpec spec;
  spec.name = "set_sqlite_pragma";
  spec.qualname = "ZeltoDatabase.initialize.<locals>.set_sqlite_pragma";
  spec.module = py::str(st.this_module().attr("__name__")).cast<std::string>();
  spec.params = {zp::arg("dbapi_connection"), zp::arg("connection_record")};
  spec.impl = set_sqlite_pragma;
  spec.state = zp::detail::state_object_of(st.this_module());
  return zp::make_function(std::move(spec));
}

// The migrations run on a connection of the engine, handed to them in the configuration's
// attributes: the URL text among the options names the file for people, not for SQLite.
void migrate(zp::ModuleState& st, py::handle engine, py::handle alembic_cfg) {
  py::object attributes = alembic_cfg.attr("attributes");
  zp::with_scope(engine.attr("begin")(), [&](py::handle connection) {
    attributes["connection"] = connection;
    try {
      st.lookup("upgrade")(alembic_cfg, "head");
    } catch (py::error_already_set&) {
      attributes.attr("pop")("connection", py::none());
      throw;
    }
    attributes.attr("pop")("connection", py::none());
    return py::object(py::none());
  });
}

py::object initialize(const zp::Args& a) {
  zp::ModuleState& st = a.state<zp::ModuleState>();
  py::handle self = a.self(), user_id = a.get("user_id");
  py::object sa = st.lookup("sa");

  py::object path = st.lookup("get_file_path")(user_id);
  self.attr("path") = path;
  py::object client = ofs_client();
  refuse_a_link(path, client);
  py::object directory = path.attr("parent");
  zp::make_private_directories(directory);
  zp::DirectoryLock making(directory);
  if (making.refused() != 0) warn_unguarded(st, directory, making.refused());
  prepare_file(path, client);

  // The engine's URL is built from its parts, so that SQLite opens the path exactly as it is: parsed
  // from URL text, a "?" in a directory name would begin a query and cut the path there.
  py::object db_url = sa.attr("engine").attr("URL").attr("create")("sqlite", py::arg("database") = py::str(path));
  py::object engine = sa.attr("create_engine")(db_url);
  self.attr("engine") = engine;
  sa.attr("event").attr("listens_for")(engine, "connect")(pragma_listener(st));
  st.lookup("Base").attr("metadata").attr("create_all")(engine);

  py::object here = st.lookup("pathlib").attr("Path")(st.lookup("__file__")).attr("parent");
  py::object alembic_cfg = st.lookup("Config")();
  self.attr("alembic_cfg") = alembic_cfg;
  py::object set_option = alembic_cfg.attr("set_section_option");
  set_option("alembic", "sqlalchemy.url", config_text(py::str(db_url)));
  set_option("alembic", "here", config_text(here));
  set_option("alembic", "script_location", config_text(here.attr("joinpath")("alembic")));
  migrate(st, engine, alembic_cfg);
  making.release();

  py::object orm = sa.attr("orm");
  py::object session = orm.attr("scoped_session")(orm.attr("sessionmaker")(engine));
  self.attr("session") = session;

  py::object log = st.lookup("log");
  if (zp::debug_enabled(log)) {
    // The text itself is the message: the path may hold a name that is not UTF-8.
    zp::log(log, zp::kDebug, py::str("OFS DB has been created at @ {path}").attr("format")(py::arg("path") = path));
  }
  py::object query = sa.attr("text")("select version_num from alembic_version");
  py::object row = session.attr("execute")(query).attr("fetchone")();
  py::object version = row.is_none() ? py::object(py::str("head")) : row.attr("version_num");
  zp::log(log, zp::kInfo, "OFS DB Version: %s", py::make_tuple(version));
  return py::none();
}

py::object delete_database(const zp::Args& a) {
  zp::ModuleState& st = a.state<zp::ModuleState>();
  py::object builtins = zp::import("builtins");
  if (zp::truthy(a.get("prompt"))) {
    py::object answer = builtins.attr("input")("Are you sure you want to delete the OFS's database? [y|N]");
    if (!zp::equal(answer.attr("casefold")(), py::str("y"))) {
      builtins.attr("print")("OFS DB has not been removed.");
      return py::none();
    }
  }
  // A file that is already gone counts as removed.
  py::object path = a.self().attr("path");
  zp::remove_file(path, path);
  zp::log(st.lookup("log"), zp::kInfo, "Removed the OFS DB.");
  // The truth of `prompt` is taken again, as the question's was.
  if (zp::truthy(a.get("prompt"))) builtins.attr("print")("OFS DB has been removed.");
  return py::none();
}

}  // namespace

PYBIND11_MODULE(database, m) {
  zp::module_state<zp::ModuleState>(m);  // first: the functions defined below hold it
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
