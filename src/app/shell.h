#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_handle.h"
#include "app/command_table.h"
#include "app/dispatcher.h"
#include "base/json.h"
#include "base/result.h"

namespace quillfen {

// What run() hands the windowing shell.
struct ShellHooks {
  // The windows declared in the configuration; the shell creates them before setup.
  std::vector<WindowConfig> windows;
  // Called once, on the main thread, after the windows exist and before events flow.
  // An error aborts start-up.
  std::function<Status()> setup;
  // The command handler: one call from a page. `reply` may be called on any thread.
  std::function<void(std::string command, std::expected<Json, CommandError> args,
                     CommandReply reply)>
      invoke;
  // A second launch's arguments (program name first) and working directory, delivered
  // to the first process.
  std::function<void(const std::vector<std::string>& arguments, const std::string& cwd)>
      second_launch;
  // Backend-internal shell events ("deep-link://new-url") with their JSON payload text.
  std::function<void(std::string_view event, const std::string& payload)> backend_event;
};

// A windowing shell; src/shell/gtk provides the real one.
class Shell {
 public:
  virtual ~Shell() = default;
  // The application handle; it exists before the shell runs.
  virtual std::shared_ptr<AppHandle> app_handle() = 0;
  // Builds the application and runs its event loop; returns the process exit status.
  virtual int run(ShellHooks hooks) = 0;
};

}  // namespace quillfen
