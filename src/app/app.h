// The backend object: the one object whose capitalised operations the page
// calls by name (through the bridge dispatcher, app/bridge.h).
//
// Guarantees:
//  - At most one open document. The slot holding it is read and replaced
//    atomically; an operation works on the document it took at its start. A
//    replaced document is closed (its backing file released) but stays alive
//    until every operation holding it returns, so such operations fail with
//    the engine's file errors instead of touching freed memory.
//  - Every operation may run on any thread, overlapping any other. No lock is
//    held across an operation: each document guards itself, the settings and
//    label files are read and replaced whole without a lock.
//  - The settings file and label files are replaced through a temporary file
//    and a rename, so a crash or a full disk never leaves them cut short; the
//    replaced file's mode, owner and group are kept, and a file with several
//    hard links is rewritten in place so that its names stay one file.
//  - Every path from the page (or from a drop, an open request, the settings)
//    is refused with the invalid-argument error when it holds a NUL byte,
//    before any system call and before the open document is given up.
//
// Hooking up the window:
//  - Make the App with NewApp(). Before the window starts, call
//    setMenuBuilder() with the function that builds the application menu, and
//    setStartupFilePath() with the command-line file.
//  - The start hook (startup) calls setContext(shell) first (which also hands
//    the shell to the terminal session manager, so terminal output reaches
//    the page), then loadConfigOnStartup(). From setContext on, dialogs,
//    events and menu replacement go through that shell; before it, dialogs
//    fail with "no window" and the menu is not rebuilt.
//  - The end hook (shutdown) closes every terminal session. The shell must
//    outlive the App: session readers may still send their last events while
//    the process ends.
//  - Whenever the recent files change (addToRecentFiles) and at the end of
//    loadConfigOnStartup, the menu builder is called and its menu handed to
//    Shell::SetMenu, only when both a context and a builder are set.

#ifndef TARVOLEN_APP_APP_H_
#define TARVOLEN_APP_APP_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/launcher.h"
#include "app/shell.h"
#include "editor/document.h"
#include "util/error.h"
#include "util/json_writer.h"
#include "editor/disasm.h"
#include "editor/entropy.h"
#include "editor/inspect.h"
#include "editor/magic.h"
#include "editor/strings.h"
#include "terminal/session.h"

namespace tarvolen {

// What the page learns about the open document after every change. Without a
// document every field is empty, zero or false (the empty status).
struct DocStatus {
  std::string FilePath;
  std::string FileName;  // "Untitled" for a document without a path
  int64_t Size = 0;
  bool Modified = false;
  bool CanUndo = false;
  bool CanRedo = false;
  bool HasActive = false;

  bool operator==(const DocStatus&) const = default;
};

// The page's form: all seven keys, always present, in this order: filePath,
// fileName, size, modified, canUndo, canRedo, hasActive.
void WriteJson(JsonWriter& w, const DocStatus& s);

// The settings record. A missing list (nullopt) is JSON null.
struct AppConfig {
  std::optional<std::vector<std::string>> RecentFiles;
  int64_t GroupSize = 0;
  std::optional<std::vector<std::string>> ActiveViewers;
  std::string OffsetMode;

  bool operator==(const AppConfig&) const = default;
};

// A named byte range; End is the offset of the last byte (inclusive). Values
// are stored as given, never checked.
struct Label {
  std::string Name;
  int64_t Start = 0;
  int64_t End = 0;

  bool operator==(const Label&) const = default;
};

// A label list as the label file holds it: nullopt is a file holding null.
using LabelList = std::optional<std::vector<Label>>;

// The most bytes one ReadRange answers: 256 MiB, half a gigabyte of text.
inline constexpr int64_t kMaxReadRange = int64_t{256} << 20;

// No recent files, group size 4, the five default viewers, offset mode "hex".
AppConfig defaultConfig();
// $HOME/.tarvolen; an error when HOME is unset or empty. Creates nothing.
Result<std::string> getConfigDir();

class App {
 public:
  using MenuBuilder = std::function<Menu(App&)>;

  App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- Wiring (not offered to the page) ----
  // Keeps ctx and installs it in the session manager. A shell once set is
  // kept alive as long as the App, as sessions started under it still send
  // through it.
  void setContext(std::shared_ptr<Shell> ctx);
  std::shared_ptr<Shell> context() const;
  void setStartupFilePath(std::string path);
  std::string startupFilePath() const;
  void setMenuBuilder(MenuBuilder builder);
  // Builds the menu and hands it to the shell when both are set.
  void rebuildMenu();
  // The open document at this moment, or null. The caller's copy keeps it
  // alive; it may be closed meanwhile.
  std::shared_ptr<Document> activeDocument() const;
  SessionManager& termManager() { return termManager_; }

  // ---- Document status and document operations ----
  DocStatus getDocStatus();
  DocStatus GetStatus();
  DocStatus CreateNewFile();
  Result<DocStatus> OpenFile();
  Result<DocStatus> OpenFileAtPath(const std::string& path);
  Result<DocStatus> CloseActiveFile();
  Result<DocStatus> Edit(int64_t offset, int64_t length, const std::string& hexData);
  // A range holding more than kMaxReadRange bytes of the document fails
  // with "range too large: ..." naming the limit; a length reaching past the
  // end counts only what lies before it.
  Result<std::string> ReadRange(int64_t offset, int64_t length);
  DocStatus Undo();
  DocStatus Redo();
  Result<DocStatus> Save();
  Result<DocStatus> SaveAs();

  // ---- Selection export: the chosen path, "" when the dialog was cancelled ----
  Result<std::string> SaveSelectionToFile(int64_t start, int64_t length);
  Result<std::string> AppendSelectionToFile(int64_t start, int64_t length);

  // ---- Settings and recent files ----
  // The settings file is read and written only where it is a regular file
  // (anything else is an error and left as it is); where it is the open
  // document's file it is replaced by rename, never rewritten under the
  // document.
  AppConfig GetConfig();
  Error SaveConfig(const AppConfig& config);
  void addToRecentFiles(const std::string& path);
  void loadConfigOnStartup();

  // ---- Label files ----
  // The label file is read, written and removed as the settings file is.
  LabelList GetLabels();
  Error SaveLabels(const LabelList& labels);

  // ---- Search and inspector ----
  // A hexadecimal query may hold spaces anywhere; a text query is searched
  // for as its UTF-8 bytes. Search answers -1 when nothing is found.
  Result<int64_t> Search(const std::string& query, bool isHex, int64_t start, bool forward);
  // Hits in ascending order; an empty list (no error) without a document.
  Result<std::vector<int64_t>> SearchAll(const std::string& query, bool isHex, int64_t maxResults);
  Result<InspectorValues> Inspect(int64_t offset);

  // ---- Analysis ----
  // Without a document the scans and the extraction fail with "no active
  // document" (an empty list or path beside it), the entropy likewise, and
  // the duplicate-row search answers an empty list.
  Result<std::optional<std::vector<MagicMatch>>> ScanMagicSignature(int64_t start, int64_t length);
  Result<std::optional<std::vector<StringMatch>>> ScanStrings(int64_t start, int64_t length);
  Result<std::string> DecompressAtOffsetToTempFile(int64_t offset, const std::string& type);
  Result<DisasmListing> DisassembleRange(int64_t offset, int64_t length, const std::string& arch);
  Result<EntropyResult> GetFileEntropy();
  Result<std::vector<DuplicateRun>> FindDuplicateRuns(int64_t bytesPerRow);
  // The JSON text that ScanStrings and DisassembleRange answer, written as
  // the runs and instructions are found, never holding their list: what the
  // dispatcher sends for those two operations.
  Result<JsonText> scanStringsText(int64_t start, int64_t length);
  Result<JsonText> disassembleRangeText(int64_t offset, int64_t length, const std::string& arch);

  // ---- Terminal sessions ----
  // An empty cwd starts the shell in the open document's directory, or in the
  // manager's default when there is none.
  Result<SessionInfo> CreateTerminal(int64_t cols, int64_t rows, const std::string& cwd);
  Error WriteTerminal(const std::string& id, const std::string& data);
  Error ResizeTerminal(const std::string& id, int64_t cols, int64_t rows);
  Error CloseTerminal(const std::string& id);
  std::string GetTerminalDefaultCwd();

  // ---- The window: menu, start and end hooks, drops, open requests, new
  // windows ----
  // The whole application menu, with Open Recent read from the settings now.
  // Its callbacks do nothing until a context is set, but for "New Window".
  Menu BuildMenu();
  // The start hook: keeps the context, loads the settings and the start-up
  // document, rebuilds the menu, then registers the drop callback.
  void startup(std::shared_ptr<Shell> ctx);
  // The end hook: closes every terminal session. The document is left as it
  // is, neither saved nor asked about.
  void shutdown();
  // Answer only through the "file-dropped" and "file-drop-error" events.
  void HandleFileDrop(const std::string& path);
  void OnFileOpen(const std::string& path);
  // New windows: silent ones, and one that reports its failures.
  void OpenNewWindow();
  void OpenNewWindowWithPath(const std::string& path);
  Error OpenNewWindowWithFile(const std::string& path);
  void setLauncher(Launcher launcher);

 private:
  // Puts doc (possibly null) in the slot and closes whatever it replaces.
  void replaceDocument(std::shared_ptr<Document> doc);
  DocStatus statusOf(const std::shared_ptr<Document>& doc);
  Result<std::string> exportSelection(int64_t start, int64_t length, bool append);
  // The open document's directory; empty without a document or a path.
  std::string documentDirectory();

  // Opens path here and tells the page by event.
  void openAndReport(const std::string& path);
  void emit(const std::string& name, const nlohmann::ordered_json& item);
  Launcher launcher() const;

  // Guards only the copying of the fields below, never an operation.
  mutable std::mutex slotMu_;
  std::shared_ptr<Shell> ctx_;
  std::vector<std::shared_ptr<Shell>> earlierContexts_;
  std::shared_ptr<Document> doc_;
  std::string startupFilePath_;
  MenuBuilder menuBuilder_;
  Launcher launcher_;
  // Declared last, so destroyed first: its sessions end before the shells
  // they send through are released.
  SessionManager termManager_;
};

// The one App of a process: no document, no start-up path, no context.
std::unique_ptr<App> NewApp();

// The shell's drop callback: the first dropped path goes to
// App::HandleFileDrop; the position and further paths are ignored.
void fileDropCallback(App& app, int64_t x, int64_t y, const std::vector<std::string>& paths);
// The operating system's open-file request (never sent on Linux).
void osFileOpenCallback(App& app, const std::string& path);

}  // namespace tarvolen

#endif  // TARVOLEN_APP_APP_H_
