#pragma once

#include <functional>
#include <memory>

#include "app/core_state.h"
#include "base/app_handle.h"
#include "base/result.h"

namespace quillfen {

// The one application-wide state with its initial values.
std::unique_ptr<CoreState> make_core_state();
// The same without probing the runtime: run_setup probes it before any command runs.
std::unique_ptr<CoreState> make_core_state_probed_by_setup();

// The setup hook. On the main thread, in order: pet window, token file, removal of the
// temporary files killed writers left, then `register_deep_link_listener`. Handed to
// `run_before_calls`, which runs it before any command: packaged runtime, runtime
// initialisation, built-in skills, stored token into the runtime.
Status run_setup(CoreState& state, const std::shared_ptr<AppHandle>& app,
                 const std::function<void(std::function<void()>)>& run_before_calls,
                 const std::function<void()>& register_deep_link_listener);

// The configuration steps of the setup hook without windows or background work, for
// the headless runner: packaged runtime, token file, abandoned temporary files,
// built-in skills, stored token.
Status run_configuration_steps(CoreState& state, const std::shared_ptr<AppHandle>& app);

}  // namespace quillfen
