/*
 * Copies a directory tree entry by entry. copy_dir_recursive lists each directory and examines
 * every entry without following links. It hands links to copy_symlink_entry, regular files to
 * copy_file_entry, and subdirectories back to itself. Each helper first makes sure the target's
 * parent exists, and any failure returns at once through TRY_VOID.
 */
#include "runtime/copy_dir.h"

#include <system_error>

#include "runtime/runtime_paths.h"

namespace quillfen {
namespace fs = std::filesystem;

namespace {

Status copy_symlink_entry(const fs::path& entry, const fs::path& target) {
  TRY_VOID(ensure_parent_dir(target));
  std::error_code error;
  // The link's own text is reused, so a relative link stays relative to its new directory.
  fs::path link_text = fs::read_symlink(entry, error);
  if (error) return fail("Failed to read symlink " + entry.string() + ": " + error.message());
  std::error_code ignored;
  // Anything already at the target is removed first, because create_symlink fails on an existing
  // path.
  fs::remove(target, ignored);
  fs::create_symlink(link_text, target, error);
  if (error) {
    return fail("Failed to create symlink " + target.string() + " -> " + link_text.string() + ": " +
                error.message());
  }
  return {};
}

Status copy_file_entry(const fs::path& entry, const fs::path& target) {
  TRY_VOID(ensure_parent_dir(target));
  std::error_code error;
  fs::copy_file(entry, target, fs::copy_options::overwrite_existing, error);
  if (error) {
    return fail("Failed to copy " + entry.string() + " to " + target.string() + ": " +
                error.message());
  }
  fs::file_status source_status = fs::status(entry, error);
  if (error) {
    return fail("Failed to read metadata for " + entry.string() + ": " + error.message());
  }
  // The replace option makes the target's permission bits equal the source's, execute bits
  // included.
  fs::permissions(target, source_status.permissions(), fs::perm_options::replace, error);
  if (error) {
    return fail("Failed to set permissions on " + target.string() + ": " + error.message());
  }
  return {};
}

}  // namespace

Status copy_dir_recursive(const fs::path& source, const fs::path& destination) {
  std::error_code error;
  fs::create_directories(destination, error);
  if (error) {
    return fail("Failed to create directory " + destination.string() + ": " + error.message());
  }
  fs::directory_iterator it(source, error);
  if (error) return fail("Failed to read directory " + source.string() + ": " + error.message());
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    const fs::path entry = it->path();
    const fs::path target = destination / entry.filename();
    // symlink_status describes the link itself, so a link to a directory is recreated as a link
    // instead of being descended into.
    fs::file_status type = fs::symlink_status(entry, error);
    if (error) {
      return fail("Failed to get file type for " + entry.string() + ": " + error.message());
    }
    if (fs::is_symlink(type)) {
      TRY_VOID(copy_symlink_entry(entry, target));
    } else if (fs::is_directory(type)) {
      TRY_VOID(copy_dir_recursive(entry, target));
    } else if (fs::is_regular_file(type)) {
      TRY_VOID(copy_file_entry(entry, target));
    }
    // Sockets, devices and pipes have no content worth installing.
  }
  // An error from increment ends the loop through the check above and is reported here.
  if (error) return fail("Failed to iterate directory " + source.string() + ": " + error.message());
  return {};
}

}  // namespace quillfen
