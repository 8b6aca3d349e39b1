/*
 * Opens a URL in the desktop's default handler, or with a named program, and decides which URLs a
 * page may ask to open. A name passed as with must be a bare program name before GIO builds an app
 * from it. Both launch paths report through one GError, which becomes the failure message.
 */
#include "shell/gtk/opener.h"

#include <gio/gio.h>

#include <algorithm>
#include <cassert>
#include <cctype>

#include "shell/gtk/glib_ptr.h"
#include "shell/gtk/main_thread.h"

namespace quillfen::gtk {

namespace {

// A program name, not a command line: nothing the page sends is parsed as shell words.
bool is_program_name(const std::string& name) {
  // Only letters, digits, '-', '_' and '.' pass, so spaces, quotes and slashes are refused.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.';
  });
}

}  // namespace

bool page_may_open(const std::string& url) {
  for (const char* prefix : {"https://", "http://", "mailto:", "tel:"}) {
    if (url.starts_with(prefix)) return true;
  }
  return false;
}

Status open_uri(const std::string& url, const std::optional<std::string>& with) {
  assert(on_main_thread());
  GError* raw_error = nullptr;
  // An empty with is treated like no program at all.
  if (with && !with->empty()) {
    if (!is_program_name(*with)) return fail("Cannot open with " + *with + ": not a program name");
    GObjectPtr<GAppInfo> app(g_app_info_create_from_commandline(
        with->c_str(), nullptr, G_APP_INFO_CREATE_SUPPORTS_URIS, &raw_error));
    if (app) {
      // A one-element list on the stack, pointing into url, for a single launch call.
      GList uris{const_cast<char*>(url.c_str()), nullptr, nullptr};
      g_app_info_launch_uris(app.get(), &uris, nullptr, &raw_error);
    }
  } else {
    g_app_info_launch_default_for_uri(url.c_str(), nullptr, &raw_error);
  }
  if (raw_error != nullptr) {
    GErrorPtr error(raw_error);
    return fail("Failed to open " + url + ": " + error->message);
  }
  return {};
}

}  // namespace quillfen::gtk
