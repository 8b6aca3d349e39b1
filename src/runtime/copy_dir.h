#pragma once

#include <filesystem>

#include "base/result.h"

namespace quillfen {

// Copies a directory tree: links are recreated as links with the same text, regular
// files keep their permission bits, sockets, devices and pipes are skipped. The first
// error ends the copy and leaves what was copied so far.
Status copy_dir_recursive(const std::filesystem::path& source,
                          const std::filesystem::path& destination);

}  // namespace quillfen
