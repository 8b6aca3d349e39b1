/*
 * Helps tests run code as another account: it finds "nobody" when running as root, forks a child
 * that drops to given ids, and hands a file tree to those ids.
 */
#include "support/other_user.h"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <system_error>

namespace quillfen::test {
namespace fs = std::filesystem;

std::optional<UserIds> nobody_when_root() {
  if (::geteuid() != 0) return std::nullopt;
  const passwd* entry = ::getpwnam("nobody");
  if (entry == nullptr) return std::nullopt;
  return UserIds{entry->pw_uid, entry->pw_gid};
}

int run_as_user(const UserIds& user, const std::function<int()>& body) {
  pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    // Groups and gid are changed before uid, since after setuid the child can no longer change
    // them. Any failure exits with 125 without running `body`.
    if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0) {
      ::_exit(125);
    }
    ::_exit(body());
  }
  int status = 0;
  // Also -1 when waitpid fails or the child died from a signal. Only the low 8 bits of `body`'s
  // result reach the parent.
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

void chown_tree(const fs::path& path, const UserIds& user) {
  (void)::lchown(path.c_str(), user.uid, user.gid);
  std::error_code error;
  for (fs::recursive_directory_iterator it(path, error), end; !error && it != end;
       it.increment(error)) {
    (void)::lchown(it->path().c_str(), user.uid, user.gid);
  }
}

}  // namespace quillfen::test
