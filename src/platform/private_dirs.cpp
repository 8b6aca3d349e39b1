/*
 * Creates a directory and any missing parents with mode 0700, recursing to the outermost missing
 * level first. An existing directory is accepted as it is, and an existing non-directory is
 * reported with the text of ENOTDIR.
 */
#include "platform/private_dirs.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/syscall_error.h"

namespace quillfen::platform {
namespace fs = std::filesystem;

Status create_private_directories(const fs::path& dir) {
  if (dir.empty()) return {};
  struct stat info {};
  if (::stat(dir.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return fail(errno_text(ENOTDIR));
  }
  if (errno != ENOENT) return fail(errno_text());
  fs::path parent = dir.parent_path();
  // The check parent != dir stops the recursion at a root, whose parent is itself.
  if (!parent.empty() && parent != dir) TRY_VOID(create_private_directories(parent));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text());
  // Another process may have made it first; it still has to be a directory.
  if (::stat(dir.c_str(), &info) != 0) return fail(errno_text());
  if (!S_ISDIR(info.st_mode)) return fail(errno_text(ENOTDIR));
  return {};
}

}  // namespace quillfen::platform
