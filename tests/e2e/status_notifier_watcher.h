#pragma once

#include <gio/gio.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/result.h"

namespace quillfen::e2e {

// A stand-in for a desktop panel's tray host: owns org.kde.StatusNotifierWatcher on the
// given bus and records the status icons that register with it.
class StatusNotifierWatcher {
 public:
  struct Item {
    std::string bus_name;     // the sender of the registration
    std::string object_path;  // the path it gave (a bus name alone means the default path)
  };

  static Result<std::unique_ptr<StatusNotifierWatcher>> start(const std::string& bus_address);
  ~StatusNotifierWatcher();

  std::optional<Item> registered() const;

 private:
  StatusNotifierWatcher() = default;
  static void on_method_call(GDBusConnection*, const char* sender, const char*, const char*,
                             const char* method, GVariant* parameters,
                             GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get_property(GDBusConnection*, const char*, const char*, const char*,
                                   const char* property, GError**, gpointer self);

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::optional<Item> item_;
};

}  // namespace quillfen::e2e
