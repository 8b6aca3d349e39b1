#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/syscall_error.h"
#include "platform/random.h"

namespace quillfen::platform {

Status write_file_atomic(const std::filesystem::path& path, std::string_view content,
                         std::optional<unsigned> mode) {
  auto temp = path;
  temp += ".tmp-" + random_alphanumeric(10);
  // Keep the permission bits of the file being replaced unless told otherwise.
  unsigned create_mode = 0666;
  struct stat existing {};
  bool keep_mode = !mode && ::stat(path.c_str(), &existing) == 0;
  if (mode) create_mode = *mode;
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
  if (fd < 0) return fail(errno_text());
  auto abandon = [&](std::string error) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(std::move(error));
  };
  if (mode && ::fchmod(fd, *mode) != 0) return abandon(errno_text());
  if (keep_mode && ::fchmod(fd, existing.st_mode & 07777) != 0) return abandon(errno_text());
  const char* data = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t wrote = ::write(fd, data, left);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return abandon(errno_text());
    }
    data += wrote;
    left -= static_cast<std::size_t>(wrote);
  }
  if (::fsync(fd) != 0) return abandon(errno_text());
  if (::close(fd) != 0) {
    std::string error = errno_text();
    ::unlink(temp.c_str());
    return fail(error);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    std::string error = errno_text();
    ::unlink(temp.c_str());
    return fail(error);
  }
  return {};
}

Result<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_text());
  std::string data;
  char chunk[65536];
  for (;;) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      std::string error = errno_text();
      ::close(fd);
      return fail(error);
    }
    if (got == 0) break;
    data.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return data;
}

}  // namespace quillfen::platform
