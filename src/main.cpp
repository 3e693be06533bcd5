// The program's entry: the command-line strings mode, or the window.

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/bridge.h"
#include "shell/window.h"

namespace {

bool IsStringsWord(std::string_view arg) {
  return arg == "--strings" || arg == "-strings" || arg == "strings";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarvolen;

  if (argc > 1 && IsStringsWord(argv[1])) {
    if (argc < 3) {
      std::fprintf(stderr, "Usage: %s %s <file_path>\n", argv[0], argv[1]);
      return 1;
    }
    std::fprintf(stderr, "Error: the strings mode is not available in this build\n");
    return 1;
  }

  // Shared with every worker thread the window starts, so that none of them
  // outlives it.
  std::shared_ptr<App> app = NewApp();
  if (argc > 1 && !std::string_view(argv[1]).starts_with("-psn")) {
    app->setStartupFilePath(argv[1]);
  }
  app->setMenuBuilder([](App& a) { return a.BuildMenu(); });

  WindowOptions options;
  options.menu = app->BuildMenu();
  options.boundObject = "App";
  options.boundOperations = BoundMethodNames();
  options.dispatch = [app](const std::string& operation, const nlohmann::json& args) {
    return Dispatch(*app, operation, args);
  };
  options.onStartup = [app](std::shared_ptr<Shell> shell) { app->startup(std::move(shell)); };
  options.onShutdown = [app] { app->shutdown(); };

  Error err = RunWindow(std::move(options));
  if (err) std::fprintf(stderr, "Error: %s\n", err.message().c_str());
  return 0;
}
