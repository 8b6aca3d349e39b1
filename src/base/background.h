#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quillfen {

// Runs `work` on a detached thread of its own. When the system refuses the thread, `work`
// never runs and the error reads "Failed to start <what>: <the system's reason>".
// The work is counted until it returns (see wait_for_background_work).
Status spawn_detached(std::string_view what, std::move_only_function<void()> work);

// The same for work that runs as long as something else decides (a listener, a
// watcher): it is not counted, so nobody waits for it.
Status spawn_service(std::string_view what, std::move_only_function<void()> work);

// Waits until every counted work has returned, or `deadline` passes. Returns the names
// of the work still running then (empty when all of it ended).
std::vector<std::string> wait_for_background_work(std::chrono::steady_clock::time_point deadline);

}  // namespace quillfen
