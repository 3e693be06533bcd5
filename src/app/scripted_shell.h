// A shell without a window: dialogs are answered from a queue filled in
// advance, events and menus are recorded (and events optionally passed on).
// Used by the tests and by the headless tarvolen-bridge executable.

#ifndef TARVOLEN_APP_SCRIPTED_SHELL_H_
#define TARVOLEN_APP_SCRIPTED_SHELL_H_

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/shell.h"

namespace tarvolen {

class ScriptedShell : public Shell {
 public:
  using EventSink = std::function<void(const std::string& name, const nlohmann::ordered_json& data)>;
  // Called with a dialog's title when it is shown, before it is answered.
  using DialogHook = std::function<void(const std::string& title)>;

  // The next dialog of any kind answers text: a path ("" cancels a file
  // dialog) or a button label.
  void QueueAnswer(std::string text);
  // The next dialog fails with message.
  void QueueFailure(std::string message);
  void SetEventSink(EventSink sink);
  void SetDialogHook(DialogHook hook);

  std::vector<std::pair<std::string, nlohmann::json>> events() const;
  std::vector<std::string> dialogTitles() const;
  int menuCount() const;
  Menu lastMenu() const;
  bool quitCalled() const;

  // A dialog with nothing queued fails with "no scripted dialog answer".
  Result<std::string> QuestionDialog(const QuestionDialogOptions& options) override;
  Result<std::string> OpenFileDialog(const std::string& title) override;
  Result<std::string> SaveFileDialog(const std::string& title) override;
  void EmitEvent(const std::string& name, const nlohmann::ordered_json& data) override;
  void SetMenu(Menu menu) override;
  void Quit() override;

 private:
  struct Answer {
    std::string text;
    bool failure = false;
  };
  Result<std::string> answer(const std::string& title);

  mutable std::mutex mu_;
  std::deque<Answer> answers_;
  std::vector<std::string> dialogTitles_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
  EventSink sink_;
  DialogHook hook_;
  int menuCount_ = 0;
  Menu lastMenu_;
  bool quit_ = false;
};

}  // namespace tarvolen

#endif  // TARVOLEN_APP_SCRIPTED_SHELL_H_
