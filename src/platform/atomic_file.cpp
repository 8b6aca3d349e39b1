#include "platform/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/syscall_error.h"
#include "platform/random.h"

namespace quillfen::platform {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTempMarker = ".tmp-";
constexpr std::size_t kTempSuffixLength = 10;
// The kernel's own limit on links followed while resolving one path.
constexpr int kMaxLinkHops = 40;
// A cleaner may take a temporary file between its creation and its rename; the
// writer then starts over.
constexpr int kWriteAttempts = 3;

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result (close can report a failed delayed write).
  int close() {
    int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

Status write_all(int fd, std::string_view content) {
  const char* data = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t wrote = ::write(fd, data, left);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text());
    }
    data += wrote;
    left -= static_cast<std::size_t>(wrote);
  }
  return {};
}

// Makes the rename itself durable; a directory that cannot be opened or flushed
// only loses that guarantee.
void sync_directory(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// One attempt; `retry` is set when a cleaner took the temporary file away.
Status write_once(const fs::path& target, std::string_view content, std::optional<unsigned> mode,
                  bool& retry) {
  retry = false;
  fs::path temp = target;
  temp += std::string(kTempMarker) + random_alphanumeric(kTempSuffixLength);
  // Created with its final permission bits (the umask can only narrow them), so no
  // other user can open it before they are set exactly.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode.value_or(0666));
  if (fd < 0) {
    retry = errno == EEXIST;
    return fail(errno_text());
  }
  Descriptor file(fd);
  auto abandon = [&](std::string error) {
    ::unlink(temp.c_str());
    return fail(std::move(error));
  };
  // Held until the rename: it tells a cleaner that this file is still being written.
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    retry = true;
    return fail(errno_text());
  }
  if (mode && ::fchmod(file.get(), *mode) != 0) return abandon(errno_text());
  if (auto written = write_all(file.get(), content); !written) return abandon(written.error());
  if (::fsync(file.get()) != 0) return abandon(errno_text());
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int error = errno;
    retry = error == ENOENT;
    return abandon(errno_text(error));
  }
  sync_directory(target.parent_path());
  if (file.close() != 0) return fail(errno_text());
  return {};
}

}  // namespace

Result<fs::path> resolve_write_target(const fs::path& path) {
  fs::path current = path;
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
    std::vector<char> buffer(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1);
    ssize_t length = ::readlink(current.c_str(), buffer.data(), buffer.size());
    if (length < 0) return fail(errno_text());
    // The link changed while it was read; look again.
    if (static_cast<std::size_t>(length) == buffer.size()) continue;
    fs::path link(std::string(buffer.data(), static_cast<std::size_t>(length)));
    current = link.is_absolute() ? link : current.parent_path() / link;
  }
  return fail(errno_text(ELOOP));
}

Status write_file_atomic(const fs::path& path, std::string_view content,
                         std::optional<unsigned> mode) {
  fs::path target = TRY(resolve_write_target(path));
  // Keep the permission bits of the file being replaced unless told otherwise.
  if (!mode) {
    struct stat existing {};
    if (::stat(target.c_str(), &existing) == 0) mode = existing.st_mode & 07777;
  }
  Status result;
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    bool retry = false;
    result = write_once(target, content, mode, retry);
    if (result || !retry) break;
  }
  return result;
}

Result<std::string> read_file(const fs::path& path) {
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

bool is_atomic_write_temp_name(std::string_view name) {
  if (name.size() <= kTempMarker.size() + kTempSuffixLength) return false;
  std::string_view suffix = name.substr(name.size() - kTempSuffixLength);
  std::string_view marker =
      name.substr(name.size() - kTempSuffixLength - kTempMarker.size(), kTempMarker.size());
  if (marker != kTempMarker) return false;
  for (char c : suffix) {
    bool alphanumeric = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alphanumeric) return false;
  }
  return true;
}

std::size_t remove_abandoned_temp_files(const fs::path& dir) {
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) return 0;
  int dir_fd = ::dirfd(handle);
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(handle)) {
    if (!is_atomic_write_temp_name(entry->d_name)) continue;
    // Never follows a link, never blocks on a special file.
    int fd = ::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    Descriptor file(fd);
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) continue;
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // The name must still be the file that was checked.
    struct stat named {};
    if (::fstatat(dir_fd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) continue;
    if (::unlinkat(dir_fd, entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(handle);
  return removed;
}

}  // namespace quillfen::platform
