#pragma once

#include <memory>
#include <string_view>

#include "base/app_handle.h"
#include "base/result.h"
#include "runtime/bootstrap_status.h"
#include "runtime/runtime_manager.h"

namespace quillfen {

// The launcher written to <runtime>/bin/openclaw: runs the Node.js next to it on
// OpenClaw's entry script.
extern const std::string_view kOpenClawLauncherScript;
// Written when the package carries no ".runtime-version".
extern const std::string_view kDefaultRuntimeVersionMarker;

// The stored status while a preparation runs or has failed; otherwise a fresh probe.
BootstrapStatus current_bootstrap_status(const RuntimeManager& manager);

// Starts the one bootstrap thread (or, if one runs, returns the stored status).
Result<BootstrapStatus> start_bootstrap(const RuntimeManager& manager,
                                        const std::shared_ptr<AppHandle>& app);

// The bootstrap thread's body: copy, verify, start the gateway. Clears
// bootstrap_running when it ends.
void run_bootstrap(const RuntimeManager& manager, const std::shared_ptr<AppHandle>& app);

}  // namespace quillfen
