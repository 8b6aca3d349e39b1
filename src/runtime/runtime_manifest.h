#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quillfen {

// The list of a runtime's files with their sizes, kept in the runtime's own directory.
// scripts/write-runtime-manifest writes it when the runtime is assembled; the bootstrap
// copy carries it, and writes one from the copied files when the package has none.
inline constexpr std::string_view kRuntimeManifestName = ".quillfen-manifest";
// First line of the manifest; one "<size> <relative path>" line per regular file follows.
inline constexpr std::string_view kRuntimeManifestHeader = "quillfen-runtime-manifest 1";

// Not listed: the manifest itself (and its writers' temporary files), and the two files the bootstrap writes over its copy
// (the launcher and the version marker).
bool is_unlisted_runtime_file(std::string_view relative_path);

// The manifest of the runtime at `dir`, lines sorted by path.
Result<std::string> runtime_manifest_text(const std::filesystem::path& dir);
Status write_runtime_manifest(const std::filesystem::path& dir);

struct RuntimeManifestCheck {
  enum class Outcome { intact, no_manifest, damaged };
  Outcome outcome = Outcome::intact;
  // For a damaged runtime: what is wrong, e.g. "lib/x.js is missing (and 12 more files
  // are missing or changed)".
  std::string problem;
};

// The directories (relative, sorted, each once) that hold the files the manifest of the
// runtime at `dir` lists; none when there is no manifest or it does not parse. Removing,
// adding or renaming a listed file changes one of these directories.
std::vector<std::string> runtime_manifest_directories(const std::filesystem::path& dir);

// Compares the files of the runtime at `dir` with its manifest by existence and size
// (one stat per file, nothing is read). A manifest that does not parse is damage too.
RuntimeManifestCheck check_runtime_manifest(const std::filesystem::path& dir);

}  // namespace quillfen
