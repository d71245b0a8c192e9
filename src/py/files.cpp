// Files at the system's level, for the local store: paths as the system takes them, the
// interpreter's OSError, and a removal that tolerates a missing file.
#include <unistd.h>

#include <cerrno>
#include <string>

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

}  // namespace zelto::py
