// Our desktop web-view shell: one GTK window with a native menu bar and a
// WebKitGTK view that shows the built-in page.
//
// RunWindow owns the calling (main) thread until the window closes or Quit is
// asked for. Meanwhile:
//  - the start hook runs once on a worker thread of its own while the window
//    is built and the page loads; page calls are held until it has returned,
//    so the page never sees a half-started backend;
//  - every page call runs on a detached thread of its own and settles the
//    page's promise with the JSON result or an Error carrying the message;
//  - menu clicks and file drops run their callbacks on threads of their own;
//  - events, dialogs and menu changes asked for from any thread are carried
//    out on the main thread, events in the order they were emitted;
//  - nothing but the embedded page is ever loaded in the view;
//  - the window's title is options.title until the page sets another with
//    window.tarvolen.WindowSetTitle(text), which takes the text exactly, white
//    space included; the page's document title is not used.
// The end hook runs on the main thread after the loop has ended.

#ifndef TARVOLEN_SHELL_WINDOW_H_
#define TARVOLEN_SHELL_WINDOW_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell.h"
#include "util/error.h"
#include "util/json_writer.h"
#include "shell/assets.h"

namespace tarvolen {

struct WindowOptions {
  std::string title = "Tarvolen";
  int width = 1024;
  int height = 768;
  // Background colour, 0-255 per channel; alpha 1 is opaque.
  uint8_t red = 27, green = 38, blue = 54, alpha = 1;
  Menu menu;
  // The page's files; index.html is the page.
  std::span<const EmbeddedFile> pageFiles = EmbeddedFiles();
  // The name of the bound object ("App") and its operations, each of which
  // the page may call as window.tarvolen.<object>.<operation>(...args).
  std::string boundObject = "App";
  std::vector<std::string> boundOperations;
  // Answers one page call: the operation's name and its arguments (a JSON
  // array, handed over) with the result's JSON text. An error rejects the
  // page's promise with the error's message.
  std::function<Result<JsonText>(const std::string& operation, nlohmann::json args)> dispatch;
  std::function<void(std::shared_ptr<Shell>)> onStartup;
  std::function<void()> onShutdown;
};

// Runs the window until it closes. Answers an error, without running any
// hook, when the window cannot be started (no display, say).
Error RunWindow(WindowOptions options);

}  // namespace tarvolen

#endif  // TARVOLEN_SHELL_WINDOW_H_
