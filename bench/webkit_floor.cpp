// A plain WebKitGTK window showing the interface bundle from disk, without the
// application around it: the footprint bench measures it as the floor this stack
// allows. Prints "loaded <ms>" (from the process start) once the page has loaded, then
// runs until it is ended by a signal.
#include <gtk/gtk.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

namespace {

double since_process_start_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  // Field 22 of /proc/self/stat: the start time in clock ticks since boot.
  FILE* stat = std::fopen("/proc/self/stat", "r");
  if (stat == nullptr) return -1;
  char buffer[1024] = {};
  std::size_t read = std::fread(buffer, 1, sizeof buffer - 1, stat);
  std::fclose(stat);
  std::string text(buffer, read);
  std::size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::size_t at = close + 2;
  for (int field = 3; field < 22 && at != std::string::npos; ++field) at = text.find(' ', at) + 1;
  double start_s = std::stod(text.substr(at)) / static_cast<double>(sysconf(_SC_CLK_TCK));
  return (static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9 - start_s) * 1000.0;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::printf("loaded %.0f\n", since_process_start_ms());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: webkit_floor INDEX_HTML\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 720);
  GtkWidget* view = webkit_web_view_new();
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  // The bundle's module scripts load from file URLs.
  webkit_settings_set_allow_file_access_from_file_urls(settings, TRUE);
  // As the application's windows: painted without compositing, so the floor is what
  // the same stack allows and not a configuration the application does not run.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  gchar* uri = g_filename_to_uri(argv[1], nullptr, nullptr);
  if (uri == nullptr) return 1;
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  g_free(uri);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
