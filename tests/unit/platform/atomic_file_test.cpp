/*
 * Exercises the atomic file writer, the private directory maker and the file lock against real
 * files in temporary directories. Faults are injected in forked children, so resource limits,
 * dropped privileges and signal settings change only the child, which reports back through a pipe.
 * Snapshots of every entry under a directory are compared before and after a write. They show both
 * that a failed write kept the target and that no temporary file remained. On x86-64 a ptrace
 * helper stops the writer as each open returns, to read the mode its temporary file was created
 * with.
 */
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <vector>

#include "platform/file_lock.h"
#include "platform/private_dirs.h"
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
    // Keys are paths relative to dir, so two snapshots of the same directory compare equal only
    // when names, kinds and contents all match.
    entries[name] = entry.is_directory() ? "<dir>" : test::read_text(entry.path());
  }
  return entries;
}

// Runs the write in a child process after `fault` has changed that process only, and
// answers "ok" or the write's error text.
std::string write_in_child(const std::function<void()>& fault, const fs::path& target,
                           const std::string& content) {
  // answer[0] is the parent's read end and answer[1] the child's write end.
  int answer[2];
  if (::pipe(answer) != 0) return "no pipe";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(answer[0]);
    // The fault runs after the fork, so limits, signals and ids change in the child only and the
    // test process keeps its own.
    fault();
    auto written = write_file_atomic(target, content);
    std::string text = written ? "ok" : written.error();
    (void)!::write(answer[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(answer[1]);
  std::string text;
  char chunk[256];
  // Reads until end of file, which comes when the child's write end closes as it exits.
  for (ssize_t got; (got = ::read(answer[0], chunk, sizeof chunk)) > 0;) text.append(chunk, got);
  ::close(answer[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // act_as_nobody exits with 3 when it cannot drop privileges, and a crash ends the child by
  // signal. Either one shows up here, not as a write error.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child did not finish";
  return text;
}

// Drops root's power to write anywhere, so permissions hold as for any user.
void act_as_nobody() {
  // Only an effective root user bypasses file permissions; other users are already held to them.
  if (::geteuid() != 0) return;
  // The group is set first, because once setuid gives up root the process can no longer change its
  // group.
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
}

// One way to make the write fail: how to build the directory, what to change in the child, and the
// error text the write must report.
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
         // Ignoring SIGXFSZ makes a write past the size limit fail with an error instead of the
         // signal ending the child.
         std::signal(SIGXFSZ, SIG_IGN);
         rlimit limit{};
         ::getrlimit(RLIMIT_FSIZE, &limit);
         // A 4-byte limit against the 64 KiB that the test writes.
         limit.rlim_cur = 4;
         ::setrlimit(RLIMIT_FSIZE, &limit);
       },
       "File too large"},
      {"read-only directory",
       [&](const fs::path& dir) {
         test::write_text(dir / "locked/openclaw.json", old_content);
         // The outer directory is open to other users for traversal only, so the unprivileged
         // child can still reach the locked one.
         fs::permissions(dir,
                         fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
         // The inner directory has no write bit, so no temporary file can be created beside the
         // target.
         fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec |
                                             fs::perms::group_exec | fs::perms::others_exec);
         return dir / "locked/openclaw.json";
       },
       act_as_nobody, "Permission denied"},
      {"target is a directory",
       [&](const fs::path& dir) {
         // The target name is a directory with a file inside it.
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

    // Every case writes the same 64 KiB, and the reported error text must match the fault's.
    EXPECT_EQ(write_in_child(fault.in_child, target, std::string(64 * 1024, 'x')), fault.error);

    // Equal snapshots mean the target's bytes are unchanged and no temporary file was left behind.
    EXPECT_EQ(snapshot(dir.path()), before);
    // The directory can be removed again.
    fs::permissions(dir.path(), fs::perms::owner_all, fs::perm_options::add);
    // Only the read-only case creates locked. Its owner bits are restored as well, so that
    // removing the temporary directory can descend into it.
    if (fs::exists(dir.path() / "locked"))
      fs::permissions(dir.path() / "locked", fs::perms::owner_all);
  }
}

TEST(AtomicFileWrite, ReplacesTheContentAndKeepsTheFilesMode) {
  test::TempDir dir;
  auto target = dir / "token";
  // The first write gives the new file mode 0600. The second passes no mode and must keep 0600.
  ASSERT_TRUE(write_file_atomic(target, "first", 0600));
  ASSERT_TRUE(write_file_atomic(target, "second"));
  EXPECT_EQ(test::read_text(target), "second");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // A single entry means the replaced file is all that is left, with no temporary file beside it.
  EXPECT_EQ(snapshot(dir.path()).size(), 1u);
}

// Returns the permission bits including setuid, setgid and sticky, so an unexpected special bit
// also fails a comparison.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

#if defined(__x86_64__)
// Runs `write` in a traced child and returns the permission bits every temporary file
// had at the moment the child's open call created it.
std::vector<unsigned> temp_modes_at_creation(mode_t umask_value,
                                             const std::function<void()>& write) {
  // The child asks to be traced and then stops itself. The parent can then set tracing options
  // before the umask and the write run.
  pid_t child = ::fork();
  if (child == 0) {
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::raise(SIGSTOP);
    ::umask(umask_value);
    write();
    ::_exit(0);
  }
  std::vector<unsigned> modes;
  int status = 0;
  ::waitpid(child, &status, 0);
  ::ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  // EXITKILL ends the child if the tracer exits, and TRACESYSGOOD marks syscall stops apart from
  // signal stops. Each PTRACE_SYSCALL runs the child on to the next syscall entry or exit.
  for (;;) {
    if (::ptrace(PTRACE_SYSCALL, child, nullptr, nullptr) != 0) break;
    // The loop ends once the child has exited or been killed. Any other stop is treated as a
    // syscall stop.
    if (::waitpid(child, &status, 0) != child || WIFEXITED(status) || WIFSIGNALED(status)) break;
    user_regs_struct registers{};
    ::ptrace(PTRACE_GETREGS, child, nullptr, &registers);
    // rax holds the return value at an exit stop, while orig_rax keeps the syscall number at both
    // entry and exit.
    long result = static_cast<long>(registers.rax);
    // At a syscall's entry the result register holds -ENOSYS; only exits return fds.
    if ((registers.orig_rax != SYS_openat && registers.orig_rax != SYS_open) || result < 0) {
      continue;
    }
    // The returned number is a descriptor in the child, and its /proc link names the file that was
    // opened.
    fs::path fd_link = "/proc/" + std::to_string(child) + "/fd/" + std::to_string(result);
    std::error_code error;
    fs::path opened = fs::read_symlink(fd_link, error);
    // Only files named like the writer's temporaries count. Every other open, the target included,
    // is skipped.
    if (error || !is_atomic_write_temp_name(opened.filename().string())) continue;
    struct stat info {};
    // Stating through the link while the child is stopped at the open's return shows the creation
    // mode, before any later chmod could change it.
    if (::stat(fd_link.c_str(), &info) == 0) modes.push_back(info.st_mode & 07777);
  }
  ::waitpid(child, &status, 0);
  return modes;
}
#endif

// Two cases: umask 022 while replacing a 0600 file, and umask 0 while creating a new file with an
// explicit 0600. In both, the temporary file's creation mode may have no bit outside the final
// mode. For example, 0644 masked with ~0600 leaves 0044 and fails.
TEST(AtomicFileWrite, TheTemporaryFileNeverHasMoreBitsThanTheResult) {
#if defined(__x86_64__)
  test::TempDir dir;
  fs::path kept = dir / "openclaw.json";
  test::write_text(kept, "{}");
  ::chmod(kept.c_str(), 0600);
  fs::path fresh = dir / "token";
  struct Case {
    const char* name;
    mode_t umask_value;
    std::function<void()> write;
    unsigned final_mode;
  };
  const Case cases[] = {
      {"replacing a private file keeps it private", 022,
       [&] { (void)write_file_atomic(kept, "{\"apiKey\": \"secret\"}"); }, 0600},
      {"a new file with an explicit mode, even with an empty umask", 0,
       [&] { (void)write_file_atomic(fresh, "secret", 0600); }, 0600},
  };
  for (const Case& c : cases) {
    auto modes = temp_modes_at_creation(c.umask_value, c.write);
    // Each write opens exactly one temporary file.
    ASSERT_EQ(modes.size(), 1u) << c.name;
    EXPECT_EQ(modes[0] & ~c.final_mode, 0u) << c.name << ": created with " << std::oct << modes[0];
  }
  // After both writes, the replaced file has kept 0600 and holds the new content, and the new file
  // has 0600.
  EXPECT_EQ(mode_of(kept), 0600u);
  EXPECT_EQ(test::read_text(kept), "{\"apiKey\": \"secret\"}");
  EXPECT_EQ(mode_of(fresh), 0600u);
#else
  GTEST_SKIP() << "the tracing helper reads x86-64 registers";
#endif
}

// A chain of relative links is followed to its final file, which gets the new content and keeps
// its 0640 mode. Both links stay links.
TEST(AtomicFileWrite, WritesThroughSymbolicLinksToTheirTarget) {
  test::TempDir dir;
  fs::create_directories(dir / "dotfiles");
  test::write_text(dir / "dotfiles/openclaw.json", "old");
  ::chmod((dir / "dotfiles/openclaw.json").c_str(), 0640);
  fs::create_directories(dir / "state");
  // A relative link to a relative link.
  fs::create_symlink("../dotfiles/openclaw.json", dir / "state/middle.json");
  fs::create_symlink("middle.json", dir / "state/openclaw.json");
  ASSERT_TRUE(write_file_atomic(dir / "state/openclaw.json", "new"));
  EXPECT_TRUE(fs::is_symlink(dir / "state/openclaw.json"));
  EXPECT_TRUE(fs::is_symlink(dir / "state/middle.json"));
  EXPECT_EQ(test::read_text(dir / "dotfiles/openclaw.json"), "new");
  EXPECT_EQ(mode_of(dir / "dotfiles/openclaw.json"), 0640u);

  // A dangling link gets its target created.
  fs::create_symlink(dir / "dotfiles/later.json", dir / "state/later.json");
  ASSERT_TRUE(write_file_atomic(dir / "state/later.json", "made"));
  EXPECT_TRUE(fs::is_symlink(dir / "state/later.json"));
  EXPECT_EQ(test::read_text(dir / "dotfiles/later.json"), "made");

  // Two links pointing at each other give the system's too-many-links error.
  fs::create_symlink("loop-b", dir / "state/loop-a");
  fs::create_symlink("loop-a", dir / "state/loop-b");
  auto looped = write_file_atomic(dir / "state/loop-a", "x");
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error(), "Too many levels of symbolic links");

  // Each relative link's text is joined to its link's directory without normalising, so the ..
  // stays in the resolved path.
  EXPECT_EQ(resolve_write_target(dir / "state/openclaw.json").value(),
            dir / "state/../dotfiles/openclaw.json");
}

// The abandoned names are ones the cleaner treats as its own temporaries. The foreign names differ
// in suffix length or characters, have no base name, or use another suffix, so they must be kept.
// held.tmp-HeldHeld00 matches, but it is locked, so it survives the first pass and is the one file
// the second pass removes.
TEST(AtomicFileWrite, RemovesOnlyItsOwnTemporaryFilesThatNoWriterHolds) {
  test::TempDir dir;
  const std::vector<std::string> abandoned = {"openclaw.json.tmp-AbCdEf0123",
                                              "desktop-auth-dev-token.tmp-ZZZZZZZZZZ"};
  const std::vector<std::string> foreign = {
      "notes.tmp-abc",          "x.tmp-ABCDEFGHIJK", ".tmp-ABCDEFGHIJ",    "a.tmp-ABCDE_GHIJ",
      "openclaw.json.bak-2026", "sessions.json",     "held.tmp-HeldHeld00"};
  for (const auto& name : abandoned) test::write_text(dir / name, "token");
  for (const auto& name : foreign) test::write_text(dir / name, "keep");
  // A directory and a link with matching names are not regular files, and they stay.
  fs::create_directories(dir / "folder.tmp-ABCDEFGHIJ");
  fs::create_symlink(dir / "sessions.json", dir / "link.tmp-ABCDEFGHIJ");
  // A live writer holds its temporary file until the rename.
  int held = ::open((dir / "held.tmp-HeldHeld00").c_str(), O_RDONLY | O_CLOEXEC);
  // An exclusive flock acts as a writer that is still working on its temporary file.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  EXPECT_EQ(remove_abandoned_temp_files(dir.path()), abandoned.size());
  for (const auto& name : abandoned) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const auto& name : foreign) EXPECT_TRUE(fs::exists(dir / name)) << name;
  EXPECT_TRUE(fs::is_directory(dir / "folder.tmp-ABCDEFGHIJ"));
  EXPECT_TRUE(fs::is_symlink(dir / "link.tmp-ABCDEFGHIJ"));

  ::close(held);
  EXPECT_EQ(remove_abandoned_temp_files(dir.path()), 1u);
  // A directory that does not exist gives zero removals rather than an error.
  EXPECT_EQ(remove_abandoned_temp_files(dir / "missing"), 0u);
}

// Only the levels it creates get 0700. home already existed and keeps 0755, and asking again for a
// path that exists succeeds.
TEST(PrivateDirectories, CreatesMissingLevelsOwnerOnlyAndLeavesExistingOnes) {
  test::TempDir dir;
  fs::create_directories(dir / "home");
  ::chmod((dir / "home").c_str(), 0755);
  ASSERT_TRUE(create_private_directories(dir / "home/.quillfen/agents/main"));
  EXPECT_EQ(mode_of(dir / "home"), 0755u);
  EXPECT_EQ(mode_of(dir / "home/.quillfen"), 0700u);
  EXPECT_EQ(mode_of(dir / "home/.quillfen/agents/main"), 0700u);
  ASSERT_TRUE(create_private_directories(dir / "home/.quillfen"));

  test::write_text(dir / "file", "x");
  // A regular file as the path, or as a level above it, fails with the not-a-directory error.
  EXPECT_EQ(create_private_directories(dir / "file").error(), "Not a directory");
  EXPECT_EQ(create_private_directories(dir / "file/below").error(), "Not a directory");
}

TEST(FileLock, HoldsOffOtherProcessesUntilReleasedAndFollowsLinks) {
  test::TempDir dir;
  test::write_text(dir / "real.json", "{}");
  fs::create_symlink("real.json", dir / "link.json");
  // The lock file is named after the link's target plus a suffix, so locking through the link and
  // locking the real file contend for the same lock.
  EXPECT_EQ(lock_file_path(dir / "link.json").value(), dir / "real.json.quillfen-lock");

  // A forked child opens the lock file itself and tries a non-blocking exclusive flock. It exits 0
  // only if it got the lock.
  auto try_lock_in_child = [&] {
    pid_t child = ::fork();
    if (child == 0) {
      int fd = ::open((dir / "real.json.quillfen-lock").c_str(), O_RDWR | O_CLOEXEC);
      ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  {
    // While the lock object lives, another process cannot take the lock, and leaving the block
    // releases it.
    auto lock = FileLock::acquire(dir / "link.json");
    ASSERT_TRUE(lock) << lock.error();
    EXPECT_FALSE(try_lock_in_child());
  }
  EXPECT_TRUE(try_lock_in_child());
}

}  // namespace
}  // namespace quillfen::platform
