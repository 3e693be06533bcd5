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
// A line nested deeper than 64 levels is answered with an error and not run.
//   {"dialog": "/tmp/out.bin"}       queues the answer of the next dialog ("" cancels)
//   {"dialogError": "message"}       the next dialog fails with message
// Events are printed as their own lines: {"event": name, "data": [...]}.
// Calls run one after another, in input order.

#include <csignal>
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
#include "util/json_writer.h"

namespace {

using tarvolen::JsonText;
using tarvolen::JsonWriter;

std::mutex outMu;

// One output line: the object {key: value}, value already JSON text. The
// text goes out piece by piece, never joined into one copy.
void PrintLine(std::string_view key, const JsonText& value) {
  JsonWriter w;
  w.BeginObject();
  w.Key(key);
  JsonText head = std::move(w).Take();
  std::lock_guard lock(outMu);
  head.WriteTo(stdout);
  value.WriteTo(stdout);
  std::fputs("}\n", stdout);
  std::fflush(stdout);
}

void PrintError(const std::string& message) { PrintLine("error", tarvolen::ToJsonText(message)); }

void PrintEvent(const std::string& name, const nlohmann::ordered_json& data) {
  JsonWriter w;
  w.BeginObject();
  w.Key("event");
  w.String(name);
  w.Key("data");
  w.Tree(data);
  w.EndObject();
  JsonText line = std::move(w).Take();
  std::lock_guard lock(outMu);
  line.WriteTo(stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // A write past a file-size limit must fail with EFBIG ("File too large")
  // and be answered, not end the process with the unsaved edits.
  std::signal(SIGXFSZ, SIG_IGN);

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
  shell->SetEventSink(PrintEvent);
  auto app = tarvolen::NewApp();
  app->setStartupFilePath(startupFile);
  app->setContext(shell);
  if (startup) app->loadConfigOnStartup();

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    tarvolen::ParsedMessage message = tarvolen::ParseMessage(line);
    if (message.error) {
      PrintError(message.error.message());
      continue;
    }
    nlohmann::json& request = message.value;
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
    nlohmann::json args = nlohmann::json::array();
    if (auto a = request.find("args"); a != request.end()) args = std::move(*a);
    auto result = tarvolen::Dispatch(*app, method->get<std::string>(), std::move(args));
    if (!result.ok()) {
      PrintError(result.error().message());
    } else {
      PrintLine("result", result.value());
    }
  }
  // End every shell, then the process at once: the reader threads of closed
  // sessions are not joined and may still be sending their last events, which
  // must not meet a shell or an App already torn down.
  app->termManager().CloseAll();
  std::fflush(stdout);
  std::_Exit(0);
}
