#include "shell/gtk/web_view.h"

#include <cassert>
#include <cstdio>

#include "base/json.h"
#include "shell/gtk/asset_scheme.h"
#include "shell/gtk/glib_ptr.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/opener.h"

namespace quillfen::gtk {

namespace {

constexpr const char* kMessageHandlerName = "quillfen";

struct MessageRoute {
  WebKitWebView* view;  // owns the content manager that emits, so it outlives each message
  const PageMessageHandler* handler;
};

std::string js_string(const std::string& text) {
  return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* route = static_cast<MessageRoute*>(data);
  // Commands come only from the app's own pages.
  const char* page = webkit_web_view_get_uri(route->view);
  if (page == nullptr || !is_app_uri(page)) {
    std::fprintf(stderr, "refused a message from %s\n", page ? page : "an unknown page");
    return;
  }
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) {
    std::fprintf(stderr, "refused a page message that is not a string\n");
    return;
  }
  if (route->handler != nullptr && *route->handler) {
    (*route->handler)(route->view, take_string(jsc_value_to_string(value)));
  }
}

void free_route(gpointer data, GClosure*) {
  delete static_cast<MessageRoute*>(data);
}

bool opens_in_browser(WebKitPolicyDecisionType type, WebKitNavigationAction* action) {
  return type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
         webkit_navigation_action_get_navigation_type(action) ==
             WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
         webkit_navigation_action_is_user_gesture(action);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(navigation);
  std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  bool own_page = is_app_uri(uri) || uri == "about:blank";
  if (own_page && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  webkit_policy_decision_ignore(decision);
  if (!own_page && page_may_open(uri) && opens_in_browser(type, action)) {
    if (auto opened = open_uri(uri, std::nullopt); !opened) {
      std::fprintf(stderr, "%s\n", opened.error().c_str());
    }
  }
  return TRUE;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer) {
  std::fprintf(stderr, "web process of %s ended (%d); reloading\n",
               webkit_web_view_get_uri(view) ? webkit_web_view_get_uri(view) : "a page",
               static_cast<int>(reason));
  webkit_web_view_reload(view);
}

}  // namespace

std::string page_globals_script(const std::string& label,
                                const std::optional<std::string>& web_base_url) {
  std::string script = "window.__QUILLFEN_LABEL__ = " + js_string(label) + ";";
  if (web_base_url) {
    script += "\nwindow.__QUILLFEN_WEB_BASE_URL__ = " + js_string(*web_base_url) + ";";
  }
  return script;
}

WebKitWebView* create_web_view(const WebViewOptions& options) {
  GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  std::string globals = page_globals_script(options.label, options.web_base_url);
  WebKitUserScript* script =
      webkit_user_script_new(globals.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content.get(), script);
  webkit_user_script_unref(script);

  GObjectPtr<WebKitSettings> settings(webkit_settings_new());
  // Page console messages join the program's log.
  g_object_set(settings.get(), "enable-write-console-messages-to-stdout", TRUE, nullptr);
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
  // Features the app's pages never use: nothing of them is loaded or kept.
  g_object_set(settings.get(), "enable-webgl", FALSE, "enable-webaudio", FALSE,
               "enable-media-stream", FALSE, "enable-encrypted-media", FALSE,
               "enable-page-cache", FALSE, "enable-dns-prefetching", FALSE, nullptr);
  // The pages are plain documents without animation or video: compositing them on the GPU
  // (or, without one, in Mesa's software renderer) costs the web process its layer
  // buffers, about a third of its memory, for no visible gain.
  webkit_settings_set_hardware_acceleration_policy(settings.get(),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  // Each view keeps its own content manager (its label script and message route) even
  // when it shares the related view's web process.
  auto* view = WEBKIT_WEB_VIEW(
      options.related_view != nullptr
          ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", options.related_view,
                         "user-content-manager", content.get(), "settings", settings.get(),
                         "is-controlled-by-automation",
                         options.controlled_by_automation ? TRUE : FALSE, nullptr)
          : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_context_get_default(),
                         "user-content-manager", content.get(), "settings", settings.get(),
                         "is-controlled-by-automation",
                         options.controlled_by_automation ? TRUE : FALSE, nullptr));

  g_signal_connect_data(content.get(), "script-message-received::quillfen",
                        G_CALLBACK(on_script_message), new MessageRoute{view, options.on_message},
                        free_route, GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler(content.get(), kMessageHandlerName);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);

  if (options.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  return view;
}

void call_page(WebKitWebView* view, PageFunction function, const std::string& arguments) {
  assert(on_main_thread());
  // One constant source per function, the values as a JSON text argument: JavaScriptCore
  // keeps what it compiles for every distinct source, so a script spelling out each
  // event or answer would grow the web process by a few times its size, every time.
  const char* body =
      function == PageFunction::resolve
          ? "window.__QUILLFEN__ && window.__QUILLFEN__.resolve(...JSON.parse(args));"
          : "window.__QUILLFEN__ && window.__QUILLFEN__.emit(...JSON.parse(args));";
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert_value(&dict, "args", g_variant_new_string(arguments.c_str()));
  webkit_web_view_call_async_javascript_function(view, body, -1, g_variant_dict_end(&dict),
                                                 nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace quillfen::gtk
