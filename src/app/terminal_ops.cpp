// Terminal operations: the page's sessions, started by default beside the
// open document.

#include "app/app.h"
#include "util/paths.h"

namespace tarvolen {

std::string App::documentDirectory() {
  auto doc = activeDocument();
  if (!doc) return std::string();
  const std::string path = doc->FilePath();
  return path.empty() ? std::string() : DirectoryOf(path);
}

Result<SessionInfo> App::CreateTerminal(int64_t cols, int64_t rows, const std::string& cwd) {
  if (Error err = CheckPath(cwd)) return err;
  // Still empty after this (no document, or an untitled one): the manager
  // picks its default.
  const std::string dir = cwd.empty() ? documentDirectory() : cwd;
  return termManager_.CreateSession(cols, rows, dir);
}

Error App::WriteTerminal(const std::string& id, const std::string& data) {
  return termManager_.WriteSession(id, data);
}

Error App::ResizeTerminal(const std::string& id, int64_t cols, int64_t rows) {
  return termManager_.ResizeSession(id, cols, rows);
}

Error App::CloseTerminal(const std::string& id) { return termManager_.CloseSession(id); }

std::string App::GetTerminalDefaultCwd() {
  std::string dir = documentDirectory();
  return dir.empty() ? termManager_.GetDefaultCwd() : dir;
}

}  // namespace tarvolen
