#pragma once

#include "app/shell.h"
#include "shell/gtk/web_view.h"

namespace quillfen::gtk {

// The shell command the page uses to open an address in the system browser.
inline constexpr const char* kOpenUrlCommand = "plugin:opener|open_url";

// The handler of page messages: each call is answered in the page that made it, by
// `window.__QUILLFEN__.resolve(id, ok, value)`. `hooks` must outlive it.
PageMessageHandler make_bridge(const ShellHooks& hooks);

// The arguments of the page's `resolve` that answer call `id`, as a JSON array text.
std::string resolve_arguments(const Json& id, const CommandResult& result);

}  // namespace quillfen::gtk
