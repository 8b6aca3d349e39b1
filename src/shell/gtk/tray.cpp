/*
 * Builds the status-area indicator and its menu of three items. create writes the embedded icon as
 * a PNG into icon_dir and points the indicator's icon theme path there, so kIconName resolves to
 * that file. Each menu item holds a pointer to one std::function inside the Tray's actions_. The
 * Tray is heap-allocated before the items are wired, so those pointers keep their address when the
 * unique_ptr is returned. The destructor releases the indicator.
 */
#include "shell/gtk/tray.h"

// The deprecation of GtkAction/GtkStatusIcon inside the library's header is not ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <libayatana-appindicator/app-indicator.h>
#pragma GCC diagnostic pop

#include <cassert>
#include <cstdio>

#include "platform/atomic_file.h"
#include "platform/private_dirs.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/window_icon.h"

namespace quillfen::gtk {

namespace {

constexpr const char* kIconName = "quillfen-tray";

// The action is passed as raw handler data: the item calls whatever function the Tray holds at
// that address.
void add_item(GtkWidget* menu, const char* label, std::function<void()>* action) {
  GtkWidget* item = gtk_menu_item_new_with_label(label);
  g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                     auto* run = static_cast<std::function<void()>*>(data);
                     // An empty action makes the item do nothing.
                     if (*run) (*run)();
                   }),
                   action);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  gtk_widget_show(item);
}

}  // namespace

std::unique_ptr<Tray> Tray::create(TrayActions actions, const std::filesystem::path& icon_dir) {
  assert(on_main_thread());
  // The constructor is private, hence new rather than make_unique.
  std::unique_ptr<Tray> tray(new Tray(std::move(actions)));
  // The panel reads the icon by name from a directory; a missing file only costs the picture.
  (void)platform::create_private_directories(icon_dir);
  // Mode 0644 lets the panel's process read the file. A failed write is only logged.
  if (auto written = platform::write_file_atomic(icon_dir / (std::string(kIconName) + ".png"),
                                       embedded_window_icon(), 0644);
      !written) {
    std::fprintf(stderr, "tray icon not written: %s\n", written.error().c_str());
  }
  // The icon name matches the file name written above, without its extension.
  AppIndicator* indicator = app_indicator_new("quillfen", kIconName,
                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_icon_theme_path(indicator, icon_dir.c_str());
  app_indicator_set_title(indicator, "Quillfen");

  GtkWidget* menu = gtk_menu_new();
  add_item(menu, "Open Quillfen", &tray->actions_.open);
  add_item(menu, "New Chat", &tray->actions_.new_chat);
  GtkWidget* separator = gtk_separator_menu_item_new();
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), separator);
  gtk_widget_show(separator);
  add_item(menu, "Quit", &tray->actions_.quit);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  // The indicator is stored only once fully set up. The destructor checks for null.
  tray->indicator_ = indicator;
  return tray;
}

Tray::~Tray() {
  if (indicator_ != nullptr) g_object_unref(indicator_);
}

}  // namespace quillfen::gtk
