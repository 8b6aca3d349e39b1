#pragma once

#include <filesystem>

#include "base/result.h"

namespace quillfen::platform {

// An exclusive advisory lock (flock) that serialises read-change-write of one file
// across processes and threads. The lock lives on a separate file beside the target
// (through symbolic links), so replacing the target by rename does not drop it. The
// name is our own: OpenClaw treats "<file>.lock" as held for as long as it exists.
class FileLock {
 public:
  // Waits until the lock is free. The error is the system's error text.
  static Result<FileLock> acquire(const std::filesystem::path& target);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// "<target, through its links>.quillfen-lock"
Result<std::filesystem::path> lock_file_path(const std::filesystem::path& target);

}  // namespace quillfen::platform
