#include "base/background.h"

#include <system_error>
#include <thread>

namespace quillfen {

Status spawn_detached(std::string_view what, std::move_only_function<void()> work) {
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error& error) {
    return fail("Failed to start " + std::string(what) + ": " + error.what());
  }
  return {};
}

}  // namespace quillfen
