// The narrow seam between the backend object and the desktop web-view shell.
//
// The backend reaches the platform only through this interface: question and
// file dialogs, named events to the page, replacing the menu, quitting. The
// window implements it over GTK and WebKitGTK; tests implement it with a
// scripted double. Every method may be called from any worker thread; dialogs
// block the calling thread until the user answers.

#ifndef TARVOLEN_APP_SHELL_H_
#define TARVOLEN_APP_SHELL_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "terminal/event_sink.h"
#include "util/error.h"

namespace tarvolen {

struct QuestionDialogOptions {
  std::string title;
  std::string message;
  std::vector<std::string> buttons;  // labels, in order
  std::string defaultButton;
  std::string cancelButton;
};

// A key name and whether the "cmdorctrl" modifier goes with it. Key names are
// taken without regard to case; "shift+" inside the name adds Shift.
struct Accelerator {
  std::string key;
  bool cmdOrCtrl = false;
};

struct MenuItem {
  enum class Kind { kText, kSeparator, kSubmenu };
  Kind kind = Kind::kText;
  std::string label;
  std::optional<Accelerator> accelerator;
  bool disabled = false;
  std::function<void()> onClick;     // run on a worker thread of its own
  std::vector<MenuItem> children;    // for kSubmenu
};

// The top level of a menu bar: its submenus, in order.
struct Menu {
  std::vector<MenuItem> submenus;
};

// Files dropped on the window: the drop position (window coordinates) and the
// dropped files as paths.
using FileDropCallback =
    std::function<void(int64_t x, int64_t y, std::vector<std::string> paths)>;

// The terminal sessions send their events straight through the shell.
class Shell : public EventSink {
 public:

  // Answers the clicked button's label exactly as passed, or the cancel
  // button's label when dismissed without a button.
  virtual Result<std::string> QuestionDialog(const QuestionDialogOptions& options) = 0;
  // Answer the chosen path, or "" when cancelled. Every option is at its
  // default: no directory, no file name, no filters, hidden files not shown.
  virtual Result<std::string> OpenFileDialog(const std::string& title) = 0;
  virtual Result<std::string> SaveFileDialog(const std::string& title) = 0;
  // Sends a named event to the page; data is a JSON array of the event's
  // items (empty for none). Events of one sender arrive in order.
  void EmitEvent(const std::string& name, const nlohmann::ordered_json& data) override = 0;
  // Replaces the whole menu bar.
  virtual void SetMenu(Menu menu) = 0;
  // Ends the window's event loop.
  virtual void Quit() = 0;
  // Registers the callback for files dropped on the window, replacing any
  // earlier one; each drop runs it on a worker thread of its own. Until a
  // callback is registered, drops are ignored.
  virtual void OnFileDrop(FileDropCallback callback) { (void)callback; }
};

}  // namespace tarvolen

#endif  // TARVOLEN_APP_SHELL_H_
