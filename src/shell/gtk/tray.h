#pragma once

#include <filesystem>
#include <functional>
#include <memory>

namespace quillfen::gtk {

struct TrayActions {
  std::function<void()> open;
  std::function<void()> new_chat;
  std::function<void()> quit;
};

// The status icon (StatusNotifierItem) with "Open Quillfen", "New Chat" and "Quit".
// Panels without a tray host show nothing; the application works the same.
class Tray {
 public:
  // `icon_dir` receives the icon file the panel reads. Main thread only.
  static std::unique_ptr<Tray> create(TrayActions actions, const std::filesystem::path& icon_dir);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

 private:
  explicit Tray(TrayActions actions) : actions_(std::move(actions)) {}
  TrayActions actions_;
  void* indicator_ = nullptr;  // AppIndicator*
};

}  // namespace quillfen::gtk
