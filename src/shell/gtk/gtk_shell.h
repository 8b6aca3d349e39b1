#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <vector>

#include "app/shell.h"
#include "shell/gtk/gtk_app_handle.h"
#include "shell/gtk/tray.h"

namespace quillfen::gtk {

// The GTK/WebKit shell: one GtkApplication per user session (a second launch hands its
// arguments to the first over D-Bus and exits), windows with web views, the bridge.
class GtkShell : public Shell {
 public:
  GtkShell(int argc, char** argv);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  std::shared_ptr<AppHandle> app_handle() override { return app_; }
  int run(ShellHooks hooks) override;

 private:
  static gint on_command_line(GApplication* application, GApplicationCommandLine* command_line,
                              gpointer self);
  static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session,
                                    gpointer self);
  static WebKitWebView* on_create_web_view(WebKitAutomationSession* session, gpointer self);
  Status build(const std::vector<std::string>& arguments);
  void start_tray();

  int argc_;
  char** argv_;
  bool automation_ = false;
  bool built_ = false;
  int exit_status_ = 0;
  ShellHooks hooks_;
  std::shared_ptr<GtkAppHandle> app_;
  GtkApplication* application_ = nullptr;
  std::unique_ptr<Tray> tray_;
};

}  // namespace quillfen::gtk
