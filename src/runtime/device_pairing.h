#pragma once

#include <filesystem>

#include "base/result.h"
#include "runtime/runtime_manager.h"

namespace quillfen {

// The file in the state dir that records a finished full-scope pairing.
std::filesystem::path cli_pairing_marker_path(const RuntimePaths& paths);

// Pairs the OpenClaw CLI device with full scope, once per state dir. Call it after the
// gateway is reachable and before any agent call: the agent's own first connection
// would otherwise pair the device write-only, and every later cron change would then
// fail with "scope upgrade pending approval".
Status ensure_cli_device_paired(const RuntimeManager& manager);

// For a command that failed with "scope upgrade pending approval": forgets the device
// pairing (the runtime's device files and our marker) and pairs again with full scope.
Status recover_cli_pairing(const RuntimeManager& manager);

}  // namespace quillfen
