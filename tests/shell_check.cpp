// The window shell's bridge, checked from inside a real web view on a virtual
// display: the page of tests/shell_page calls the operations below, listens
// to their events, tries to leave, and reports what it saw through Report.
// This program checks the report and the shell's hooks, and exits 0 when all
// is well.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "shell/window.h"

namespace tarvolen {
std::span<const EmbeddedFile> CheckPageFiles();
}  // namespace tarvolen

int main() {
  using namespace tarvolen;
  using nlohmann::json;
  using namespace std::chrono_literals;

  const std::thread::id mainThread = std::this_thread::get_id();
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<Shell> shell;
  json report;
  bool reported = false;
  int blocked = 0;
  std::atomic<bool> started{false};
  std::atomic<bool> callBeforeStart{false};
  std::atomic<bool> startOnMainThread{false};
  std::atomic<bool> endRan{false};
  std::atomic<bool> endOnMainThread{false};
  std::atomic<int> menuClicks{0};
  std::atomic<bool> clickOnMainThread{false};
  constexpr int kThreads = 4;
  constexpr int kEventsPerThread = 250;

  auto currentShell = [&] {
    std::lock_guard lock(mu);
    return shell;
  };

  WindowOptions options;
  options.title = "shell check";
  options.pageFiles = CheckPageFiles();
  options.boundObject = "Check";
  options.boundOperations = {"AppMenu", "Block",      "Echo",  "Emit",
                             "Fail",    "Key",        "MenuClicks", "Report"};
  // The application's own menu, installed on the page's request, so that its
  // accelerators can be pressed for real.
  std::unique_ptr<App> app = NewApp();
  auto answer = [&](const std::string& op, const json& args) -> Result<json> {
    if (!started) callBeforeStart = true;
    if (op == "Echo") return args;
    if (op == "Fail") return Error::New("backend says no: " + args.at(0).get<std::string>());
    if (op == "Block") {
      std::unique_lock lock(mu);
      ++blocked;
      cv.notify_all();
      if (!cv.wait_for(lock, 10s, [&] { return blocked >= 2; })) return Error::New("alone");
      return json(blocked);
    }
    if (op == "Emit") {
      auto s = currentShell();
      if (args.size() == 1 && args[0] == "data") {
        s->EmitEvent("data", json::array({json{{"k", "v"}}, "text"}));
        return json(1);
      }
      s->EmitEvent("gone", json::array());
      std::vector<std::thread> emitters;
      for (int t = 0; t < kThreads; ++t) {
        emitters.emplace_back([s, t] {
          for (int i = 0; i < kEventsPerThread; ++i) s->EmitEvent("seq", json::array({t, i}));
        });
      }
      for (auto& e : emitters) e.join();
      return json(kThreads * kEventsPerThread);
    }
    if (op == "AppMenu") {
      auto s = currentShell();
      app->setContext(s);
      s->SetMenu(app->BuildMenu());
      return json(nullptr);
    }
    if (op == "Key") {
      // A real key press on the focused window; the key name is one of ours.
      std::string key = args.at(0).get<std::string>();
      if (key.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ+") !=
          std::string::npos) {
        return Error::New("unexpected key");
      }
      std::string command =
          "xdotool search --sync --name '^shell check$' windowfocus --sync key --clearmodifiers " +
          key;
      return json(std::system(command.c_str()));
    }
    if (op == "MenuClicks") return json(menuClicks.load());
    if (op == "Report") {
      {
        std::lock_guard lock(mu);
        report = args.at(0);
        reported = true;
      }
      cv.notify_all();
      currentShell()->Quit();
      return json(nullptr);
    }
    return Error::New("unexpected operation " + op);
  };
  options.dispatch = [&](const std::string& op, json args) -> Result<JsonText> {
    Result<json> got = answer(op, args);
    if (!got.ok()) return got.error();
    JsonWriter w;
    w.Tree(got.value());
    return std::move(w).Take();
  };
  options.onStartup = [&](std::shared_ptr<Shell> s) {
    startOnMainThread = std::this_thread::get_id() == mainThread;
    // A menu replaced from this worker thread, with a bare-key accelerator.
    MenuItem item;
    item.label = "Delete";
    item.accelerator = Accelerator{"Backspace", false};
    item.onClick = [&] {
      if (std::this_thread::get_id() == mainThread) clickOnMainThread = true;
      ++menuClicks;
    };
    MenuItem top;
    top.kind = MenuItem::Kind::kSubmenu;
    top.label = "Edit";
    top.children.push_back(std::move(item));
    Menu menu;
    menu.submenus.push_back(std::move(top));
    s->SetMenu(std::move(menu));
    {
      std::lock_guard lock(mu);
      shell = std::move(s);
    }
    // Long enough for the page to load and call in meanwhile: its calls must
    // wait for the start to end.
    std::this_thread::sleep_for(1500ms);
    started = true;
  };
  options.onShutdown = [&] {
    endRan = true;
    endOnMainThread = std::this_thread::get_id() == mainThread;
  };

  // Ends the window if the page never reports.
  std::thread([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 90s, [&] { return reported; })) {
      auto s = shell;
      lock.unlock();
      if (s) s->Quit();
    }
  }).detach();

  Error err = RunWindow(std::move(options));

  int failures = 0;
  auto expect = [&](bool ok, const std::string& what) {
    if (!ok) {
      std::fprintf(stderr, "FAIL: %s\n", what.c_str());
      ++failures;
    }
  };
  expect(!err, "the window runs: " + err.message());
  std::lock_guard lock(mu);
  expect(reported, "the page reports");
  expect(report.is_object() && report.size() >= 6, "the report holds every check: " + report.dump());
  if (report.is_object()) {
    for (const auto& [name, result] : report.items()) {
      expect(result == true, name + ": " + result.dump());
    }
  }
  expect(!callBeforeStart, "page calls wait for the start hook");
  expect(!startOnMainThread, "the start hook runs on a worker thread");
  expect(!clickOnMainThread, "menu clicks run on worker threads");
  expect(endRan, "the end hook runs");
  expect(endOnMainThread, "the end hook runs after the loop, on the main thread");
  if (failures == 0) std::printf("all shell checks passed\n");
  return failures == 0 ? 0 : 1;
}
