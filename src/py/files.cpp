// Files at the system's level, for the local store: paths as the system takes them, the
// interpreter's OSError, a removal that tolerates a missing file, private directories.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "py/support.hpp"

namespace zelto::py {

std::string native_path(py::handle path) {
  std::string native = import("os").attr("fsencode")(path).cast<std::string>();
  // The system reads a path up to its first NUL: "victim\0.tmp" would name "victim".
  if (native.find('\0') != std::string::npos) raise(PyExc_ValueError, "embedded null byte");
  return native;
}

void raise_os_error(py::handle path) {
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
  throw py::error_already_set();
}

void raise_os_error(int error, py::handle path) {
  errno = error;
  raise_os_error(path);
}

bool remove_file(py::handle target, py::handle shown) {
  if (::unlink(native_path(target).c_str()) == 0) return true;
  if (errno != ENOENT) raise_os_error(shown);
  return false;
}

Descriptor::~Descriptor() {
  if (fd_ >= 0) ::close(fd_);
}

int Descriptor::close() { return ::close(std::exchange(fd_, -1)); }

namespace {

py::object from_native(const std::filesystem::path& path) {
  return import("os").attr("fsdecode")(py::bytes(path.native()));
}

}  // namespace

// The umask can only take bits away, so each new directory is set exactly through a descriptor
// that follows no link.
void make_private_directories(py::handle directory) {
  const std::filesystem::path wanted(native_path(directory));
  std::vector<std::filesystem::path> missing;
  struct stat info {};
  for (std::filesystem::path p = wanted; !p.empty(); p = p.parent_path()) {
    if (::lstat(p.c_str(), &info) == 0) break;
    if (errno != ENOENT) raise_os_error(from_native(p));
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  if (missing.empty() && ::stat(wanted.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
    errno = EEXIST;
    raise_os_error(directory);
  }
  for (auto p = missing.rbegin(); p != missing.rend(); ++p) {
    if (::mkdir(p->c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;  // made meanwhile by someone else: not ours to change
      raise_os_error(from_native(*p));
    }
    Descriptor made(::open(p->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!made.valid() || ::fchmod(made.get(), 0700) != 0) raise_os_error(from_native(*p));
  }
}

}  // namespace zelto::py
