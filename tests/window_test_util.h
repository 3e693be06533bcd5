// Helpers for the tests of App's window side: a HOME of its own, a shell that
// records questions and the drop callback, and a launcher that records the
// processes it is asked to start.

#ifndef TARVOLEN_TESTS_WINDOW_TEST_UTIL_H_
#define TARVOLEN_TESTS_WINDOW_TEST_UTIL_H_

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/scripted_shell.h"
#include "test_util.h"

namespace tarvolen::testing::window {

// Points HOME at a fresh directory for the life of the object.
class TempHome {
 public:
  TempHome() {
    if (const char* old = std::getenv("HOME")) old_ = old;
    ::setenv("HOME", dir_.path().c_str(), 1);
  }
  ~TempHome() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::optional<std::string> old_;
};

// A scripted shell that also keeps every question and the drop callback.
class RecordingShell : public ScriptedShell {
 public:
  Result<std::string> QuestionDialog(const QuestionDialogOptions& options) override {
    {
      std::lock_guard lock(mu_);
      questions_.push_back(options);
    }
    return ScriptedShell::QuestionDialog(options);
  }
  void OnFileDrop(FileDropCallback callback) override {
    std::lock_guard lock(mu_);
    drop_ = std::move(callback);
  }

  std::vector<QuestionDialogOptions> questions() const {
    std::lock_guard lock(mu_);
    return questions_;
  }
  FileDropCallback dropCallback() const {
    std::lock_guard lock(mu_);
    return drop_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<QuestionDialogOptions> questions_;
  FileDropCallback drop_;
};

// Records each start instead of starting anything.
class RecordingLauncher {
 public:
  struct Start {
    std::string program;
    std::vector<std::string> args;
  };

  explicit RecordingLauncher(std::string exe = "/opt/tarvolen/tarvolen") : exe_(std::move(exe)) {}

  void FailPath(std::string message) { pathError_ = std::move(message); }
  void FailStart(std::string message) { startError_ = std::move(message); }

  Launcher launcher() {
    Launcher l;
    l.executablePath = [this]() -> Result<std::string> {
      if (!pathError_.empty()) return Error::New(pathError_);
      return exe_;
    };
    l.start = [this](const std::string& program, const std::vector<std::string>& args) {
      std::lock_guard lock(mu_);
      starts_.push_back({program, args});
      return startError_.empty() ? Error() : Error::New(startError_);
    };
    return l;
  }

  std::vector<Start> starts() const {
    std::lock_guard lock(mu_);
    return starts_;
  }
  const std::string& exe() const { return exe_; }

 private:
  std::string exe_;
  std::string pathError_;
  std::string startError_;
  mutable std::mutex mu_;
  std::vector<Start> starts_;
};

}  // namespace tarvolen::testing::window

#endif  // TARVOLEN_TESTS_WINDOW_TEST_UTIL_H_
