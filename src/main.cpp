// The program's entry: the command-line strings mode, or the window.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/bridge.h"
#include "app/cli_strings.h"
#include "shell/window.h"

int main(int argc, char** argv) {
  using namespace tarvolen;

  // Under a file-size limit a write past it would end the process, and with
  // it the unsaved edits; with the signal ignored the write fails with EFBIG
  // ("File too large"), which a save or export reports like a full disk and
  // the strings mode passes over like any failed write. New windows and
  // terminal shells get the default back.
  std::signal(SIGXFSZ, SIG_IGN);

  if (auto status = MaybeRunStringsMode(argc, argv)) return *status;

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
  options.dispatch = [app](const std::string& operation, nlohmann::json args) {
    return Dispatch(*app, operation, std::move(args));
  };
  options.onStartup = [app](std::shared_ptr<Shell> shell) { app->startup(std::move(shell)); };
  options.onShutdown = [app] { app->shutdown(); };

  Error err = RunWindow(std::move(options));
  if (err) std::fprintf(stderr, "Error: %s\n", err.message().c_str());
  // Page calls run on detached threads and one may still be working (a long
  // scan, say). Running the static destructors under it could crash the
  // process at exit, so end without them once the output is flushed.
  std::fflush(nullptr);
  std::_Exit(0);
}
