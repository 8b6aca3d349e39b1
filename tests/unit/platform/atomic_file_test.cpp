#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <map>

#include "support/test_env.h"

namespace quillfen::platform {
namespace {

namespace fs = std::filesystem;

// Every entry under `dir` with its bytes ("<dir>" for a directory), so a comparison
// shows both a changed target and a temporary file left behind.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    auto name = fs::relative(entry.path(), dir).string();
    entries[name] = entry.is_directory() ? "<dir>" : test::read_text(entry.path());
  }
  return entries;
}

// Runs the write in a child process after `fault` has changed that process only, and
// answers "ok" or the write's error text.
std::string write_in_child(const std::function<void()>& fault, const fs::path& target,
                           const std::string& content) {
  int answer[2];
  if (::pipe(answer) != 0) return "no pipe";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(answer[0]);
    fault();
    auto written = write_file_atomic(target, content);
    std::string text = written ? "ok" : written.error();
    (void)!::write(answer[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(answer[1]);
  std::string text;
  char chunk[256];
  for (ssize_t got; (got = ::read(answer[0], chunk, sizeof chunk)) > 0;) text.append(chunk, got);
  ::close(answer[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child did not finish";
  return text;
}

// Drops root's power to write anywhere, so permissions hold as for any user.
void act_as_nobody() {
  if (::geteuid() != 0) return;
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
}

struct Fault {
  const char* name;
  // Builds the fixture in `dir` and answers the target of the write.
  std::function<fs::path(const fs::path& dir)> prepare;
  // Runs in the writing process before the write.
  std::function<void()> in_child;
  const char* error;
};

TEST(AtomicFileWrite, AFailedWriteKeepsTheTargetAndLeavesNoTemporaryFile) {
  const std::string old_content = R"({"channels": {"telegram": {}}})";
  const Fault faults[] = {
      {"file size limit",
       [&](const fs::path& dir) {
         test::write_text(dir / "openclaw.json", old_content);
         return dir / "openclaw.json";
       },
       [] {
         std::signal(SIGXFSZ, SIG_IGN);
         rlimit limit{};
         ::getrlimit(RLIMIT_FSIZE, &limit);
         limit.rlim_cur = 4;
         ::setrlimit(RLIMIT_FSIZE, &limit);
       },
       "File too large"},
      {"read-only directory",
       [&](const fs::path& dir) {
         test::write_text(dir / "locked/openclaw.json", old_content);
         fs::permissions(dir,
                         fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
         fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec |
                                             fs::perms::group_exec | fs::perms::others_exec);
         return dir / "locked/openclaw.json";
       },
       act_as_nobody, "Permission denied"},
      {"target is a directory",
       [&](const fs::path& dir) {
         test::write_text(dir / "openclaw.json/inside", old_content);
         return dir / "openclaw.json";
       },
       [] {}, "Is a directory"},
  };
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.name);
    test::TempDir dir;
    fs::path target = fault.prepare(dir.path());
    auto before = snapshot(dir.path());

    EXPECT_EQ(write_in_child(fault.in_child, target, std::string(64 * 1024, 'x')), fault.error);

    EXPECT_EQ(snapshot(dir.path()), before);
    // The directory can be removed again.
    fs::permissions(dir.path(), fs::perms::owner_all, fs::perm_options::add);
    if (fs::exists(dir.path() / "locked"))
      fs::permissions(dir.path() / "locked", fs::perms::owner_all);
  }
}

TEST(AtomicFileWrite, ReplacesTheContentAndKeepsTheFilesMode) {
  test::TempDir dir;
  auto target = dir / "token";
  ASSERT_TRUE(write_file_atomic(target, "first", 0600));
  ASSERT_TRUE(write_file_atomic(target, "second"));
  EXPECT_EQ(test::read_text(target), "second");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(snapshot(dir.path()).size(), 1u);
}

}  // namespace
}  // namespace quillfen::platform
