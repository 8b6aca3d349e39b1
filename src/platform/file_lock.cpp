/*
 * Implements a cross-process exclusive lock held on a side file named after the write target's
 * resolved path. acquire creates or opens that file and blocks in flock until it gets the lock.
 * The FileLock then owns the descriptor, so the lock ends when the object is destroyed or replaced
 * by a move.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/syscall_error.h"
#include "platform/atomic_file.h"

namespace quillfen::platform {
namespace fs = std::filesystem;

Result<fs::path> lock_file_path(const fs::path& target) {
  fs::path resolved = TRY(resolve_write_target(target));
  resolved += ".quillfen-lock";
  return resolved;
}

Result<FileLock> FileLock::acquire(const fs::path& target) {
  fs::path path = TRY(lock_file_path(target));
  // O_NOFOLLOW refuses a symbolic link at the lock path itself.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno_text());
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    std::string error = errno_text();
    ::close(fd);
    return fail(error);
  }
  return FileLock(fd);
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  // Closing the only descriptor of the open file releases the lock.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace quillfen::platform
