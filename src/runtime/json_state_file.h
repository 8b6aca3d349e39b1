#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quillfen {

// A JSON object file that the program edits but that people and OpenClaw write too
// (openclaw.json, OpenClaw's session index).
struct LoadedJsonFile {
  // None when the file does not exist or holds only white space: nothing to lose.
  std::optional<nlohmann::json> document;
  // The file needed comments or trailing commas to parse.
  bool relaxed = false;
  std::string text;
};

// Reads the file as relaxed JSON (comments, trailing commas). A file that exists but
// cannot be read fails with "Failed to read {what} {path}: {error}"; one that does not
// parse, or is not a JSON object, fails with "Failed to parse {what} {path}: {error}".
// Such a file must never be replaced: it still holds what the user wrote.
Result<LoadedJsonFile> load_json_object_file(const std::filesystem::path& path,
                                             std::string_view what);

// Before a relaxed file is rewritten as plain JSON, its text is kept beside it as
// "<name>.bak-<UTC time>" (with the file's permission bits, as it may hold secrets).
// Returns the backup's path; the error is "Failed to back up {what} {path}: {error}".
Result<std::filesystem::path> back_up_relaxed_file(const std::filesystem::path& path,
                                                   const LoadedJsonFile& loaded,
                                                   std::string_view what);

}  // namespace quillfen
