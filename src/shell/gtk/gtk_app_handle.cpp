/*
 * Builds the application's windows, each a GTK toplevel holding one WebKit view, keeps track of
 * them, and drives them from any thread. GtkAppHandle keeps a mutex-guarded map from label to
 * GtkShellWindow. build_window fills that map on the main thread. The "destroy" signal goes
 * through on_destroy to window_destroyed, which removes the entry and nulls the window's pointers,
 * so later calls on that window fail. Each GtkShellWindow operation runs through with_window,
 * which hops to the main loop with run_on_main and waits for the answer. Events reach the pages
 * when emit dispatches emit_everywhere to the loop.
 */
#include "shell/gtk/gtk_app_handle.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/app_dirs.h"
#include "shell/gtk/asset_scheme.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/opener.h"

namespace quillfen::gtk {

namespace {

// Error text given once a window has been forgotten, or when it has no GDK surface.
constexpr const char* kWindowGone = "window not found";

// The application's icon on a white disc filling a `size` square.
void paint_round_icon(cairo_t* cr, int size) {
  // The disc is centred in the square: for size 64 the radius is 32 and the centre is (32, 32).
  double radius = size / 2.0;
  cairo_arc(cr, radius, radius, radius, 0, 2 * G_PI);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_fill(cr);
  // Only the first default icon is used. With no default icon set, only the white disc is drawn.
  GList* icons = gtk_window_get_default_icon_list();
  if (icons == nullptr) return;
  auto* icon = GDK_PIXBUF(icons->data);
  // The icon takes three quarters of the side and is centred: for size 64, inner is 48, and it is
  // drawn 8 pixels in on each axis.
  int inner = size * 3 / 4;
  if (GdkPixbuf* scaled = gdk_pixbuf_scale_simple(icon, inner, inner, GDK_INTERP_BILINEAR)) {
    gdk_cairo_set_source_pixbuf(cr, scaled, (size - inner) / 2.0, (size - inner) / 2.0);
    cairo_paint(cr);
    // The scaled pixbuf is a new object, so it is released once it has been painted.
    g_object_unref(scaled);
  }
  g_list_free(icons);
}

gboolean clear_background(GtkWidget*, cairo_t* cr, gpointer) {
  // Where the page paints nothing, the desktop shows through.
  cairo_save(cr);
  // The SOURCE operator with a fully transparent colour replaces every pixel, alpha included,
  // instead of blending over what was drawn before.
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_restore(cr);
  // Returning FALSE lets the remaining draw handlers, including the web view inside the window,
  // paint over the cleared surface.
  return FALSE;
}

// Runs after the page has drawn: a page painted without compositing replaces what lies
// below it, alpha included, so the icon goes on top (the page draws nothing there).
gboolean paint_icon_unless_composited(GtkWidget* widget, cairo_t* cr, gpointer) {
  // On a composited screen the transparent page shows as it is, so nothing is added.
  if (!gdk_screen_is_composited(gtk_widget_get_screen(widget))) {
    // The smaller side is used, the same rule fit_shape_to_compositing applies to the window
    // shape, so the icon fills the visible disc.
    int size = std::min(gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget));
    cairo_save(cr);
    paint_round_icon(cr, size);
    cairo_restore(cr);
  }
  return FALSE;
}

// A disc of the given diameter as a region: one rectangle per row.
cairo_region_t* disc_region(int size) {
  cairo_region_t* region = cairo_region_create();
  double radius = size / 2.0;
  for (int row = 0; row < size; ++row) {
    // dy is the distance from the middle of the row to the centre, and half is half the chord,
    // rounded. For size 10 at row 0, dy is -4.5, sqrt(25 - 20.25) is about 2.18, so half is 2 and
    // the row spans x 3 to 6.
    double dy = row + 0.5 - radius;
    int half = static_cast<int>(std::sqrt(std::max(0.0, radius * radius - dy * dy)) + 0.5);
    cairo_rectangle_int_t line{static_cast<int>(radius) - half, row, 2 * half, 1};
    // Rows whose chord rounds to zero add nothing. std::max keeps sqrt from getting a negative
    // value.
    if (line.width > 0) cairo_region_union_rectangle(region, &line);
  }
  return region;
}

// Without a compositor an alpha visual is shown opaque: the clear page would be a
// black square on the desktop. The only transparent window is the pet window, so it
// then shows the application's icon, cut to a disc, where a user can find it.
void fit_shape_to_compositing(GdkScreen* screen, GtkWidget* window) {
  if (gdk_screen_is_composited(screen)) {
    // A null region removes any disc shape set earlier, so the whole window shows again.
    gtk_widget_shape_combine_region(window, nullptr);
  } else {
    int width = 0, height = 0;
    // The shape follows the configured default size, not the current allocation.
    gtk_window_get_default_size(GTK_WINDOW(window), &width, &height);
    cairo_region_t* disc = disc_region(std::min(width, height));
    gtk_widget_shape_combine_region(window, disc);
    cairo_region_destroy(disc);
  }
  // Redrawing lets paint_icon_unless_composited follow the new compositing state.
  gtk_widget_queue_draw(window);
}

void make_transparent(GtkWidget* window) {
  GdkScreen* screen = gtk_widget_get_screen(window);
  // Without an RGBA visual the window keeps its default visual, but the draw handlers are still
  // connected.
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
    gtk_widget_set_visual(window, visual);
  }
  // With app_paintable set, GTK does not paint its theme background under the cleared one.
  gtk_widget_set_app_paintable(window, TRUE);
  // The order matters: the clear runs before the page draws, and the icon is painted after it.
  g_signal_connect(window, "draw", G_CALLBACK(clear_background), nullptr);
  g_signal_connect_after(window, "draw", G_CALLBACK(paint_icon_unless_composited), nullptr);
  fit_shape_to_compositing(screen, window);
  // g_signal_connect_object disconnects this handler when the window object goes away, so the
  // screen never calls it with a dead widget.
  g_signal_connect_object(screen, "composited-changed",
                          G_CALLBACK(+[](GdkScreen* changed, gpointer widget) {
                            fit_shape_to_compositing(changed, GTK_WIDGET(widget));
                          }),
                          window, GConnectFlags{});
}

int scale_of(GtkWindow* window) {
  // GTK positions and sizes are in logical units. Values this class exchanges are multiplied or
  // divided by this factor.
  return gtk_widget_get_scale_factor(GTK_WIDGET(window));
}

}  // namespace

GtkShellWindow::GtkShellWindow(std::string label, GtkWindow* window, WebKitWebView* view)
    : label_(std::move(label)), window_(window), view_(view) {}

template <typename Fn>
auto GtkShellWindow::with_window(Fn&& fn) {
  // run_on_main waits for the lambda to finish, so capturing fn by reference is sound. The return
  // type follows fn, so fail(...) converts to it.
  return run_on_main([&]() -> decltype(fn(window_)) {
    // window_ is read on the main thread, the same thread where forget runs from the destroy
    // signal.
    if (window_ == nullptr) return fail(kWindowGone);
    return fn(window_);
  });
}

Result<bool> GtkShellWindow::is_visible() {
  return with_window([](GtkWindow* window) -> Result<bool> {
    return gtk_widget_get_visible(GTK_WIDGET(window)) != FALSE;
  });
}

Status GtkShellWindow::show() {
  return with_window([](GtkWindow* window) -> Status {
    gtk_widget_show(GTK_WIDGET(window));
    return {};
  });
}

Status GtkShellWindow::unminimize() {
  return with_window([](GtkWindow* window) -> Status {
    gtk_window_deiconify(window);
    return {};
  });
}

Status GtkShellWindow::set_focus() {
  return with_window([](GtkWindow* window) -> Status {
    // gtk_window_present raises the window and gives it focus.
    gtk_window_present(window);
    return {};
  });
}

Result<std::optional<WorkArea>> GtkShellWindow::current_monitor_work_area() {
  return with_window([](GtkWindow* window) -> Result<std::optional<WorkArea>> {
    GtkWidget* widget = GTK_WIDGET(window);
    // Realizing creates the GDK surface, so a window that has never been shown can still be
    // located on a monitor.
    gtk_widget_realize(widget);
    GdkWindow* surface = gtk_widget_get_window(widget);
    // No surface or no monitor gives an empty result, not an error.
    if (surface == nullptr) return std::optional<WorkArea>{};
    GdkMonitor* monitor =
        gdk_display_get_monitor_at_window(gtk_widget_get_display(widget), surface);
    if (monitor == nullptr) return std::optional<WorkArea>{};
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    // The work area is in logical pixels: a width of 1920 at scale 2 is reported as 3840.
    int scale = gdk_monitor_get_scale_factor(monitor);
    return std::optional<WorkArea>(
        WorkArea{area.x * scale, area.y * scale, area.width * scale, area.height * scale});
  });
}

Result<WindowSize> GtkShellWindow::outer_size() {
  return with_window([](GtkWindow* window) -> Result<WindowSize> {
    GtkWidget* widget = GTK_WIDGET(window);
    gtk_widget_realize(widget);
    GdkWindow* surface = gtk_widget_get_window(widget);
    if (surface == nullptr) return fail(kWindowGone);
    GdkRectangle frame;
    // Frame extents include the decorations, so this is the outer size.
    gdk_window_get_frame_extents(surface, &frame);
    int scale = scale_of(window);
    return WindowSize{frame.width * scale, frame.height * scale};
  });
}

Status GtkShellWindow::set_position(int x, int y) {
  return with_window([x, y](GtkWindow* window) -> Status {
    int scale = scale_of(window);
    // Integer division truncates: x = 101 at scale 2 moves the window to logical 50.
    gtk_window_move(window, x / scale, y / scale);
    return {};
  });
}

Status GtkShellWindow::set_always_on_top(bool on_top) {
  return with_window([on_top](GtkWindow* window) -> Status {
    gtk_window_set_keep_above(window, on_top ? TRUE : FALSE);
    return {};
  });
}

void GtkAppHandle::emit(const std::string& event, const Json& payload) {
  // The text is serialised once, on the calling thread, as the array [event, payload]. Invalid
  // UTF-8 is replaced, not thrown.
  std::string arguments =
      Json::array({event, payload}).dump(-1, ' ', false, Json::error_handler_t::replace);
  // The weak pointer keeps a queued event from holding the handle alive. If the handle is gone,
  // the event is dropped.
  dispatch([self = weak_from_this(), arguments = std::move(arguments)] {
    if (auto app = self.lock()) app->emit_everywhere(arguments);
  });
}

void GtkAppHandle::emit_everywhere(const std::string& arguments) {
  assert(on_main_thread());
  // The pointers are copied under the lock and the pages are called without it, so the lock is
  // never held during a page call.
  std::vector<std::shared_ptr<GtkShellWindow>> windows;
  {
    std::lock_guard lock(mutex_);
    for (auto& [label, window] : windows_) windows.push_back(window);
  }
  for (auto& window : windows) {
    // Forgotten windows have no view and are skipped.
    if (WebKitWebView* view = window->web_view()) call_page(view, PageFunction::emit, arguments);
  }
}

std::shared_ptr<GtkShellWindow> GtkAppHandle::shell_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::shared_ptr<Window> GtkAppHandle::get_window(const std::string& label) {
  return shell_window(label);
}

Result<std::shared_ptr<Window>> GtkAppHandle::create_window(const WindowConfig& config) {
  return run_on_main([&]() -> Result<std::shared_ptr<Window>> {
    // build_window runs on the main thread, and its GtkShellWindow is returned as a Window.
    auto window = TRY(build_window(config));
    return std::shared_ptr<Window>(std::move(window));
  });
}

// Heap data handed to the destroy handler. The weak pointer makes a destroy after the handle is
// gone do nothing. The closure notifier frees the data.
struct DestroyRoute {
  std::weak_ptr<GtkAppHandle> app;
  std::string label;
};

void GtkAppHandle::on_destroy(GtkWidget*, gpointer data) {
  auto* route = static_cast<DestroyRoute*>(data);
  if (auto app = route->app.lock()) app->window_destroyed(route->label);
}

void GtkAppHandle::window_destroyed(const std::string& label) {
  std::shared_ptr<GtkShellWindow> window;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    // A label no longer in the map, such as one seen in a second destroy, is ignored.
    if (it == windows_.end()) return;
    window = it->second;
    windows_.erase(it);
  }
  // forget runs after the lock is released. Anyone still holding this window then gets "window not
  // found".
  window->forget();
}

Result<std::shared_ptr<GtkShellWindow>> GtkAppHandle::build_window(const WindowConfig& config) {
  // A label already in the map is refused before any GTK object is made.
  if (shell_window(config.label)) {
    return fail("a window with label `" + config.label + "` already exists");
  }
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(widget);
  if (application_ != nullptr) gtk_window_set_application(window, application_);
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_decorated(window, config.decorations ? TRUE : FALSE);
  gtk_window_set_default_size(window, config.width, config.height);
  // make_transparent reads the default size to shape the window, so it must come after
  // gtk_window_set_default_size.
  if (config.transparent) make_transparent(widget);
  gtk_window_set_resizable(window, config.resizable ? TRUE : FALSE);
  if (config.min_size) {
    GdkGeometry hints{};
    hints.min_width = config.min_size->width;
    hints.min_height = config.min_size->height;
    // Only the minimum size is hinted; the maximum is left free.
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (config.always_on_top) gtk_window_set_keep_above(window, TRUE);
  // gtk_true stops delete-event. When refuse_close is also set, it runs first and stops the
  // emission, so the hide handler never runs and the window stays open.
  if (config.refuse_close) g_signal_connect(widget, "delete-event", G_CALLBACK(gtk_true), nullptr);
  if (config.hide_on_close) {
    g_signal_connect(widget, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
  }

  WebViewOptions view_options;
  view_options.label = config.label;
  view_options.transparent = config.transparent;
  // Only the "main" window's view is marked for automation, the view that the shell hands to a
  // WebDriver session.
  view_options.controlled_by_automation = options_.automation && config.label == "main";
  view_options.web_base_url = options_.web_base_url;
  // Views keep a pointer to on_message_, so a handler set later with set_message_handler also
  // reaches windows already built.
  view_options.on_message = &on_message_;
  // Every later window shares the first window's web process.
  {
    std::lock_guard lock(mutex_);
    // The map iterates in label order, so the related view is the live view whose label sorts
    // first.
    for (auto& [label, existing] : windows_) {
      if (WebKitWebView* existing_view = existing->web_view()) {
        view_options.related_view = existing_view;
        break;
      }
    }
  }
  WebKitWebView* view = create_web_view(view_options);
  // A window that cannot be resized takes its content's size.
  if (!config.resizable) {
    // The size request fixes the view's size, and the window follows it.
    gtk_widget_set_size_request(GTK_WIDGET(view), config.width, config.height);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));

  auto shell_window = std::make_shared<GtkShellWindow>(config.label, window, view);
  {
    std::lock_guard lock(mutex_);
    // The window is registered before its page loads or is shown, so events and destroy routing
    // find it.
    windows_[config.label] = shell_window;
  }
  g_signal_connect_data(
      widget, "destroy", G_CALLBACK(on_destroy), new DestroyRoute{weak_from_this(), config.label},
      [](gpointer data, GClosure*) { delete static_cast<DestroyRoute*>(data); }, GConnectFlags(0));
  webkit_web_view_load_uri(view, app_url(config.url).c_str());
  // A window built with visible false still loads its page, and stays hidden until show().
  if (config.visible) gtk_widget_show(widget);
  return shell_window;
}

std::optional<std::filesystem::path> GtkAppHandle::resource_dir() const {
  return resolve_resource_dir(executable_dir());
}

Result<std::filesystem::path> GtkAppHandle::app_data_dir() const {
  return resolve_app_data_dir();
}

Status GtkAppHandle::open_url(const std::string& url, const std::optional<std::string>& with) {
  // open_uri asserts that it runs on the main thread, hence the hop.
  return run_on_main([&] { return open_uri(url, with); });
}

}  // namespace quillfen::gtk
