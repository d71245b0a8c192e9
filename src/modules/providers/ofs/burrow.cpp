// zelto.providers.ofs.burrow: the OFS client. A file's place is the SHA-384 digest text of its
// seed cut into eleven directories and a file name, so the tree on disk holds no readable names;
// a caller without a seed gets a fresh random place. Files are read and written whole. The tree
// is private (files 0600, directories 0700) and no read or write resolves outside its root.
//
// Every method but the place of a seed ends in a system call, so the module is written for
// reading: names are read from the module at call time (tests replace `crypto` and `log`).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "py/support.hpp"

namespace zp = zelto::py;
namespace py = pybind11;

namespace {

constexpr long kMaxFileCreationAttempts = 10;
constexpr long kMaxFileNameLength = 8;

constexpr const char* kDepthMessage = "depth cannot exceed the maximum value: {}";

// An integer argument as the interpreter reads one (TypeError for anything without __index__).
long as_index(py::handle value) {
  Py_ssize_t n = PyNumber_AsSsize_t(value.ptr(), PyExc_OverflowError);
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  return static_cast<long>(n);
}

// A limit read from the class ZeltoBurrow of the module, not from the instance.
long class_limit(zp::ModuleState& st, const char* limit) {
  return as_index(st.get(st.lookup("ZeltoBurrow"), limit));
}

void log(zp::ModuleState& st, int level, const char* message, py::tuple args = py::tuple()) {
  zp::log(st.lookup("log"), level, message, std::move(args));
}


// ---------------------------------------------------------------------------------------------
// The private tree on disk. Every call here ends in a system call, so it is written for reading.
// ---------------------------------------------------------------------------------------------

py::object as_path(py::handle path) { return zp::import("pathlib").attr("Path")(path); }

// The refusal of a path that leads outside the root, naming the path the caller asked for (as text,
// which may hold a name that is not UTF-8).
[[noreturn]] void refuse_outside_root(py::handle shown) {
  py::object message = py::str("path must lie inside the OFS root: {}").format(shown);
  zp::raise(PyExc_ValueError, message);
}

py::object resolved(py::handle path) { return as_path(zp::import("os.path").attr("realpath")(path)); }

// Where `path` leads on disk, as a pathlib.Path: symbolic links followed and ".." folded, also
// through parts that do not exist yet. Refused unless it lies below root (compared part by part,
// so "<root>-x" is outside): a link inside the tree, or one planted where a seed's directories go,
// must not carry a read or a write elsewhere. `shown` is the path the caller asked for.
py::object resolved_inside_root(py::handle self, py::handle path, py::handle shown) {
  py::object place = resolved(path);
  if (!zp::truthy(place.attr("is_relative_to")(self.attr("root")))) refuse_outside_root(shown);
  return place;
}

// `content` (a bytes object of ours, referenced nowhere else) cut or extended to `size` bytes.
void resize_bytes(py::object& content, std::size_t size) {
  PyObject* raw = content.release().ptr();
  if (_PyBytes_Resize(&raw, static_cast<Py_ssize_t>(size)) != 0) throw py::error_already_set();
  content = py::reinterpret_steal<py::object>(raw);
}

// The whole content of the file at `target` (a resolved place), read without following a link
// put there since it was resolved. The system calls run without the GIL; the data is read
// straight into the bytes object returned, sized by the file, and a file that grew meanwhile is
// read to its end all the same.
py::bytes read_file(py::handle target) {
  const std::string native = zp::native_path(target);
  int fd = -1, error = 0;
  struct stat info {};
  {
    py::gil_scoped_release release;
    fd = ::open(native.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || ::fstat(fd, &info) != 0) error = errno;
  }
  zp::Descriptor file(fd);
  if (error != 0) zp::raise_os_error(error, target);

  std::size_t capacity = S_ISREG(info.st_mode) ? static_cast<std::size_t>(info.st_size) : 0;
  py::object content = zp::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity)));
  std::size_t used = 0;
  for (;;) {
    char* out = PyBytes_AS_STRING(content.ptr());
    char more[1 << 13];  // what lies past the size the file had, if anything
    ssize_t past = 0;
    {
      py::gil_scoped_release release;
      bool end = false;
      while (used < capacity && !end && error == 0) {
        ssize_t n = ::read(file.get(), out + used, capacity - used);
        if (n > 0) used += static_cast<std::size_t>(n);
        end = n == 0;
        if (n < 0 && errno != EINTR) error = errno;
      }
      while (!end && error == 0) {
        past = ::read(file.get(), more, sizeof more);
        if (past >= 0) break;
        if (errno != EINTR) error = errno;
      }
      if (error == 0 && past == 0 && file.close() != 0) error = errno;
    }
    if (error != 0) zp::raise_os_error(error, target);
    if (past == 0) break;
    capacity = used + static_cast<std::size_t>(past) + std::max(used, sizeof more);
    resize_bytes(content, capacity);
    std::memcpy(PyBytes_AS_STRING(content.ptr()) + used, more, static_cast<std::size_t>(past));
    used += static_cast<std::size_t>(past);
  }
  if (used != capacity) resize_bytes(content, used);
  return py::reinterpret_steal<py::bytes>(content.release());
}

// Writes `data` as the whole content of the file at `target` (a resolved place), 0600 whatever
// the umask, also when an older file was more open. The mode is set before the old content goes.
// The data is written from the caller's buffer, and the system calls run without the GIL.
void write_private_file(py::handle target, py::handle data) {
  zp::Buffer buffer(data);
  zelto::core::ByteView bytes = buffer.view();
  const std::string native = zp::native_path(target);
  int error = 0;
  {
    py::gil_scoped_release release;
    zp::Descriptor file(::open(native.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid() || ::fchmod(file.get(), 0600) != 0 || ::ftruncate(file.get(), 0) != 0) error = errno;
    while (error == 0 && !bytes.empty()) {
      ssize_t n = ::write(file.get(), bytes.data(), bytes.size());
      if (n >= 0) bytes = bytes.subspan(static_cast<std::size_t>(n));
      if (n < 0 && errno != EINTR) error = errno;
    }
    if (error == 0 && file.close() != 0) error = errno;
  }
  if (error != 0) zp::raise_os_error(error, target);
}

py::object file_path(py::handle self, py::handle seed) {
  return self.attr("get_file_path")(py::arg("seed") = seed);
}

// `root` joined with `path` when one is given (a relative path lands below root, an absolute one
// stays itself), else the place of the seed. A path holding a NUL is refused here, before it is
// resolved or anything is touched.
py::object chosen_path(py::handle self, py::handle seed, py::handle path) {
  if (path.is_none()) return file_path(self, seed);
  py::object joined = self.attr("root").attr("joinpath")(path);
  zp::native_path(joined);
  return joined;
}

// The place of a seed: computed for every file the store reads or writes, with no system call,
// so its lookups go by interned literals.
py::object hash_location(const zp::Args& a) {
  zp::ModuleState& st = a.state<zp::ModuleState>();
  py::handle seed = a.get("seed");
  const long filename_length = as_index(a.get("filename_length"));
  const long depth = as_index(a.get("depth"));
  const long max_levels = class_limit(st, "MAX_LEVELS_DEEP");
  if (depth > max_levels) {
    py::str message = py::str(kDepthMessage).format(max_levels);
    zp::log(st.lookup("log"), zp::kWarning, message);
    zp::raise(PyExc_ValueError, message);
  }
  // `crypto` is read at each call: tests replace the module's hash functions.
  py::object digest = zp::call(st.get(st.lookup("crypto"), "SHA384"), seed);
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
  py::object path_class = st.get(st.lookup("pathlib"), "Path");
  return zp::steal(PyObject_CallObject(path_class.ptr(), py::tuple(pieces).ptr()));
}

py::object initialize(const zp::Args& a) {
  zp::ModuleState& st = a.state<zp::ModuleState>();
  py::handle self = a.self(), sub_dir_seed = a.get("sub_dir_seed");
  py::object root = st.lookup("pathlib").attr("Path")(self.attr("ROOT_DIR"));
  self.attr("root") = root;
  if (zp::truthy(sub_dir_seed)) {
    root = root.attr("joinpath")(self.attr("_hash_location")(sub_dir_seed, py::arg("depth") = 1));
    self.attr("root") = root;
  }
  zp::make_private_directories(root);
  root = root.attr("resolve")();
  self.attr("root") = root;
  // Formatted here and logged without arguments, so the record's message is the text itself.
  // The text itself is the message: the root may hold a name that UTF-8 cannot encode.
  zp::log(st.lookup("log"), zp::kInfo, py::str("OFS created at {}").format(root));
  return py::none();
}

// The place of a seed below the root: the seed's part is computed as in _hash_location, with
// literal lookups; a random place is drawn until one is free (each draw tests the disk).
py::object get_file_path(const zp::Args& a) {
  zp::ModuleState& st = a.state<zp::ModuleState>();
  py::handle self = a.self(), seed = a.get("seed");
  py::object root = st.get(self, "root");
  if (!seed.is_none()) return st.method(root, "joinpath", st.method(self, "_hash_location", seed));

  const long attempts = class_limit(st, "MAX_FILE_CREATION_ATTEMPTS");
  for (long i = 0; i < attempts; ++i) {
    py::object random_seed = st.lookup("crypto").attr("random")(64);
    py::object candidate = root.attr("joinpath")(self.attr("_hash_location")(random_seed));
    if (!zp::truthy(candidate.attr("exists")())) return candidate;
  }
  zp::raise(PyExc_OSError, "Cannot find a suitable file.");
}

py::object get(const zp::Args& a) {
  zp::ModuleState& st = a.state<zp::ModuleState>();
  py::object path = file_path(a.self(), a.get("seed"));
  py::object log = st.lookup("log");
  if (zp::debug_enabled(log)) zp::log(log, zp::kDebug, "Fetched from %s", py::make_tuple(path));
  return read_file(resolved_inside_root(a.self(), path, path));
}

py::object write_bytes(const zp::Args& a) {
  zp::ModuleState& st = a.state<zp::ModuleState>();
  py::handle self = a.self();
  py::object path = chosen_path(self, a.get("seed"), a.get("path"));
  py::object target = resolved_inside_root(self, path, path);
  py::object directory = target.attr("parent");
  if (!zp::truthy(target.attr("exists")())) {
    zp::make_private_directories(directory);
    // The directories may have been swapped for links while they were made.
    if (!resolved(directory).equal(directory)) refuse_outside_root(path);
  }
  py::object log = st.lookup("log");
  if (zp::debug_enabled(log)) zp::log(log, zp::kDebug, "Wrote data at %s", py::make_tuple(target));
  write_private_file(target, a.get("data"));
  // Where the data is: the place asked for, with links and ".." resolved.
  return target;
}

py::object delete_file(const zp::Args& a) {
  zp::ModuleState& st = a.state<zp::ModuleState>();
  py::object path = chosen_path(a.self(), a.get("seed"), a.get("path"));
  // Only the directory is resolved: the name itself is removed, never followed, so a link
  // planted in the tree goes without touching what it points to.
  py::object directory = resolved_inside_root(a.self(), path.attr("parent"), path);
  py::object target = directory.attr("joinpath")(path.attr("name"));
  if (!zp::remove_file(target, path)) {
    log(st, zp::kWarning, "File in OFS @ %s is already gone.", py::make_tuple(path));
  }
  log(st, zp::kInfo, "Removed file from OFS @ %s", py::make_tuple(path));
  return py::none();
}

}  // namespace

PYBIND11_MODULE(burrow, m) {
  zp::module_state<zp::ModuleState>(m);  // first: the functions defined below hold it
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
                    a.self().attr("ROOT_DIR") = py::str(".");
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
