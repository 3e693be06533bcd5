// tarvolen-bridge: the backend without a window, for tests and scripting.
//
//   tarvolen-bridge [--startup] [FILE]
//
// Creates one App with a scripted shell as its context. FILE becomes the
// start-up file; --startup runs the start-up loading (settings, start-up or
// most recent file) before the first request.
//
// Standard input, one JSON object a line:
//   {"method": "OpenFileAtPath", "args": ["f.bin"]}   a call; answered by one
//                                                      line {"result": ...} or
//                                                      {"error": "..."}
//   {"dialog": "/tmp/out.bin"}       queues the answer of the next dialog ("" cancels)
//   {"dialogError": "message"}       the next dialog fails with message
// Events are printed as their own lines: {"event": name, "data": [...]}.
// Calls run one after another, in input order.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/bridge.h"
#include "app/scripted_shell.h"

namespace {

std::mutex outMu;

void PrintLine(const nlohmann::json& value) {
  std::string line = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::lock_guard lock(outMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void PrintError(const std::string& message) { PrintLine(nlohmann::json{{"error", message}}); }

}  // namespace

int main(int argc, char** argv) {
  bool startup = false;
  std::string startupFile;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--startup") {
      startup = true;
    } else {
      startupFile = arg;
    }
  }

  auto shell = std::make_shared<tarvolen::ScriptedShell>();
  shell->SetEventSink([](const std::string& name, const nlohmann::json& data) {
    PrintLine(nlohmann::json{{"event", name}, {"data", data}});
  });
  auto app = tarvolen::NewApp();
  app->setStartupFilePath(startupFile);
  app->setContext(shell);
  if (startup) app->loadConfigOnStartup();

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
    if (request.is_discarded() || !request.is_object()) {
      PrintError("invalid request: not a JSON object");
      continue;
    }
    if (auto it = request.find("dialog"); it != request.end()) {
      if (!it->is_string()) {
        PrintError("invalid request: dialog answer must be a text");
      } else {
        shell->QueueAnswer(it->get<std::string>());
      }
      continue;
    }
    if (auto it = request.find("dialogError"); it != request.end()) {
      if (!it->is_string()) {
        PrintError("invalid request: dialog error must be a text");
      } else {
        shell->QueueFailure(it->get<std::string>());
      }
      continue;
    }
    auto method = request.find("method");
    if (method == request.end() || !method->is_string()) {
      PrintError("invalid request: no method");
      continue;
    }
    nlohmann::json args = request.contains("args") ? request["args"] : nlohmann::json::array();
    auto result = tarvolen::Dispatch(*app, method->get<std::string>(), args);
    if (!result.ok()) {
      PrintError(result.error().message());
    } else {
      PrintLine(nlohmann::json{{"result", result.value()}});
    }
  }
  // End every shell, then the process at once: the reader threads of closed
  // sessions are not joined and may still be sending their last events, which
  // must not meet a shell or an App already torn down.
  app->termManager().CloseAll();
  std::fflush(stdout);
  std::_Exit(0);
}
