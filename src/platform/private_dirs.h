#pragma once

#include <filesystem>

#include "base/result.h"

namespace quillfen::platform {

// Creates `dir` and its missing ancestors; each directory created here is private to
// the user (0700), because state directories come to hold account tokens. Existing
// directories keep their permissions. The error is the system's error text.
Status create_private_directories(const std::filesystem::path& dir);

}  // namespace quillfen::platform
