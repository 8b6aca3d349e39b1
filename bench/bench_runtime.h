#pragma once

#include <chrono>
#include <filesystem>

#include "runtime/runtime_manager.h"
#include "support/test_env.h"

namespace quillfen::bench {

// A manager over `home` on free ports, with the packaged runtime linked in as the
// installed one, as a real user's would be after the first launch.
inline RuntimeManager manager_over_packaged_runtime(const std::filesystem::path& home,
                                                    const std::filesystem::path& packaged) {
  RuntimeSettings settings;
  settings.gateway_port = test::free_port();
  settings.control_port = test::free_port();
  settings.gateway_wait_limit = std::chrono::seconds(90);
  auto manager = RuntimeManager::with_home(home, settings);
  std::filesystem::create_directories(manager.paths().runtime_dir.parent_path());
  std::filesystem::create_directory_symlink(packaged, manager.paths().runtime_dir);
  return manager;
}

}  // namespace quillfen::bench
