#pragma once

#include <string>

namespace quillfen {

// The system's description of an errno value, e.g. "No such file or directory".
// Thread-safe, unlike std::strerror.
std::string errno_text(int error);

// The description of the calling thread's errno.
std::string errno_text();

}  // namespace quillfen
