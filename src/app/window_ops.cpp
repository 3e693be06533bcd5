// App's window side: the application menu, the start and end hooks, files
// dropped on the window, open requests and new windows.

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "app/app.h"
#include "util/json_parse.h"
#include "util/paths.h"

namespace tarvolen {

namespace {

using nlohmann::json;

// Two paths name the same file when they are equal made absolute (and so
// free of "." and ".." elements), or equal as given when either cannot be
// made absolute.
bool SamePath(const std::string& a, const std::string& b) {
  if (a == b) return true;
  std::error_code ea;
  std::error_code eb;
  auto absA = std::filesystem::absolute(a, ea).lexically_normal();
  auto absB = std::filesystem::absolute(b, eb).lexically_normal();
  return !ea && !eb && absA == absB;
}

const QuestionDialogOptions& NewWindowQuestion() {
  static const QuestionDialogOptions q{
      "Open File", "Do you want to open this file in a new window?", {"Yes", "No"}, "Yes", "No"};
  return q;
}

const QuestionDialogOptions& UnsavedChangesQuestion() {
  static const QuestionDialogOptions q{
      "Unsaved Changes",
      "The current file has unsaved changes. Do you want to save them before opening the new "
      "file?",
      {"Save", "Don't Save", "Cancel"},
      "Save",
      "Cancel"};
  return q;
}

}  // namespace

// ---- Menu ----

Menu App::BuildMenu() {
  auto event = [this](std::string name) {
    return [this, name = std::move(name)] {
      if (auto ctx = context()) ctx->EmitEvent(name, json::array());
    };
  };
  auto item = [](std::string label, std::string key, std::function<void()> onClick) {
    MenuItem m;
    m.label = std::move(label);
    if (!key.empty()) {
      // Only Backspace and Insert go without Ctrl/Cmd.
      bool bare = key == "Backspace" || key == "Insert";
      m.accelerator = Accelerator{std::move(key), !bare};
    }
    m.onClick = std::move(onClick);
    return m;
  };
  auto separator = [] {
    MenuItem m;
    m.kind = MenuItem::Kind::kSeparator;
    return m;
  };
  auto submenu = [](std::string label, std::vector<MenuItem> children) {
    MenuItem m;
    m.kind = MenuItem::Kind::kSubmenu;
    m.label = std::move(label);
    m.children = std::move(children);
    return m;
  };

  std::vector<MenuItem> recent;
  AppConfig config = GetConfig();
  if (config.RecentFiles) {
    for (const std::string& path : *config.RecentFiles) {
      recent.push_back(item(BaseName(path), "", [this, path] {
        if (auto ctx = context()) ctx->EmitEvent("menu-open-path", json::array({path}));
      }));
    }
  }
  if (recent.empty()) {
    MenuItem none = item("No Recent Files", "", nullptr);
    none.disabled = true;
    recent.push_back(std::move(none));
  }

  Menu menu;
  menu.submenus.push_back(submenu(
      "Tarvolen", {item("About...", "", event("menu-about")), separator(),
                   item("Exit", "q", [this] {
                     if (auto ctx = context()) ctx->Quit();
                   })}));
  menu.submenus.push_back(submenu(
      "File", {item("New File", "n", event("menu-new")),
               item("Open File...", "o", event("menu-open")),
               submenu("Open Recent", std::move(recent)),
               item("Close File", "w", event("menu-close")),
               item("New Window", "shift+n", [this] { OpenNewWindow(); }), separator(),
               item("Save", "s", event("menu-save")),
               item("Save As...", "", event("menu-saveas"))}));
  menu.submenus.push_back(submenu(
      "Edit", {item("Undo", "z", event("menu-undo")), item("Redo", "y", event("menu-redo")),
               separator(), item("Cut", "x", event("menu-cut")),
               item("Copy", "c", event("menu-copy")), item("Paste", "v", event("menu-paste")),
               item("Delete", "Backspace", event("menu-delete")), separator(),
               item("Select All", "a", event("menu-select-all")),
               item("Select Bytes...", "l", event("menu-select-bytes")), separator(),
               item("Find...", "f", event("menu-find")),
               item("Find Next", "g", event("menu-find-next")),
               item("Find Previous", "shift+g", event("menu-find-prev")), separator(),
               item("Toggle Edit Mode", "Insert", event("menu-toggle-mode"))}));
  menu.submenus.push_back(
      submenu("Labels", {item("Add Label...", "", event("menu-add-label")),
                         item("Toggle Labels Pane", "", event("menu-toggle-labels"))}));
  menu.submenus.push_back(
      submenu("Terminal", {item("New Terminal", "shift+`", event("menu-new-terminal")),
                           item("Toggle Terminal", "`", event("menu-toggle-terminal"))}));
  return menu;
}

// ---- Start and end hooks ----

void App::startup(std::shared_ptr<Shell> ctx) {
  setContext(ctx);
  loadConfigOnStartup();
  if (ctx) {
    ctx->OnFileDrop([this](int64_t x, int64_t y, std::vector<std::string> paths) {
      fileDropCallback(*this, x, y, paths);
    });
  }
}

void App::shutdown() {
  termManager_.CloseAll();
  // Nothing else: the document is neither saved, nor asked about, nor closed.
}

// ---- Drops and open requests ----

void fileDropCallback(App& app, int64_t, int64_t, const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  app.HandleFileDrop(paths.front());
}

void osFileOpenCallback(App& app, const std::string& path) { app.OnFileOpen(path); }

void App::emit(const std::string& name, const nlohmann::ordered_json& item) {
  if (auto ctx = context()) ctx->EmitEvent(name, nlohmann::ordered_json::array({item}));
}

void App::openAndReport(const std::string& path) {
  auto status = OpenFileAtPath(path);
  if (status.ok()) {
    // The status's own JSON text read back as an ordered tree, so that its
    // keys keep their order inside the event.
    emit("file-dropped", ParseJson<nlohmann::ordered_json>(ToJsonText(status.value()).Join()).value);
  } else {
    emit("file-drop-error", status.error().message());
  }
}

void App::HandleFileDrop(const std::string& path) {
  // A path that cannot be opened anyway asks no question and closes nothing.
  if (!activeDocument() || CheckPath(path)) {
    openAndReport(path);
    return;
  }
  auto ctx = context();
  if (!ctx) return;  // no way to ask: as a failed dialog

  auto where = ctx->QuestionDialog(NewWindowQuestion());
  if (!where.ok()) return;
  if (where.value() == "Yes") {
    OpenNewWindowWithPath(path);
    return;
  }

  auto doc = activeDocument();
  if (doc && doc->IsModified()) {
    auto answer = ctx->QuestionDialog(UnsavedChangesQuestion());
    if (!answer.ok() || answer.value() == "Cancel") return;
    if (answer.value() == "Save") {
      auto saved = Save();
      if (!saved.ok()) {
        emit("file-drop-error", "Failed to save file: " + saved.error().message());
        return;
      }
      // The save dialog of an untitled document was cancelled.
      if (saved.value().Modified) return;
    }
  }

  (void)CloseActiveFile();
  openAndReport(path);
}

void App::OnFileOpen(const std::string& path) {
  if (CheckPath(path)) {
    openAndReport(path);  // answers the refusal, when there is a window to tell
    return;
  }
  if (!context()) {
    // Start-up has not run yet; it opens this file.
    setStartupFilePath(path);
    return;
  }
  const std::string startup = startupFilePath();
  if (!startup.empty() && SamePath(startup, path)) {
    if (!activeDocument()) openAndReport(path);
    return;
  }
  if (activeDocument()) {
    OpenNewWindowWithPath(path);
  } else {
    openAndReport(path);
  }
}

// ---- New windows ----

void App::setLauncher(Launcher launcher) {
  std::lock_guard lock(slotMu_);
  launcher_ = std::move(launcher);
}

Launcher App::launcher() const {
  std::lock_guard lock(slotMu_);
  return launcher_;
}

void App::OpenNewWindow() { OpenNewWindowWithPath(""); }

void App::OpenNewWindowWithPath(const std::string& path) {
  if (CheckPath(path)) return;
  Launcher l = launcher();
  auto exe = l.executablePath();
  if (!exe.ok()) return;
  std::vector<std::string> args{exe.value()};
  if (!path.empty()) args.push_back(path);
  (void)l.start(exe.value(), args);
}

Error App::OpenNewWindowWithFile(const std::string& path) {
  if (Error err = CheckPath(path)) return err;
  Launcher l = launcher();
  auto exe = l.executablePath();
  if (!exe.ok()) return exe.error().Wrap("failed to get executable path: ");
  Error err = l.start(exe.value(), {exe.value(), path});
  if (err) return err.Wrap("failed to start new window: ");
  return Error();
}

}  // namespace tarvolen
