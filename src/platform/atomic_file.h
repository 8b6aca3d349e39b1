#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quillfen::platform {

// The file a write to `path` lands in: `path` itself, or the file at the end of its
// chain of symbolic links (which need not exist yet). The error is the system's text.
Result<std::filesystem::path> resolve_write_target(const std::filesystem::path& path);

// Writes `content` to a temporary file beside the file `path` names (through symbolic
// links), flushes it and renames it over that file, so a crash leaves either the old or
// the new content, never a torn file. The temporary file never has more permission bits
// than the result: `mode` when given, else those of the file being replaced, else the
// defaults of the process's umask. The error is the system's error text.
Status write_file_atomic(const std::filesystem::path& path, std::string_view content,
                         std::optional<unsigned> mode = std::nullopt);

// Reads a whole file; the error is the system's error text.
Result<std::string> read_file(const std::filesystem::path& path);

// True for a name write_file_atomic gives its temporary files: "<file name>.tmp-"
// followed by ten letters or digits.
bool is_atomic_write_temp_name(std::string_view name);

// Removes the temporary files write_file_atomic left in `dir` when its process died
// before the rename. A writer still at work holds a lock on its file, which is left
// alone. Returns how many were removed; a missing directory has none.
std::size_t remove_abandoned_temp_files(const std::filesystem::path& dir);

}  // namespace quillfen::platform
