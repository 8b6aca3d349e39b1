#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>

namespace quillfen::gtk {

// Receives each message a page posts to `window.webkit.messageHandlers.quillfen`,
// with the web view it came from. Main thread.
using PageMessageHandler = std::function<void(WebKitWebView* view, const std::string& message)>;

struct WebViewOptions {
  std::string label;
  bool transparent = false;
  bool controlled_by_automation = false;
  std::optional<std::string> web_base_url;
  // Not owned; must outlive the web view.
  const PageMessageHandler* on_message = nullptr;
  // A view whose web process this one shares (one process for all the app's windows).
  WebKitWebView* related_view = nullptr;
};

// A web view of the app's own pages: the window label (and the web site address when
// configured) injected at document start, the message bridge, navigation kept on the
// app's origin, links opened in the system browser. Returns a floating reference.
WebKitWebView* create_web_view(const WebViewOptions& options);

// The page's side of the bridge: `window.__QUILLFEN__.resolve(id, ok, value)` answers a
// call, `window.__QUILLFEN__.emit(name, payload)` delivers an event.
enum class PageFunction { resolve, emit };

// Calls `function` in the page with the elements of `arguments`, a JSON array text
// (valid UTF-8), without waiting for it.
void call_page(WebKitWebView* view, PageFunction function, const std::string& arguments);

// The script that defines the page's globals for `label`.
std::string page_globals_script(const std::string& label,
                                const std::optional<std::string>& web_base_url);

}  // namespace quillfen::gtk
