// What the web process keeps per message the shell sends to a page, for the two ways
// of sending one: a script spelling out the message (each source distinct) and the
// shell's way, one constant function with the message as a JSON text argument
// (shell/gtk/web_view.cpp, call_page). Prints the web process's RSS growth for each.
// Needs a display: `xvfb-run -a build/bridge_memory [calls] [payload KiB]`.
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

enum class Form { script, function };

struct Run {
  Form form;
  int calls;
  std::string filler;
  WebKitWebView* view = nullptr;
  int sent = 0;
  long base_kib = 0;
  long after_kib = 0;
};

// Resident memory of this process's web processes.
long web_process_rss_kib() {
  long sum = 0;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    auto close = text.rfind(')');
    if (close == std::string::npos || text.find("(WebKitWebProces") == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string state, parent;
    fields >> state >> parent;
    if (parent != self) continue;
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0) sum += std::atol(line.c_str() + 6);
    }
  }
  return sum;
}

// A chat chunk's payload, distinct per call, with `filler` standing for a larger answer.
std::string payload(const Run& run) {
  return R"({"session_id":"stream-)" + std::to_string(run.sent / 20) +
         R"(","chunk":"word )" + std::to_string(run.sent) + R"(","items":[)" + run.filler + "0]}";
}

void send(Run& run) {
  if (run.form == Form::script) {
    std::string script =
        "window.__QUILLFEN__ && window.__QUILLFEN__.emit(\"chat_chunk\", " + payload(run) + ")";
    webkit_web_view_evaluate_javascript(run.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
    return;
  }
  std::string arguments = "[\"chat_chunk\"," + payload(run) + "]";
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert_value(&dict, "args", g_variant_new_string(arguments.c_str()));
  webkit_web_view_call_async_javascript_function(
      run.view, "window.__QUILLFEN__ && window.__QUILLFEN__.emit(...JSON.parse(args));", -1,
      g_variant_dict_end(&dict), nullptr, nullptr, nullptr, nullptr, nullptr);
}

gboolean send_some(gpointer data) {
  auto* run = static_cast<Run*>(data);
  for (int i = 0; i < 10 && run->sent < run->calls; ++i, ++run->sent) send(*run);
  if (run->sent < run->calls) return G_SOURCE_CONTINUE;
  // Settled: the page has run every call and collected what it could.
  g_timeout_add(5000, [](gpointer data) -> gboolean {
    auto* run = static_cast<Run*>(data);
    run->after_kib = web_process_rss_kib();
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, run);
  return G_SOURCE_REMOVE;
}

Run measure(Form form, int calls, const std::string& filler) {
  Run run{form, calls, filler};
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  run.view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(run.view));
  gtk_widget_show_all(window);
  webkit_web_view_load_html(
      run.view,
      "<script>window.chunks = 0; window.__QUILLFEN__ = { emit(name, payload) {"
      " if (payload.chunk) window.chunks++; } };</script>",
      "https://page.invalid/");
  g_timeout_add(3000, [](gpointer data) -> gboolean {
    auto* run = static_cast<Run*>(data);
    run->base_kib = web_process_rss_kib();
    g_timeout_add(20, send_some, run);
    return G_SOURCE_REMOVE;
  }, &run);
  gtk_main();
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int payload_kib = argc > 2 ? std::atoi(argv[2]) : 24;
  std::string filler;
  while (static_cast<int>(filler.size()) < payload_kib * 1024) {
    filler += R"({"name":"item )" + std::to_string(filler.size()) + R"(","enabled":true},)";
  }
  std::printf("%d calls, payload %d KiB each\n", calls, payload_kib);
  std::fflush(stdout);
  // Each form in a process of its own, with a web process of its own.
  for (Form form : {Form::script, Form::function}) {
    pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
      gtk_init(&argc, &argv);
      Run run = measure(form, calls, filler);
      std::printf("%-36s web process RSS %+8.1f MiB (%+.1f KiB per call)\n",
                  form == Form::script ? "a script per message:" : "one function, message as argument:",
                  (run.after_kib - run.base_kib) / 1024.0,
                  static_cast<double>(run.after_kib - run.base_kib) / calls);
      std::fflush(stdout);
      std::_Exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  }
  return 0;
}
