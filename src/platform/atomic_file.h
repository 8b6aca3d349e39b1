#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quillfen::platform {

// Writes `content` to a temporary file beside `path`, flushes it and renames it over
// `path`, so a crash leaves either the old or the new content, never a torn file.
// `mode` sets the new file's permission bits (before nothing: applied exactly).
// The error is the system's error text.
Status write_file_atomic(const std::filesystem::path& path, std::string_view content,
                         std::optional<unsigned> mode = std::nullopt);

// Reads a whole file; the error is the system's error text.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace quillfen::platform
