#pragma once

#include <vector>

#include "auth/desktop_auth.h"
#include "app/app_settings.h"
#include "base/mutex_protected.h"
#include "runtime/skill_catalog.h"
#include "runtime/runtime_manager.h"
#include "runtime/session_search.h"

namespace quillfen {

// The one application-wide state object, built before the shell and kept for the
// life of the process.
struct CoreState {
  RuntimeManager runtime;
  DesktopAuthCoordinator auth;
  MutexProtected<AppSettings> settings;
  SkillCatalog skills;
  SessionSearchIndex search_index;

  CoreState(RuntimeManager runtime_manager, std::vector<SkillItem> skill_items)
      : runtime(std::move(runtime_manager)),
        // The coordinator hands the account token to this runtime's configuration.
        auth(runtime),
        skills(std::move(skill_items)),
        search_index(session_search_index_path(runtime.paths())) {}
};

}  // namespace quillfen
