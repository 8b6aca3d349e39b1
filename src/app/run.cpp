/*
 * Wires the program together. It builds the shared state, the command table and the dispatcher,
 * then gives the shell hooks for setup, command calls, second launches and backend events before
 * running it. Setup queues its work on the dispatcher. Deep-link events are acted on only after
 * setup signals that it is listening.
 */
#include "app/run.h"

#include <atomic>
#include <cstdio>

#include "app/app_config.h"
#include "app/commands/auth_commands.h"
#include "app/commands.h"
#include "app/deep_links.h"
#include "app/setup.h"

namespace quillfen {

void dispatch_call(Dispatcher& dispatcher, const CommandTable& table, std::string command,
                   std::expected<Json, CommandError> args, CommandReply reply) {
  // Bad arguments are answered here only for a known command. For an unknown one, the call goes on
  // with an empty object so the dispatcher answers that the command was not found.
  if (!args && table.find(command) != nullptr) {
    reply(std::unexpected(std::move(args).error()));
    return;
  }
  dispatcher.dispatch(std::move(command), args ? std::move(*args) : Json::object(),
                      std::move(reply));
}

int run(Shell& shell) {
  // Log lines reach a log file as they happen, not when a buffer fills.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  std::shared_ptr<AppHandle> app = shell.app_handle();
  // Never freed: worker threads (chat streams, the task watcher) may still use the
  // state and the dispatcher while the process exits.
  CoreState* state = make_core_state_probed_by_setup().release();
  auto* table = new CommandTable(build_command_table());
  auto* dispatcher = new Dispatcher(*table, CommandContext{*state, app});
  // Shared by the setup and event hooks; false until setup calls its callback.
  auto listening = std::make_shared<std::atomic<bool>>(false);

  ShellHooks hooks;
  hooks.windows = {main_window_config()};
  hooks.setup = [state, app, dispatcher, listening]() -> Status {
    return run_setup(
        *state, app, [dispatcher](std::function<void()> work) {
          dispatcher->run_before_calls(std::move(work));
        },
        [listening] { listening->store(true); });
  };
  hooks.invoke = [dispatcher, table](std::string command, std::expected<Json, CommandError> args,
                                     CommandReply reply) {
    dispatch_call(*dispatcher, *table, std::move(command), std::move(args), std::move(reply));
  };
  hooks.second_launch = [app](const std::vector<std::string>& arguments, const std::string&) {
    handle_second_launch(app, arguments, handle_deep_link);
  };
  hooks.backend_event = [app, listening](std::string_view event, const std::string& payload) {
    if (event == kDeepLinkEvent && listening->load()) {
      handle_deep_link_event(app, payload, handle_deep_link);
    }
  };
  return shell.run(std::move(hooks));
}

}  // namespace quillfen
