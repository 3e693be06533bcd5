/*
 * A Shell that answers dialogs from a first-in, first-out queue and records events, menus and
 * quitting, with all state under one mutex. Every dialog kind goes through answer, which logs the
 * title, runs the dialog hook and then pops the oldest queued answer. EmitEvent logs the event and
 * then forwards it to the sink. The hook and the sink are copied under the lock and called after
 * it is released, so a callback that re-enters the shell does not deadlock.
 */
#include "app/scripted_shell.h"

namespace tarvolen {

void ScriptedShell::QueueAnswer(std::string text) {
  std::lock_guard lock(mu_);
  answers_.push_back({std::move(text), false});
}

void ScriptedShell::QueueFailure(std::string message) {
  std::lock_guard lock(mu_);
  answers_.push_back({std::move(message), true});
}

void ScriptedShell::SetEventSink(EventSink sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

void ScriptedShell::SetDialogHook(DialogHook hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

std::vector<std::pair<std::string, nlohmann::json>> ScriptedShell::events() const {
  std::lock_guard lock(mu_);
  // Returns a copy taken under the lock, so callers get a consistent snapshot.
  return events_;
}

std::vector<std::string> ScriptedShell::dialogTitles() const {
  std::lock_guard lock(mu_);
  return dialogTitles_;
}

int ScriptedShell::menuCount() const {
  std::lock_guard lock(mu_);
  return menuCount_;
}

Menu ScriptedShell::lastMenu() const {
  std::lock_guard lock(mu_);
  return lastMenu_;
}

bool ScriptedShell::quitCalled() const {
  std::lock_guard lock(mu_);
  return quit_;
}

Result<std::string> ScriptedShell::answer(const std::string& title) {
  DialogHook hook;
  {
    std::lock_guard lock(mu_);
    dialogTitles_.push_back(title);
    hook = hook_;
  }
  // Outside the lock: the hook may call back into the App, as a user acting
  // while a dialog is open would.
  if (hook) hook(title);
  // The lock is taken again after the hook, so an answer the hook queued is taken here.
  std::lock_guard lock(mu_);
  if (answers_.empty()) return Error::New("no scripted dialog answer");
  Answer a = std::move(answers_.front());
  answers_.pop_front();
  if (a.failure) return Error::New(std::move(a.text));
  return std::move(a.text);
}

Result<std::string> ScriptedShell::QuestionDialog(const QuestionDialogOptions& options) {
  return answer(options.title);
}

Result<std::string> ScriptedShell::OpenFileDialog(const std::string& title) { return answer(title); }

Result<std::string> ScriptedShell::SaveFileDialog(const std::string& title) { return answer(title); }

void ScriptedShell::EmitEvent(const std::string& name, const nlohmann::ordered_json& data) {
  EventSink sink;
  {
    std::lock_guard lock(mu_);
    // The event is recorded before it is forwarded, whether or not a sink is set.
    events_.emplace_back(name, data);
    sink = sink_;
  }
  if (sink) sink(name, data);
}

void ScriptedShell::SetMenu(Menu menu) {
  std::lock_guard lock(mu_);
  // Counts every SetMenu call, including repeats of the same menu.
  ++menuCount_;
  lastMenu_ = std::move(menu);
}

void ScriptedShell::Quit() {
  std::lock_guard lock(mu_);
  quit_ = true;
}

}  // namespace tarvolen
