#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "shell/headless/headless_runner.h"
#include "app/run.h"
#include "shell/gtk/gtk_shell.h"

int main(int argc, char** argv) {
  // The headless runner needs no display and runs beside a running application.
  if (argc > 1 && std::string_view(argv[1]) == "--invoke") {
    int status = quillfen::run_headless(std::vector<std::string>(argv + 1, argv + argc));
    std::fflush(nullptr);
    // Worker threads a command left behind end with the process.
    std::_Exit(status);
  }
  quillfen::gtk::GtkShell shell(argc, argv);
  return quillfen::run(shell);
}
