/*
 * Registers the sign-in commands on the command table and reacts to the sign-in return link. Each
 * command calls the auth coordinator in the shared state and wraps its outcome with
 * command_result. handle_deep_link uses only the app handle and its window.
 */
#include "app/commands/auth_commands.h"

#include <cstdio>

#include "auth/desktop_auth.h"
#include "auth/account_profile.h"
#include "app/core_state.h"

namespace quillfen {

void register_auth_commands(CommandTable& table) {
  // A serial read: identical status requests waiting together at the tail of the command queue
  // share one run and one answer.
  table.add(
      "get_auth_status",
      [](CommandContext& context, const Args&) -> CommandResult {
        return command_result(context.state.auth.current_status());
      },
      ExecutionMode::SerialRead);

  table.add("start_desktop_sign_in",
            [](CommandContext& context, const Args& args) -> CommandResult {
              // A missing signinBaseUrl, or a base that no page address can be built from, ends
              // the call with that error before any sign-in starts.
              auto page = TRY(signin_page_address(TRY(args.string("signinBaseUrl"))));
              return command_result(context.state.auth.start_sign_in(context.app, page));
            });

  table.add("sign_out", [](CommandContext& context, const Args&) -> CommandResult {
    return command_result(context.state.auth.sign_out(context.app));
  });

  // Off the command thread: the request has no time limit of its own.
  table.add(
      "get_account_profile",
      [](CommandContext& context, const Args&) -> CommandResult {
        return command_result(get_account_profile(context.state.auth, context.app.get()));
      },
      ExecutionMode::Async);
}

void handle_deep_link(const std::shared_ptr<AppHandle>& app, const std::string& url) {
  // The exact match comes before the log line, so any other URL is neither logged nor acted on.
  if (url != "quillfen://auth/success") return;
  std::string line = "[desktop-auth] deeplink received url=" + url + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  if (!app) return;
  auto window = app->get_window("main");
  if (!window) return;
  // Each step is tried even when an earlier one failed.
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
}

}  // namespace quillfen
