#include "app/setup.h"

#include <cstdio>

#include "app/windows.h"
#include "runtime/skill_templates.h"

namespace quillfen {

namespace {

void configure_packaged_runtime(CoreState& state, const AppHandle& app) {
  if (auto resources = app.resource_dir()) {
    state.runtime.configure_bundled_runtime(*resources / "runtime");
  }
}

Status configure_token_file(CoreState& state, const AppHandle& app) {
  auto data_dir = TRY(app.app_data_dir());
  state.auth.configure_dev_storage_path(data_dir / kDesktopAuthTokenFileName);
  return {};
}

void sync_stored_token(CoreState& state) {
  // A failure here leaves the runtime without a provider until the next sign-in.
  (void)state.auth.sync_runtime_auth_provider(state.runtime);
}

}  // namespace

std::unique_ptr<CoreState> make_core_state() {
  return std::make_unique<CoreState>(RuntimeManager::create(), builtin_skill_items());
}

std::unique_ptr<CoreState> make_core_state_probed_by_setup() {
  return std::make_unique<CoreState>(RuntimeManager::create_unprobed(), builtin_skill_items());
}

Status run_setup(CoreState& state, const std::shared_ptr<AppHandle>& app,
                 const std::function<void(std::function<void()>)>& run_before_calls,
                 const std::function<void()>& register_deep_link_listener) {
  TRY_VOID(ensure_pet_window(*app));
  TRY_VOID(configure_token_file(state, *app));
  state.auth.remove_abandoned_temp_files();
  // The runtime's steps run version queries, a manifest check and configuration writes:
  // off the main thread, so the pages load meanwhile, and before any command.
  run_before_calls([&state, app] {
    configure_packaged_runtime(state, *app);
    state.runtime.initialize(app);
    (void)state.skills.sync(state.runtime);
    sync_stored_token(state);
  });
  // Deep links only raise the dashboard, which exists already.
  register_deep_link_listener();
  return {};
}

Status run_configuration_steps(CoreState& state, const std::shared_ptr<AppHandle>& app) {
  configure_packaged_runtime(state, *app);
  TRY_VOID(configure_token_file(state, *app));
  state.auth.remove_abandoned_temp_files();
  (void)state.skills.sync(state.runtime);
  sync_stored_token(state);
  return {};
}

}  // namespace quillfen
