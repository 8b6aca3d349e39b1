#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>

namespace quillfen::test {

struct UserIds {
  uid_t uid;
  gid_t gid;
};

// The ids of the account "nobody", when the tests run as root and can become it.
std::optional<UserIds> nobody_when_root();

// Runs `body` in a forked child that has dropped to `user` (groups cleared) and
// returns its exit status, or -1 when the child did not exit normally.
int run_as_user(const UserIds& user, const std::function<int()>& body);

// Hands `path` and everything below it to `user`.
void chown_tree(const std::filesystem::path& path, const UserIds& user);

}  // namespace quillfen::test
