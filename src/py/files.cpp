// Files at the system's level, for the local store: paths as the system takes them, the
// interpreter's OSError, a removal that tolerates a missing file, private directories, and the
// directory lock that a forked child does not keep.
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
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

namespace {

// The descriptors of the directory locks open in this process, for the fork handlers. `forks`
// counts the forks begun, so that an opener can tell whether one came between its open and its
// registration. Never destroyed: a fork may come while static objects are being torn down.
struct OpenLocks {
  std::mutex mutex;
  std::vector<int*> descriptors;
  unsigned long forks = 0;
};

OpenLocks& open_locks() {
  static OpenLocks* locks = new OpenLocks;
  return *locks;
}

// The mutex is held across fork(), so that the child finds the list whole and the mutex free.
void before_fork() {
  open_locks().mutex.lock();
  ++open_locks().forks;
}

void after_fork_in_parent() { open_locks().mutex.unlock(); }

// Closing the child's copy leaves the lock with the parent's descriptor; the opener's own variable
// is cleared so that the child, should it carry on the opener's code, releases nothing that has
// taken the number since, and a wait there opens a descriptor of its own.
void after_fork_in_child() {
  OpenLocks& locks = open_locks();
  for (int* fd : locks.descriptors) ::close(std::exchange(*fd, -1));
  locks.descriptors.clear();
  locks.mutex.unlock();
}

bool is_refusal(int error) {
  // NFS carries flock out as a byte-range lock, and an exclusive one needs a descriptor open for
  // writing, which a directory cannot have (EBADF); others have no locks at all.
#if ENOTSUP != EOPNOTSUPP
  if (error == ENOTSUP) return true;
#endif
  return error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS || error == EBADF;
}

// Opens the directory for its lock, with the descriptor in `slot` and `slot` on the fork handlers'
// list; returns 0, or the errno of the open.
int open_registered(const std::string& native, int* slot) {
  OpenLocks& locks = open_locks();
  py::gil_scoped_release release;
  for (;;) {
    unsigned long forks = 0;
    {
      std::lock_guard<std::mutex> guard(locks.mutex);
      forks = locks.forks;
    }
    const int fd = ::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    std::lock_guard<std::mutex> guard(locks.mutex);
    if (locks.forks == forks) {
      *slot = fd;
      locks.descriptors.push_back(slot);
      return 0;
    }
    // A child forked since the open shares this description, and would share the lock: open
    // another that no child has.
    ::close(fd);
  }
}

// The pauses between tries for a held lock: short at first, as most holders are done within a few
// milliseconds, then no longer than a holder that lets go should wait to be noticed.
constexpr double kFirstPause = 0.001;
constexpr double kLongestPause = 0.05;

}  // namespace

// The lock is tried without blocking, and between tries the wait sleeps through time.sleep, read at
// each pause: a blocking flock would stop the whole thread, and the holder may be another greenlet
// of it (under gevent's monkey patching time.sleep lets the others run); time.sleep also releases
// the GIL, and a signal handler that raises ends it.
DirectoryLock::DirectoryLock(py::handle directory) {
  static std::once_flag handlers;
  std::call_once(handlers, [] { ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); });
  const std::string native = native_path(directory);
  double pause = kFirstPause;
  for (;;) {
    // Closed already if this is a child forked during a pause: its copy was closed as it started.
    if (*fd_ < 0) {
      const int error = open_registered(native, fd_.get());
      if (error != 0) raise_os_error(error, directory);
    }
    int error = 0;
    {
      py::gil_scoped_release release;  // a network file system answers in a round trip
      error = ::flock(*fd_, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
    }
    if (error == 0) return;
    if (error == EWOULDBLOCK) {
      try {
        lookup("time", "sleep")(pause);
      } catch (...) {
        release();
        throw;
      }
      pause = std::min(pause * 2, kLongestPause);
      continue;
    }
    if (error == EINTR) {
      if (PyErr_CheckSignals() == 0) continue;
      release();
      throw py::error_already_set();
    }
    release();
    if (!is_refusal(error)) raise_os_error(error, directory);
    refused_ = error;
    return;
  }
}

void DirectoryLock::release() noexcept {
  std::lock_guard<std::mutex> guard(open_locks().mutex);
  if (*fd_ < 0) return;  // never opened, released, or closed in a forked child
  std::vector<int*>& descriptors = open_locks().descriptors;
  descriptors.erase(std::remove(descriptors.begin(), descriptors.end(), fd_.get()), descriptors.end());
  ::flock(*fd_, LOCK_UN);
  ::close(std::exchange(*fd_, -1));
}

}  // namespace zelto::py
