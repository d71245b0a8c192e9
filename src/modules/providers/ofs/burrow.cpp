// zelto.providers.ofs.burrow: the OFS client. A file's place is the SHA-384 digest text of its
// seed cut into eleven directories and a file name, so the tree on disk holds no readable names;
// a caller without a seed gets a fresh random place. Files are read and written whole.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "py/support.hpp"

namespace zp = zelto::py;
namespace py = pybind11;

namespace {

constexpr long kMaxFileCreationAttempts = 10;
constexpr long kMaxFileNameLength = 8;

constexpr const char* kDepthMessage = "depth cannot exceed the maximum value: {}";

struct State : zp::ModuleState {
  py::handle module;
  py::handle n_crypto = name("crypto"), n_SHA384 = name("SHA384"), n_random = name("random"),
             n_pathlib = name("pathlib"), n_Path = name("Path"), n_log = name("log"),
             n_ZeltoBurrow = name("ZeltoBurrow"), n_MAX_LEVELS_DEEP = name("MAX_LEVELS_DEEP"),
             n_MAX_FILE_CREATION_ATTEMPTS = name("MAX_FILE_CREATION_ATTEMPTS"), n_ROOT_DIR = name("ROOT_DIR"),
             n_root = name("root"), n_joinpath = name("joinpath"), n_mkdir = name("mkdir"),
             n_resolve = name("resolve"), n_exists = name("exists"), n_parent = name("parent"),
             n_get_file_path = name("get_file_path"), n_hash_location = name("_hash_location"),
             n_read_bytes = name("read_bytes"), n_write_bytes = name("write_bytes"), n_unlink = name("unlink"),
             n_normpath = name("normpath"), n_is_relative_to = name("is_relative_to"), n_format = name("format");
  py::handle kw_seed = kwnames({"seed"}), kw_depth = kwnames({"depth"}),
             kw_parents_exist_ok = kwnames({"parents", "exist_ok"});
  py::handle os_path, sixty_four, yes;
};

// An integer argument as the interpreter reads one (TypeError for anything without __index__).
long as_index(py::handle value) {
  Py_ssize_t n = PyNumber_AsSsize_t(value.ptr(), PyExc_OverflowError);
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  return static_cast<long>(n);
}

// A limit read from the class ZeltoBurrow of the module, not from the instance.
long class_limit(const State& st, py::handle limit) {
  return as_index(zp::getattr(zp::getattr(st.module, st.n_ZeltoBurrow), limit));
}

py::object crypto_function(const State& st, py::handle function) {
  return zp::getattr(zp::getattr(st.module, st.n_crypto), function);
}

void mkdir_parents(const State& st, py::handle path) {
  zp::call_kw(zp::getattr(path, st.n_mkdir), st.kw_parents_exist_ok, st.yes, st.yes);
}

bool exists(const State& st, py::handle path) { return zp::truthy(zp::call_method(path, st.n_exists)); }

void log(const State& st, int level, const char* message, py::tuple args = py::tuple()) {
  zp::log(zp::getattr(st.module, st.n_log), level, message, std::move(args));
}

// `root` joined with `path` (a relative path lands below root, an absolute one stays itself);
// a path that ends up outside root is refused before anything is touched.
py::object join_inside_root(const State& st, py::handle self, py::handle path) {
  py::object root = zp::getattr(self, st.n_root);
  py::object joined = zp::call_method(root, st.n_joinpath, path);
  // Lexical check: ".." components are folded without following links, which is what a join
  // reaches on disk below root (the burrow never makes links).
  py::object normalized = zp::call_method(st.os_path, st.n_normpath, joined);
  py::object path_class = zp::getattr(zp::getattr(st.module, st.n_pathlib), st.n_Path);
  py::object inside = zp::call_method(zp::call(path_class, normalized), st.n_is_relative_to, root);
  if (!zp::truthy(inside)) {
    zp::raise(PyExc_ValueError, "path must lie inside the OFS root: " + py::str(joined).cast<std::string>());
  }
  return joined;
}

py::object file_path(const State& st, py::handle self, py::handle seed) {
  return zp::call_kw(zp::getattr(self, st.n_get_file_path), st.kw_seed, seed);
}

py::object chosen_path(const State& st, py::handle self, py::handle seed, py::handle path) {
  if (!path.is_none()) return join_inside_root(st, self, path);
  return file_path(st, self, seed);
}

py::object hash_location(const zp::Args& a) {
  const State& st = a.state<State>();
  py::handle seed = a.get("seed");
  const long filename_length = as_index(a.get("filename_length"));
  const long depth = as_index(a.get("depth"));
  const long max_levels = class_limit(st, st.n_MAX_LEVELS_DEEP);
  if (depth > max_levels) {
    std::string message = zp::call_method(py::str(kDepthMessage), st.n_format, py::int_(max_levels)).cast<std::string>();
    log(st, zp::kWarning, message.c_str());
    zp::raise(PyExc_ValueError, message);
  }
  py::object digest = zp::call(crypto_function(st, st.n_SHA384), seed);
  if (!PyUnicode_Check(digest.ptr())) zp::raise(PyExc_TypeError, "SHA384 must return text");

  // Pieces of `filename_length` characters from the start, the last one shorter; the first
  // `depth` of them name the components. Lengths or depths below 1 give the empty path.
  const Py_ssize_t size = PyUnicode_GET_LENGTH(digest.ptr());
  py::list pieces;
  if (filename_length > 0) {
    for (Py_ssize_t at = 0; at < size && static_cast<long>(pieces.size()) < depth; at += filename_length) {
      pieces.append(zp::steal(PyUnicode_Substring(digest.ptr(), at, std::min<Py_ssize_t>(size, at + filename_length))));
    }
  }
  py::object path_class = zp::getattr(zp::getattr(st.module, st.n_pathlib), st.n_Path);
  return zp::steal(PyObject_CallObject(path_class.ptr(), py::tuple(pieces).ptr()));
}

py::object initialize(const zp::Args& a) {
  const State& st = a.state<State>();
  py::handle self = a.self(), sub_dir_seed = a.get("sub_dir_seed");
  py::object path_class = zp::getattr(zp::getattr(st.module, st.n_pathlib), st.n_Path);
  py::object root = zp::call(path_class, zp::getattr(self, st.n_ROOT_DIR));
  zp::setattr(self, st.n_root, root);
  if (zp::truthy(sub_dir_seed)) {
    py::object place = zp::call_kw(zp::getattr(self, st.n_hash_location), st.kw_depth, sub_dir_seed, py::int_(1));
    root = zp::call_method(root, st.n_joinpath, place);
    zp::setattr(self, st.n_root, root);
  }
  mkdir_parents(st, root);
  root = zp::call_method(root, st.n_resolve);
  zp::setattr(self, st.n_root, root);
  // Formatted here and logged without arguments, so the record's message is the text itself.
  std::string created = "OFS created at " + py::str(root).cast<std::string>();
  log(st, zp::kInfo, created.c_str());
  return py::none();
}

py::object get_file_path(const zp::Args& a) {
  const State& st = a.state<State>();
  py::handle self = a.self(), seed = a.get("seed");
  py::object root = zp::getattr(self, st.n_root);
  if (!seed.is_none()) return zp::call_method(root, st.n_joinpath, zp::call(zp::getattr(self, st.n_hash_location), seed));

  const long attempts = class_limit(st, st.n_MAX_FILE_CREATION_ATTEMPTS);
  for (long i = 0; i < attempts; ++i) {
    py::object random_seed = zp::call(crypto_function(st, st.n_random), st.sixty_four);
    py::object candidate = zp::call_method(root, st.n_joinpath, zp::call(zp::getattr(self, st.n_hash_location), random_seed));
    if (!exists(st, candidate)) return candidate;
  }
  zp::raise(PyExc_OSError, "Cannot find a suitable file.");
}

py::object get(const zp::Args& a) {
  const State& st = a.state<State>();
  py::object path = file_path(st, a.self(), a.get("seed"));
  log(st, zp::kDebug, "Fetched from %s", py::make_tuple(path));
  return zp::call_method(path, st.n_read_bytes);
}

py::object write_bytes(const zp::Args& a) {
  const State& st = a.state<State>();
  py::object path = chosen_path(st, a.self(), a.get("seed"), a.get("path"));
  if (!exists(st, path)) mkdir_parents(st, zp::getattr(path, st.n_parent));
  log(st, zp::kDebug, "Wrote data at %s", py::make_tuple(path));
  zp::call_method(path, st.n_write_bytes, a.get("data"));
  return path;
}

py::object delete_file(const zp::Args& a) {
  const State& st = a.state<State>();
  py::object path = chosen_path(st, a.self(), a.get("seed"), a.get("path"));
  PyObject* result = PyObject_CallMethodNoArgs(path.ptr(), st.n_unlink.ptr());
  if (result == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_FileNotFoundError)) throw py::error_already_set();
    PyErr_Clear();
    log(st, zp::kWarning, "File in OFS @ %s is already gone.", py::make_tuple(path));
  }
  Py_XDECREF(result);
  log(st, zp::kInfo, "Removed file from OFS @ %s", py::make_tuple(path));
  return py::none();
}

}  // namespace

PYBIND11_MODULE(burrow, m) {
  State& st = zp::module_state<State>(m);
  st.module = st.hold(m);
  st.os_path = st.hold(zp::import("os.path"));
  st.sixty_four = st.hold(py::int_(64));
  st.yes = st.hold(py::bool_(true));
  m.attr("logging") = zp::import("logging");
  m.attr("pathlib") = zp::import("pathlib");
  m.attr("sliced") = zp::lookup("more_itertools", "sliced");
  m.attr("crypto") = zp::import("zelto.crypto");
  m.attr("log") = zp::get_logger("zelto.providers.ofs.ofs");

  long digest_size = m.attr("crypto").attr("hashes").attr("SHA384").attr("digest_size").cast<long>();
  const long max_levels = digest_size * 2 / kMaxFileNameLength;

  m.attr("ZeltoBurrow") =
      zp::ClassBuilder(m, "ZeltoBurrow", py::tuple(),
                       "The client of the Obfuscating File System (OFS).\n"
                       "\n"
                       "Files are placed by the SHA-384 digest of a seed: its hexadecimal text, cut\n"
                       "into pieces of eight characters, names eleven nested directories and the\n"
                       "file, below `root`. Without a seed a fresh random place is used.")
          .attr("MAX_FILE_CREATION_ATTEMPTS", py::int_(kMaxFileCreationAttempts))
          .attr("MAX_FILE_NAME_LENGTH", py::int_(kMaxFileNameLength))
          .attr("MAX_LEVELS_DEEP", py::int_(max_levels))
          .method("__init__", {zp::arg("self")},
                  [](const zp::Args& a) -> py::object {
                    a[0].attr("ROOT_DIR") = py::str(".");
                    return py::none();
                  })
          .method("initialize", {zp::arg("self"), zp::arg("sub_dir_seed", py::none())},
                  initialize,
                  "Creates the OFS root below ROOT_DIR and makes it absolute.\n"
                  "\n"
                  ":param sub_dir_seed: When given, the tree lives in a sub-directory of ROOT_DIR\n"
                  "    of its own, named by the seed's digest.\n"
                  ":type sub_dir_seed: bytes")
          .method("get_file_path", {zp::arg("self"), zp::arg("seed", py::none())},
                  get_file_path,
                  "Returns the place of a seed below the root, or a fresh random place.\n"
                  "\n"
                  ":param seed: The seed of the place; None draws a random place at which\n"
                  "    nothing exists.\n"
                  ":type seed: bytes\n"
                  ":rtype: pathlib.Path")
          .method("get", {zp::arg("self"), zp::arg("seed", py::none())},
                  get,
                  "Returns the whole content of the file of a seed.\n"
                  "\n"
                  ":rtype: bytes")
          .method("write_bytes",
                  {zp::arg("self"), zp::arg("data"), zp::arg("seed", py::none()), zp::arg("path", py::none())},
                  write_bytes,
                  "Writes `data` as the whole content of a file and returns its path.\n"
                  "\n"
                  ":param data: The file's content.\n"
                  ":param seed: The seed of the place; None with no path: a random place.\n"
                  ":param path: The place itself, below the root; wins over the seed.\n"
                  ":rtype: pathlib.Path")
          .method("delete", {zp::arg("self"), zp::arg("seed", py::none()), zp::arg("path", py::none())},
                  delete_file,
                  "Removes the file at the place of a seed, or at `path` below the root.\n"
                  "\n"
                  "A file that is already gone is only logged.")
          .method("_hash_location",
                  {zp::arg("self"), zp::arg("seed"), zp::arg("filename_length", py::int_(kMaxFileNameLength)),
                   zp::arg("depth", py::int_(max_levels))},
                  hash_location,
                  "The relative place of a seed: its digest text in pieces of\n"
                  "`filename_length` characters, at most `depth` of them.")
          .finish();
}
