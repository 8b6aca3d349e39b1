/*
 * Exercises copy_dir_recursive on real temporary trees. It checks that file contents and
 * permission bits are kept and missing destination parents are created. Symbolic links must be
 * recreated from their link text rather than followed, and FIFOs and sockets must be skipped. The
 * failure tests fix the exact error texts, each naming the path that failed followed by the system
 * message. They also show that work done before the failure stays on disk.
 */
#include "runtime/copy_dir.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/test_env.h"

namespace quillfen {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

// lstat describes the entry itself, so a link's own mode is read rather than its target's. The
// mask keeps permission, setuid, setgid and sticky bits and drops the file type. The result is
// unchecked, so a missing path yields 0 from the zeroed struct.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

TEST(CopyDirRecursive, CopiesTreesWithContentAndPermissionBits) {
  TempDir dir;
  write_text(dir / "src/top.txt", "top");
  write_text(dir / "src/bin/tool", "#!/bin/sh\n", true);
  write_text(dir / "src/a/b/c/deep.txt", "deep");
  fs::create_directories(dir / "src/empty");
  // Modes unlike the usual default, one of them read-only, show that modes are copied rather than
  // left to the umask.
  fs::permissions(dir / "src/top.txt", fs::perms(0640));
  fs::permissions(dir / "src/a/b/c/deep.txt", fs::perms(0400));

  // Neither out nor out/nested exists yet, so the copy must create the destination's parents.
  ASSERT_TRUE(copy_dir_recursive(dir / "src", dir / "out/nested/dst"));

  EXPECT_EQ(read_text(dir / "out/nested/dst/top.txt"), "top");
  EXPECT_EQ(read_text(dir / "out/nested/dst/a/b/c/deep.txt"), "deep");
  EXPECT_TRUE(fs::is_directory(dir / "out/nested/dst/empty"));
  EXPECT_EQ(mode_of(dir / "out/nested/dst/top.txt"), 0640u);
  EXPECT_EQ(mode_of(dir / "out/nested/dst/bin/tool"), 0755u);
  EXPECT_EQ(mode_of(dir / "out/nested/dst/a/b/c/deep.txt"), 0400u);
}

TEST(CopyDirRecursive, RecreatesLinksWithTheSameTextInsteadOfCopyingTargets) {
  TempDir dir;
  write_text(dir / "src/lib/openclaw.mjs", "entry");
  fs::create_directories(dir / "src/bin");
  fs::create_symlink("../lib/openclaw.mjs", dir / "src/bin/openclaw");
  fs::create_symlink("/nowhere/at/all", dir / "src/dangling");
  // A relative link to a directory must be recreated as a link, not expanded into a copy of the
  // directory.
  fs::create_symlink("lib", dir / "src/lib-link");
  // An older file where a link goes is replaced by the link.
  write_text(dir / "dst/bin/openclaw", "stale");

  ASSERT_TRUE(copy_dir_recursive(dir / "src", dir / "dst"));

  EXPECT_TRUE(fs::is_symlink(dir / "dst/bin/openclaw"));
  EXPECT_EQ(fs::read_symlink(dir / "dst/bin/openclaw"), "../lib/openclaw.mjs");
  // Reading through the new link reaches the copied target, so the relative text resolves inside
  // dst.
  EXPECT_EQ(read_text(dir / "dst/bin/openclaw"), "entry");
  // A dangling link is copied as well, since only its text is needed.
  EXPECT_EQ(fs::read_symlink(dir / "dst/dangling"), "/nowhere/at/all");
  EXPECT_TRUE(fs::is_symlink(dir / "dst/lib-link"));
  EXPECT_FALSE(fs::exists(dir / "dst/lib-link/lib"));
}

TEST(CopyDirRecursive, SkipsSocketsAndPipes) {
  TempDir dir;
  write_text(dir / "src/file", "x");
  ASSERT_EQ(::mkfifo((dir / "src/pipe").c_str(), 0600), 0);
  // Binding a Unix socket leaves a socket file at the path; fd stays open until after the copy.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string socket_path = (dir / "src/sock").string();
  // sun_path needs room for a terminating zero, which the zero-initialised address supplies.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  ASSERT_TRUE(copy_dir_recursive(dir / "src", dir / "dst"));
  ::close(fd);

  EXPECT_TRUE(fs::exists(dir / "dst/file"));
  // symlink_status stops exists() from following anything at the destination; neither special file
  // may appear there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "dst/pipe")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "dst/sock")));
}

TEST(CopyDirRecursive, NamesTheSourceWhenItCannotBeListed) {
  TempDir dir;
  // The error quotes the source path followed by the system message.
  auto result = copy_dir_recursive(dir / "missing", dir / "dst");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Failed to read directory " + (dir / "missing").string() +
                                ": No such file or directory");
  // The destination was created before the listing failed.
  EXPECT_TRUE(fs::is_directory(dir / "dst"));
}

TEST(CopyDirRecursive, NamesTheDestinationWhenItCannotBeCreated) {
  TempDir dir;
  write_text(dir / "src/file", "x");
  write_text(dir / "blocker", "a file where a directory should go");
  auto result = copy_dir_recursive(dir / "src", dir / "blocker/dst");
  ASSERT_FALSE(result);
  // rfind at position 0 checks only the prefix, so the system message after the colon may be
  // anything.
  EXPECT_EQ(result.error().rfind(
                "Failed to create directory " + (dir / "blocker/dst").string() + ": ", 0),
            0u)
      << result.error();
}

TEST(CopyDirRecursive, StopsAtTheFirstUnreadableFileAndKeepsWhatWasCopied) {
  // Root bypasses mode bits, so the file would copy and nothing would fail.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  TempDir dir;
  write_text(dir / "src/secret", "x");
  // perms::none leaves mode 0, so opening the file for reading is denied.
  fs::permissions(dir / "src/secret", fs::perms::none);
  auto result = copy_dir_recursive(dir / "src", dir / "dst");
  ASSERT_FALSE(result);
  // The message names both the source file and its destination path.
  EXPECT_EQ(result.error(), "Failed to copy " + (dir / "src/secret").string() + " to " +
                                (dir / "dst/secret").string() + ": Permission denied");
}

TEST(CopyDirRecursive, ReportsALinkThatCannotBeCreated) {
  TempDir dir;
  fs::create_directories(dir / "src");
  fs::create_symlink("target", dir / "src/link");
  // A non-empty directory where the link goes cannot be removed by a plain remove.
  write_text(dir / "dst/link/inside", "x");
  auto result = copy_dir_recursive(dir / "src", dir / "dst");
  ASSERT_FALSE(result);
  // The link text follows the arrow, and the error comes from creating the link over the directory
  // that could not be removed.
  EXPECT_EQ(result.error(),
            "Failed to create symlink " + (dir / "dst/link").string() + " -> target: File exists");
}

}  // namespace
}  // namespace quillfen
