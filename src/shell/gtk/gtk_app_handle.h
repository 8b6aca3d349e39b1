#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cassert>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/app_handle.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/web_view.h"

namespace quillfen::gtk {

// One shell window: a GtkWindow holding one web view. The GTK objects are touched only
// on the main thread; every operation is marshalled there and awaited.
class GtkShellWindow : public Window {
 public:
  GtkShellWindow(std::string label, GtkWindow* window, WebKitWebView* view);

  std::string label() const override { return label_; }
  Result<bool> is_visible() override;
  Status show() override;
  Status unminimize() override;
  Status set_focus() override;
  Result<std::optional<WorkArea>> current_monitor_work_area() override;
  Result<WindowSize> outer_size() override;
  Status set_position(int x, int y) override;
  Status set_always_on_top(bool on_top) override;

  // Null once the window is destroyed.
  GtkWindow* gtk_window() const {
    assert(on_main_thread());
    return window_;
  }
  WebKitWebView* web_view() const {
    assert(on_main_thread());
    return view_;
  }
  void forget() {
    window_ = nullptr;
    view_ = nullptr;
  }

 private:
  template <typename Fn>
  auto with_window(Fn&& fn);

  std::string label_;
  GtkWindow* window_;
  WebKitWebView* view_;
};

struct GtkAppOptions {
  bool automation = false;
  std::optional<std::string> web_base_url;
};

class GtkAppHandle : public AppHandle, public std::enable_shared_from_this<GtkAppHandle> {
 public:
  explicit GtkAppHandle(GtkAppOptions options) : options_(std::move(options)) {}

  // Before any window is created.
  void set_application(GtkApplication* application) {
    assert(on_main_thread());
    application_ = application;
  }
  void set_message_handler(PageMessageHandler handler) { on_message_ = std::move(handler); }

  // Thread-safe; posts the event to every page and returns at once.
  void emit(const std::string& event, const Json& payload) override;
  std::shared_ptr<Window> get_window(const std::string& label) override;
  Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) override;
  std::optional<std::filesystem::path> resource_dir() const override;
  Result<std::filesystem::path> app_data_dir() const override;
  Status open_url(const std::string& url, const std::optional<std::string>& with) override;

  // Calls the page's `emit` with `arguments` (a JSON array text) in every page.
  void emit_everywhere(const std::string& arguments);
  std::shared_ptr<GtkShellWindow> shell_window(const std::string& label);

 private:
  Result<std::shared_ptr<GtkShellWindow>> build_window(const WindowConfig& config);
  void window_destroyed(const std::string& label);
  static void on_destroy(GtkWidget* widget, gpointer data);

  GtkAppOptions options_;
  GtkApplication* application_ = nullptr;
  PageMessageHandler on_message_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<GtkShellWindow>> windows_;
};

}  // namespace quillfen::gtk
