#pragma once

#include <functional>
#include <string_view>

#include "base/result.h"

namespace quillfen {

// Runs `work` on a detached thread of its own. When the system refuses the thread, `work`
// never runs and the error reads "Failed to start <what>: <the system's reason>".
Status spawn_detached(std::string_view what, std::move_only_function<void()> work);

}  // namespace quillfen
