#include "base/syscall_error.h"

#include <cerrno>
#include <cstring>

namespace quillfen {

std::string errno_text(int error) {
  char buffer[256];
  // The GNU strerror_r: the text may live in `buffer` or in static storage.
  return strerror_r(error, buffer, sizeof buffer);
}

std::string errno_text() {
  return errno_text(errno);
}

}  // namespace quillfen
