#pragma once

#include <cstddef>

#include "runtime/runtime_paths.h"

namespace quillfen {

// Removes the temporary files that writers killed mid-write left beside the runtime's
// state files: the state directory, the session index's directory, the skill
// documents, the application data directory (gateway token), and the directories that
// symbolic links among those files point into. Only the writer's own naming pattern is
// touched. Returns how many files were removed.
std::size_t remove_abandoned_state_temp_files(const RuntimePaths& paths);

}  // namespace quillfen
