// zelto.providers.ofs.burrow: the OFS client. A file's place is the SHA-384 digest text of its
// seed cut into eleven directories and a file name, so the tree on disk holds no readable names;
// a caller without a seed gets a fresh random place. Files are read and written whole.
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

// The class attribute read at each call, so the limit is the class's own and not an instance's.
long class_limit(py::handle self_class_owner, const char* name) {
  return self_class_owner.attr(name).cast<long>();
}

// An integer argument as the interpreter reads one (TypeError for anything without __index__).
long as_index(py::handle value) {
  Py_ssize_t n = PyNumber_AsSsize_t(value.ptr(), PyExc_OverflowError);
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  return static_cast<long>(n);
}

// `root` joined with `path` (a relative path lands below root, an absolute one stays itself);
// a path that ends up outside root is refused before anything is touched.
py::object join_inside_root(py::module_ m, py::handle self, py::handle path) {
  py::object root = self.attr("root");
  py::object joined = root.attr("joinpath")(path);
  // Lexical check: ".." components are folded without following links, which is what a join
  // would reach on disk for the components below root (the burrow never makes links).
  py::object normalized = zp::import("os.path").attr("normpath")(joined);
  py::object inside = m.attr("pathlib").attr("Path")(normalized).attr("is_relative_to")(root);
  if (!zp::truthy(inside)) {
    zp::raise(PyExc_ValueError, "path must lie inside the OFS root: " + py::str(joined).cast<std::string>());
  }
  return joined;
}

py::object chosen_path(py::module_ m, py::handle self, py::handle seed, py::handle path) {
  if (!path.is_none()) return join_inside_root(m, self, path);
  return self.attr("get_file_path")(py::arg("seed") = seed);
}

py::object hash_location(py::module_ m, const zp::Args& a) {
  py::handle seed = a[1];
  long filename_length = as_index(a[2]);
  long depth = as_index(a[3]);
  long max_levels = class_limit(m.attr("ZeltoBurrow"), "MAX_LEVELS_DEEP");
  if (depth > max_levels) {
    std::string message = py::str(kDepthMessage).attr("format")(max_levels).cast<std::string>();
    zp::log(m.attr("log"), zp::kWarning, message.c_str());
    zp::raise(PyExc_ValueError, message);
  }
  std::string digest = m.attr("crypto").attr("SHA384")(seed).cast<std::string>();

  // Pieces of `filename_length` characters from the start, the last one shorter; the first
  // `depth` of them name the components. Lengths or depths below 1 give the empty path.
  py::list pieces;
  if (filename_length > 0) {
    const std::string_view text(digest);
    for (std::size_t at = 0; at < text.size() && static_cast<long>(pieces.size()) < depth;
         at += static_cast<std::size_t>(filename_length)) {
      pieces.append(py::str(std::string(text.substr(at, static_cast<std::size_t>(filename_length)))));
    }
  }
  return m.attr("pathlib").attr("Path")(*pieces);
}

py::object initialize(py::module_ m, const zp::Args& a) {
  py::handle self = a[0], sub_dir_seed = a[1];
  py::object root = m.attr("pathlib").attr("Path")(self.attr("ROOT_DIR"));
  self.attr("root") = root;
  if (zp::truthy(sub_dir_seed)) {
    root = root.attr("joinpath")(self.attr("_hash_location")(sub_dir_seed, py::arg("depth") = 1));
    self.attr("root") = root;
  }
  root.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
  root = root.attr("resolve")();
  self.attr("root") = root;
  zp::log(m.attr("log"), zp::kInfo, "OFS created at %s", py::make_tuple(py::str(root)));
  return py::none();
}

py::object get_file_path(py::module_ m, const zp::Args& a) {
  py::handle self = a[0], seed = a[1];
  py::object root = self.attr("root");
  if (!seed.is_none()) return root.attr("joinpath")(self.attr("_hash_location")(seed));

  long attempts = class_limit(m.attr("ZeltoBurrow"), "MAX_FILE_CREATION_ATTEMPTS");
  for (long i = 0; i < attempts; ++i) {
    py::object random_seed = m.attr("crypto").attr("random")(64);
    py::object candidate = root.attr("joinpath")(self.attr("_hash_location")(random_seed));
    if (!zp::truthy(candidate.attr("exists")())) return candidate;
  }
  zp::raise(PyExc_OSError, "Cannot find a suitable file.");
}

py::object get(py::module_ m, const zp::Args& a) {
  py::handle self = a[0];
  py::object path = self.attr("get_file_path")(py::arg("seed") = a[1]);
  zp::log(m.attr("log"), zp::kDebug, "Fetched from %s", py::make_tuple(path));
  return path.attr("read_bytes")();
}

py::object write_bytes(py::module_ m, const zp::Args& a) {
  py::handle self = a[0], data = a[1];
  py::object path = chosen_path(m, self, a[2], a[3]);
  if (!zp::truthy(path.attr("exists")())) {
    path.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
  }
  zp::log(m.attr("log"), zp::kDebug, "Wrote data at %s", py::make_tuple(path));
  path.attr("write_bytes")(data);
  return path;
}

py::object remove(py::module_ m, const zp::Args& a) {
  py::handle self = a[0];
  py::object path = chosen_path(m, self, a[1], a[2]);
  try {
    path.attr("unlink")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_FileNotFoundError)) throw;
    zp::log(m.attr("log"), zp::kWarning, "File in OFS @ %s is already gone.", py::make_tuple(path));
  }
  zp::log(m.attr("log"), zp::kInfo, "Removed file from OFS @ %s", py::make_tuple(path));
  return py::none();
}

}  // namespace

PYBIND11_MODULE(burrow, m) {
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
                  [m](const zp::Args& a) { return initialize(m, a); },
                  "Creates the OFS root below ROOT_DIR and makes it absolute.\n"
                  "\n"
                  ":param sub_dir_seed: When given, the tree lives in a sub-directory of ROOT_DIR\n"
                  "    of its own, named by the seed's digest.\n"
                  ":type sub_dir_seed: bytes")
          .method("get_file_path", {zp::arg("self"), zp::arg("seed", py::none())},
                  [m](const zp::Args& a) { return get_file_path(m, a); },
                  "Returns the place of a seed below the root, or a fresh random place.\n"
                  "\n"
                  ":param seed: The seed of the place; None draws a random place at which\n"
                  "    nothing exists.\n"
                  ":type seed: bytes\n"
                  ":rtype: pathlib.Path")
          .method("get", {zp::arg("self"), zp::arg("seed", py::none())},
                  [m](const zp::Args& a) { return get(m, a); },
                  "Returns the whole content of the file of a seed.\n"
                  "\n"
                  ":rtype: bytes")
          .method("write_bytes",
                  {zp::arg("self"), zp::arg("data"), zp::arg("seed", py::none()), zp::arg("path", py::none())},
                  [m](const zp::Args& a) { return write_bytes(m, a); },
                  "Writes `data` as the whole content of a file and returns its path.\n"
                  "\n"
                  ":param data: The file's content.\n"
                  ":param seed: The seed of the place; None with no path: a random place.\n"
                  ":param path: The place itself, below the root; wins over the seed.\n"
                  ":rtype: pathlib.Path")
          .method("delete", {zp::arg("self"), zp::arg("seed", py::none()), zp::arg("path", py::none())},
                  [m](const zp::Args& a) { return remove(m, a); },
                  "Removes the file at the place of a seed, or at `path` below the root.\n"
                  "\n"
                  "A file that is already gone is only logged.")
          .method("_hash_location",
                  {zp::arg("self"), zp::arg("seed"), zp::arg("filename_length", py::int_(kMaxFileNameLength)),
                   zp::arg("depth", py::int_(max_levels))},
                  [m](const zp::Args& a) { return hash_location(m, a); },
                  "The relative place of a seed: its digest text in pieces of\n"
                  "`filename_length` characters, at most `depth` of them.")
          .finish();
}
