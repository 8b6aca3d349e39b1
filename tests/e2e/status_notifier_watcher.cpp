/*
 * Serves the StatusNotifierWatcher D-Bus interface on a given bus so tests can see which status
 * icon registers. start opens the connection on a dedicated thread with its own GLib main context,
 * exports the object, claims the well-known name, and only then returns. GIO dispatches method
 * calls and property reads on that thread through the two static callbacks. Test code reads the
 * result from other threads via registered(), and mutex_ guards item_ between the two. The
 * destructor quits the loop, joins the thread, then frees the connection, loop and context.
 */
#include "status_notifier_watcher.h"

#include <future>

namespace quillfen::e2e {

namespace {

// Parsed into interface info for object registration. Only the first interface, interfaces[0], is
// exported.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

}  // namespace

Result<std::unique_ptr<StatusNotifierWatcher>> StatusNotifierWatcher::start(
    const std::string& bus_address) {
  // Uses a raw new because the constructor is private, which make_unique cannot reach.
  std::unique_ptr<StatusNotifierWatcher> watcher(new StatusNotifierWatcher());
  watcher->context_ = g_main_context_new();
  watcher->loop_ = g_main_loop_new(watcher->context_, FALSE);
  // The promise carries either an empty string on success or the GLib error message, so start
  // blocks until the thread has failed or is about to run the loop.
  std::promise<std::string> ready;
  auto started = ready.get_future();
  StatusNotifierWatcher* self = watcher.get();
  // Capturing `ready` by reference holds only because start waits on the future before returning.
  watcher->thread_ = std::thread([self, bus_address, &ready] {
    // With this context as the thread default, the connection and the exported object dispatch
    // onto it, so the callbacks run inside g_main_loop_run on this thread.
    g_main_context_push_thread_default(self->context_);
    GError* error = nullptr;
    // Authenticating as a client on a message bus gives the connection a unique name, which
    // RequestName and signal emission need.
    self->connection_ = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    GDBusNodeInfo* node = self->connection_ ? g_dbus_node_info_new_for_xml(kIntrospection, &error)
                                            : nullptr;
    if (node != nullptr) {
      // The vtable is static because GIO keeps the pointer while the object stays registered.
      // There is no set-property handler because every property is read-only.
      static const GDBusInterfaceVTable vtable{&StatusNotifierWatcher::on_method_call,
                                               &StatusNotifierWatcher::on_get_property, nullptr,
                                               {}};
      g_dbus_connection_register_object(self->connection_, "/StatusNotifierWatcher",
                                        node->interfaces[0], &vtable, self, nullptr, &error);
      g_dbus_node_info_unref(node);
    }
    // Any earlier failure skips the name request and falls through to reporting the error.
    if (error == nullptr) {
      GVariant* reply = g_dbus_connection_call_sync(
          self->connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
          "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u /* DO_NOT_QUEUE */),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
      if (reply != nullptr) g_variant_unref(reply);
    }
    // The message is copied into the string before the error is freed below.
    ready.set_value(error ? error->message : "");
    if (error) {
      g_error_free(error);
      // On failure the loop never runs. start then returns the failure and the unique_ptr destroys
      // the watcher.
      return;
    }
    g_main_loop_run(self->loop_);
    g_main_context_pop_thread_default(self->context_);
  });
  std::string failure = started.get();
  if (!failure.empty()) return fail("fake tray host: " + failure);
  return watcher;
}

StatusNotifierWatcher::~StatusNotifierWatcher() {
  // The quit is queued on the loop's own context so it runs on the loop thread. The + turns the
  // captureless lambda into the plain function pointer GLib expects.
  g_main_context_invoke(context_, +[](gpointer loop) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }, loop_);
  // Joining before the unrefs ensures no callback is still using the connection or loop.
  if (thread_.joinable()) thread_.join();
  if (connection_) g_object_unref(connection_);
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

std::optional<StatusNotifierWatcher::Item> StatusNotifierWatcher::registered() const {
  std::lock_guard lock(mutex_);
  return item_;
}

void StatusNotifierWatcher::on_method_call(GDBusConnection* connection, const char* sender,
                                           const char*, const char*, const char* method,
                                           GVariant* parameters,
                                           GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<StatusNotifierWatcher*>(data);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const char* service = nullptr;
    // "&s" borrows the string from parameters without copying. It is valid only while parameters
    // lives.
    g_variant_get(parameters, "(&s)", &service);
    // The defaults are the sender's unique name and /StatusNotifierItem. A path argument replaces
    // the path, and a non-empty name replaces the bus name. For example, "org.example.App" gives
    // bus_name "org.example.App" with the default path, while an empty argument keeps both
    // defaults.
    Item item{sender, "/StatusNotifierItem"};
    if (service != nullptr && service[0] == '/') item.object_path = service;
    else if (service != nullptr && service[0] != '\0') item.bus_name = service;
    {
      std::lock_guard lock(self->mutex_);
      self->item_ = item;
    }
    // Bus name and path are simply concatenated, e.g. ":1.42" and "/StatusNotifierItem" give
    // ":1.42/StatusNotifierItem".
    std::string announced = item.bus_name + item.object_path;
    g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher",
                                  "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", announced.c_str()), nullptr);
  }
  // Every method, including RegisterStatusNotifierHost, gets an empty success reply.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* StatusNotifierWatcher::on_get_property(GDBusConnection*, const char*, const char*,
                                                 const char*, const char* property, GError**,
                                                 gpointer data) {
  auto* self = static_cast<StatusNotifierWatcher*>(data);
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  // Any other property, meaning RegisteredStatusNotifierItems, yields an array of zero or one
  // entries. It is built from the last registration in the same concatenated form.
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  if (auto item = self->registered()) {
    g_variant_builder_add(&items, "s", (item->bus_name + item->object_path).c_str());
  }
  return g_variant_builder_end(&items);
}

}  // namespace quillfen::e2e
