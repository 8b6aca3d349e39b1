/*
 * Checks that errno_text names a given code, gives Unknown error with the number for an unknown
 * code, and reads errno when called with no code.
 */
#include "base/syscall_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace quillfen {
namespace {

TEST(SyscallError, NamesTheGivenOrTheCurrentErrno) {
  EXPECT_EQ(errno_text(ENOENT), "No such file or directory");
  EXPECT_EQ(errno_text(99999), "Unknown error 99999");
  errno = EACCES;
  EXPECT_EQ(errno_text(), "Permission denied");
}

}  // namespace
}  // namespace quillfen
