/*
 * Starts the GTK application and builds its windows once. The constructor scans argv for the
 * automation flag and reads the web base URL from the environment, and gives both to the app
 * handle. run marks the main thread, creates the GtkApplication and runs its loop. Each launch
 * then reaches on_command_line: a remote command line from a second launch goes to the
 * second_launch hook, and the first local one calls build. build sets up the web context, bridge,
 * windows, setup hook, tray and deep links. A failed build is printed, quits the loop, and sets an
 * exit status that run returns instead of the loop's own.
 */
#include "shell/gtk/gtk_shell.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/app_config.h"
#include "app/deep_links.h"
#include "app/windows.h"
#include "shell/gtk/asset_scheme.h"
#include "shell/gtk/bridge.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/tray.h"
#include "shell/gtk/window_icon.h"

namespace quillfen::gtk {

namespace {

// Only an exact match counts: "--automation=1" is not recognised.
constexpr std::string_view kAutomationFlag = "--automation";

std::optional<std::string> web_base_url_override() {
  const char* value = std::getenv("QUILLFEN_WEB_BASE_URL");
  // An empty value counts as unset.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

GtkShell::GtkShell(int argc, char** argv) : argc_(argc), argv_(argv) {
  for (int i = 1; i < argc; ++i) {
    // Comparing with a string_view compares the text, not the pointer.
    if (argv[i] == kAutomationFlag) automation_ = true;
  }
  app_ = std::make_shared<GtkAppHandle>(GtkAppOptions{automation_, web_base_url_override()});
}

GtkShell::~GtkShell() {
  // application_ is created only in run, so it stays null if run was never called.
  if (application_ != nullptr) g_object_unref(application_);
}

int GtkShell::run(ShellHooks hooks) {
  hooks_ = std::move(hooks);
  // This must come before build, which asserts that it runs on the main thread.
  set_main_thread();
  // Windows are placed by position, which only X11 allows; under Wayland that is XWayland.
  gdk_set_allowed_backends("x11,*");
  // A WebDriver session needs a process of its own, whatever else runs.
  auto flags = GApplicationFlags(G_APPLICATION_HANDLES_COMMAND_LINE |
                                 (automation_ ? G_APPLICATION_NON_UNIQUE : 0));
  application_ = gtk_application_new(std::string(kIdentifier).c_str(), flags);
  g_signal_connect(application_, "command-line", G_CALLBACK(on_command_line), this);
  int status = g_application_run(G_APPLICATION(application_), argc_, argv_);
  return exit_status_ != 0 ? exit_status_ : status;
}

gint GtkShell::on_command_line(GApplication* application, GApplicationCommandLine* command_line,
                               gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  int argc = 0;
  char** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> arguments(argv, argv + argc);
  g_strfreev(argv);

  if (g_application_command_line_get_is_remote(command_line)) {
    const char* cwd = g_application_command_line_get_cwd(command_line);
    if (self->hooks_.second_launch) self->hooks_.second_launch(arguments, cwd ? cwd : "");
    return 0;
  }
  // A later local command-line signal does not build a second set of windows.
  if (self->built_) return 0;
  self->built_ = true;
  if (auto built = self->build(arguments); !built) {
    std::fprintf(stderr, "error while building wevra application: %s\n", built.error().c_str());
    self->exit_status_ = 1;
    g_application_quit(application);
  }
  return 0;
}

Status GtkShell::build(const std::vector<std::string>& arguments) {
  assert(on_main_thread());
  // Views without a related view are created on this same default context, so the scheme and the
  // automation setting apply to every window.
  WebKitWebContext* context = webkit_web_context_get_default();
  register_asset_scheme(context);
  if (automation_) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
  }
  set_default_window_icon();
  // The application must be set before the first create_window.
  app_->set_application(application_);
  app_->set_message_handler(make_bridge(hooks_));

  // TRY returns at the first failing window, so later windows, setup and the tray are skipped.
  for (const WindowConfig& config : hooks_.windows) TRY(app_->create_window(config));
  if (hooks_.setup) TRY_VOID(hooks_.setup());
  start_tray();

  // URLs of the program's scheme given to this first launch reach the deep-link listener.
  if (auto payload = deep_link_payload_from_arguments(arguments); payload && hooks_.backend_event) {
    hooks_.backend_event(kDeepLinkEvent, *payload);
  }
  return {};
}

void GtkShell::start_tray() {
  auto data_dir = app_->app_data_dir();
  // Without an app data directory there is no tray, and nothing is reported.
  if (!data_dir) return;
  TrayActions actions;
  // Each action holds its own shared_ptr, so the handle stays alive while the tray can call it.
  actions.open = [app = app_] { (void)open_dashboard(*app); };
  actions.new_chat = [app = app_] {
    (void)open_dashboard(*app);
    app->emit("tray_new_chat", Json::object());
  };
  // Quit ends the application only; the gateway it started keeps running.
  actions.quit = [application = application_] { g_application_quit(G_APPLICATION(application)); };
  tray_ = Tray::create(std::move(actions), *data_dir / "tray");
}

void GtkShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                     gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(kProductName).c_str());
  unsigned major = 0, minor = 0, micro = 0;
  // Parts sscanf cannot read stay 0: "1.4" gives 1, 4, 0.
  std::sscanf(std::string(kVersion).c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
}

WebKitWebView* GtkShell::on_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  auto main = self->app_->shell_window("main");
  // The session drives the existing main view, which was created controlled by automation. Without
  // a main window it gets null.
  return main ? main->web_view() : nullptr;
}

}  // namespace quillfen::gtk
