// A backend object with a scripted shell and HOME pointing at a fresh
// directory, so no test reads or writes the real settings.

#ifndef TARVOLEN_TESTS_APP_FIXTURE_H_
#define TARVOLEN_TESTS_APP_FIXTURE_H_

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app.h"
#include "app/bridge.h"
#include "app/scripted_shell.h"
#include "test_util.h"

namespace tarvolen::testing {

// The dispatcher's answer parsed back, for comparing values.
inline Result<nlohmann::json> DispatchParsed(App& app, const std::string& method, nlohmann::json args) {
  Result<JsonText> got = Dispatch(app, method, std::move(args));
  if (!got.ok()) return got.error();
  return Parsed(got.value());
}

class ScopedHome {
 public:
  explicit ScopedHome(const std::string& home) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~ScopedHome() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> old_;
};

// Lowers the largest file size this process may write, so that writes past it
// fail with EFBIG as they would on a full disk; restored on destruction.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lower = old_;
    lower.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lower);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldHandler_);
  }

 private:
  struct rlimit old_;
  void (*oldHandler_)(int);
};

// The user and group whose rights AsUnprivilegedUser takes.
constexpr uid_t kNobody = 65534;

// Runs body in a child process which, when this process is the superuser,
// first becomes the user nobody, so that file permissions bind as they do for
// an ordinary user. Files the body touches must be reachable by that user
// (see GiveToNobody). Answers the body's answer ("" for success) or why the
// child could not run it.
inline std::string AsUnprivilegedUser(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  pid_t pid = ::fork();
  if (pid < 0) return "no fork";
  if (pid == 0) {
    ::close(fds[0]);
    std::string answer;
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      answer = "cannot become nobody";
    } else {
      answer = body();
    }
    (void)!::write(fds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string answer;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof(buf))) > 0;) answer.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child ended abnormally";
  return answer;
}

// Hands path over to the user of AsUnprivilegedUser (nothing to do unless
// this process is the superuser).
inline void GiveToNobody(const std::string& path) {
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0) << path;
  }
}

class AppFixture : public ::testing::Test {
 protected:
  AppFixture() : scopedHome_(home_.path()), shell_(std::make_shared<ScriptedShell>()) {
    app_.setContext(shell_);
  }

  std::string ConfigPath() const { return home_.path() + "/.tarvolen/config.json"; }
  std::string ReadText(const std::string& path) const {
    auto bytes = ReadFile(path);
    return std::string(bytes.begin(), bytes.end());
  }
  std::string OpenText(const std::string& name, const std::string& text) {
    std::string path = files_.File(name);
    WriteFile(path, text);
    auto status = app_.OpenFileAtPath(path);
    EXPECT_TRUE(status.ok()) << status.error().message();
    return path;
  }
  std::string Content() {
    auto hex = app_.ReadRange(0, app_.GetStatus().Size);
    std::string out;
    if (!hex.ok()) return out;
    for (size_t i = 0; i + 1 < hex.value().size(); i += 2) {
      out.push_back(static_cast<char>(std::stoi(hex.value().substr(i, 2), nullptr, 16)));
    }
    return out;
  }
  static mode_t ModeOf(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  static bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }

  TempDir home_;
  TempDir files_;
  ScopedHome scopedHome_;
  std::shared_ptr<ScriptedShell> shell_;
  App app_;
};

}  // namespace tarvolen::testing

#endif  // TARVOLEN_TESTS_APP_FIXTURE_H_
