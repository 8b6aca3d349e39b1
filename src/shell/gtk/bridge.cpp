/*
 * Connects page messages to the shell's commands. Each message is parsed as a call. Opening a URL
 * is handled here, after page_may_open allows it. Every other command goes to hooks.invoke with a
 * reply that, through dispatch, calls the page's resolve function with the call's id. The reply
 * holds only a weak reference to the view, so an answer for a destroyed page is dropped.
 */
#include "shell/gtk/bridge.h"

#include <cstdio>

#include "app/call_args.h"
#include "shell/gtk/glib_ptr.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/opener.h"

namespace quillfen::gtk {

namespace {

std::string dump(const Json& value) {
  // The replace handler substitutes invalid UTF-8 instead of throwing.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

CommandReply reply_to(WebKitWebView* view, Json id) {
  WeakRef<WebKitWebView> page(view);
  return [page, id = std::move(id)](CommandResult result) {
    dispatch([page, arguments = resolve_arguments(id, result)] {
      auto view = page.get();
      // A view taken out of its destroyed window has no page to answer.
      if (view && gtk_widget_get_parent(GTK_WIDGET(view.get())) != nullptr) {
        call_page(view.get(), PageFunction::resolve, arguments);
      }
    });
  };
}

CommandResult open_url_command(const std::expected<Json, CommandError>& call_args) {
  if (!call_args) return std::unexpected(call_args.error());
  Args args(kOpenUrlCommand, *call_args);
  auto url = args.string("url");
  if (!url) return std::unexpected(url.error());
  auto with = args.optional_string("with");
  if (!with) return std::unexpected(with.error());
  if (!page_may_open(*url)) return std::unexpected(CommandError("Not allowed to open url " + *url));
  if (auto opened = open_uri(*url, *with); !opened) {
    return std::unexpected(CommandError(opened.error()));
  }
  return Json(nullptr);
}

}  // namespace

std::string resolve_arguments(const Json& id, const CommandResult& result) {
  // Example: call 7 failing with "denied" gives [7,false,"denied"]; a success carries the result
  // value in third place.
  return dump(Json::array({id, result.has_value(), result ? *result : Json(result.error().message)}));
}

PageMessageHandler make_bridge(const ShellHooks& hooks) {
  return [&hooks](WebKitWebView* view, const std::string& message) {
    auto call = parse_page_call(message);
    if (!call) {
      // A malformed message gets no reply, since it carries no id to answer.
      std::fprintf(stderr, "ignored a page message that is not a call\n");
      return;
    }
    CommandReply reply = reply_to(view, call->id);
    if (call->command == kOpenUrlCommand) {
      reply(open_url_command(call->args));
      return;
    }
    hooks.invoke(std::move(call->command), std::move(call->args), std::move(reply));
  };
}

}  // namespace quillfen::gtk
