// Files of the local store at the system's level, shared by the OFS client and the user's
// database: paths as the system takes them, the interpreter's OSError, and removal.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string>

#include "py/support.hpp"

namespace zelto::ofs {

namespace py = pybind11;

// The bytes of a path (text, bytes or path-like) as os.fsencode gives them.
inline std::string native(py::handle path) {
  return zelto::py::import("os").attr("fsencode")(path).cast<std::string>();
}

// The interpreter's OSError for errno (FileNotFoundError, IsADirectoryError...), naming `path`.
[[noreturn]] inline void raise_os_error(py::handle path) {
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
  throw py::error_already_set();
}

// Removes the name `target` (a link goes, never what it points to). False when nothing was there;
// any other failure raises the OSError naming `shown`, the path the caller was asked for.
inline bool remove_file(py::handle target, py::handle shown) {
  if (::unlink(native(target).c_str()) == 0) return true;
  if (errno != ENOENT) raise_os_error(shown);
  return false;
}

}  // namespace zelto::ofs
