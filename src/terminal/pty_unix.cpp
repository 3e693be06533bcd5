#include "terminal/pty_unix.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "util/fd.h"
#include "util/utf8.h"

extern char** environ;

namespace tarvolen {

namespace {

constexpr size_t kReadBufferSize = 4096;

Error StartError(const Error& cause) { return cause.Wrap("failed to start pty: "); }

// Moves a descriptor that landed on 0, 1 or 2 (possible when the program was
// started with a standard stream closed) above them, so that the child's
// dup2 onto its standard streams cannot clobber it.
Error AboveStdio(UniqueFd* fd) {
  if (fd->get() > 2) return Error();
  int moved = ::fcntl(fd->get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return Error::FromErrno(errno);
  *fd = UniqueFd(moved);
  return Error();
}

Error MakePipe(UniqueFd* readEnd, UniqueFd* writeEnd, int flags) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC | flags) != 0) return Error::FromErrno(errno);
  *readEnd = UniqueFd(p[0]);
  *writeEnd = UniqueFd(p[1]);
  if (Error e = AboveStdio(readEnd)) return e;
  return AboveStdio(writeEnd);
}

// The full path of a program named without a slash: the first executable,
// non-directory entry of that name in the directories of PATH. Relative
// directories (and the empty entry, which means ".") are skipped, so the shell
// that starts never depends on the directory the program happens to run in.
Result<std::string> LookPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (!dirs.empty()) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate(dir);
    candidate += '/';
    candidate += name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) != 0) continue;
    return candidate;
  }
  return Error::New(name + ": executable file not found in PATH");
}

// The inherited environment followed by the two terminal variables, keeping
// only the last occurrence of each name (in the place of that occurrence).
std::vector<std::string> ShellEnvironment() {
  std::vector<std::string> all;
  for (char** e = environ; e && *e; ++e) all.emplace_back(*e);
  all.emplace_back("TERM=xterm-256color");
  all.emplace_back("COLORTERM=truecolor");

  std::vector<std::string> kept;
  std::unordered_set<std::string> seen;
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    std::string name = it->substr(0, it->find('='));
    if (seen.insert(name).second) kept.push_back(std::move(*it));
  }
  return {std::make_move_iterator(kept.rbegin()), std::make_move_iterator(kept.rend())};
}

// What the child reports through the close-on-exec pipe when it cannot start
// the shell. The pipe is closed by a successful exec, so the parent reads
// either this record or the end of the pipe.
struct ChildFailure {
  int stage;
  int err;
};
enum : int { kStageSetup = 1, kStageChdir = 2, kStageExec = 3 };

// Runs in the forked child of a multi-threaded process: only async-signal-safe
// calls, no allocation.
[[noreturn]] void RunChild(int slave, int report, const char* cwd, const char* program,
                           char* const argv[], char* const envp[]) {
  auto fail = [report](int stage) {
    ChildFailure f{stage, errno};
    ssize_t ignored = ::write(report, &f, sizeof f);
    (void)ignored;
    ::_exit(127);
  };

  // The shell starts with no signal blocked and default dispositions, whatever
  // the thread that forked had blocked or the program had chosen to ignore.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < 32; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }

  if (::setsid() < 0) fail(kStageSetup);
  if (::ioctl(slave, TIOCSCTTY, 0) < 0) fail(kStageSetup);
  // slave is above 2, so each dup2 makes a fresh inheritable copy.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::dup2(slave, fd) < 0) fail(kStageSetup);
  }
  // Descriptors that other code of this process opened without close-on-exec
  // must not reach the shell either. Failure (an old kernel) leaves only those;
  // everything opened here is close-on-exec already.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);

  if (::chdir(cwd) != 0) fail(kStageChdir);
  ::execve(program, argv, envp);
  fail(kStageExec);
  ::_exit(127);  // not reached
}

int64_t ExitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -1;
  return 0;
}

}  // namespace

// The master side of one pseudo-terminal, shared by the driver and its reader.
//
// Every operation holds a use of the descriptor for its whole duration. Close
// marks the handle closed (later operations fail with the closed-file error),
// wakes every blocked operation through a pipe that stays readable from then
// on, and leaves the release of the descriptor to the last use, so that no
// operation can reach the number after it has been given back.
class PtyMaster {
 public:
  PtyMaster(UniqueFd fd, UniqueFd wakeRead, UniqueFd wakeWrite)
      : fd_(std::move(fd)), wakeRead_(std::move(wakeRead)), wakeWrite_(std::move(wakeWrite)) {}
  PtyMaster(const PtyMaster&) = delete;
  PtyMaster& operator=(const PtyMaster&) = delete;

  // Waits for output and reads up to cap bytes: a count above 0, or an error
  // (the closed-file error once closed; EIO once no process holds the slave
  // side open).
  Error Read(char* buf, size_t cap, size_t* n) {
    *n = 0;
    Use use(this);
    if (!use) return Error::Closed();
    for (;;) {
      if (closed_.load()) return Error::Closed();
      ssize_t r = ::read(use.fd(), buf, cap);
      if (r > 0) {
        *n = static_cast<size_t>(r);
        return Error();
      }
      if (r == 0) return Error::EndOfFile();
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return Error::FromErrno(errno);
      if (Error e = Await(use.fd(), POLLIN)) return e;
    }
  }

  Error Write(std::string_view data, int64_t* written) {
    *written = 0;
    Use use(this);
    if (!use) return Error::Closed();
    size_t done = 0;
    while (done < data.size()) {
      if (closed_.load()) return Error::Closed();
      ssize_t w = ::write(use.fd(), data.data() + done, data.size() - done);
      if (w > 0) {
        done += static_cast<size_t>(w);
        *written = static_cast<int64_t>(done);
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno != EAGAIN) return Error::FromErrno(errno);
      if (Error e = Await(use.fd(), POLLOUT)) return e;
    }
    return Error();
  }

  Error SetSize(uint16_t cols, uint16_t rows) {
    Use use(this);
    if (!use) return Error::Closed();
    struct winsize ws;
    std::memset(&ws, 0, sizeof ws);
    ws.ws_row = rows;
    ws.ws_col = cols;
    if (::ioctl(use.fd(), TIOCSWINSZ, &ws) != 0) return Error::FromErrno(errno);
    return Error();
  }

  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_.load()) return;
    closed_.store(true);
    // One byte, never drained: the pipe stays readable for every waiter.
    ssize_t ignored = ::write(wakeWrite_.get(), "x", 1);
    (void)ignored;
    if (users_ == 0) fd_.reset();
  }

 private:
  // One use of the descriptor; false when the handle is closed.
  class Use {
   public:
    explicit Use(PtyMaster* m) : m_(m) {
      std::lock_guard<std::mutex> lock(m_->mu_);
      if (m_->closed_.load()) {
        m_ = nullptr;
        return;
      }
      ++m_->users_;
      fd_ = m_->fd_.get();
    }
    ~Use() {
      if (!m_) return;
      std::lock_guard<std::mutex> lock(m_->mu_);
      if (--m_->users_ == 0 && m_->closed_.load()) m_->fd_.reset();
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    explicit operator bool() const { return m_ != nullptr; }
    int fd() const { return fd_; }

   private:
    PtyMaster* m_;
    int fd_ = -1;
  };

  // Waits until fd is ready for events or the handle is closed. Readiness
  // includes a hang-up or an error, which the next read or write reports.
  Error Await(int fd, short events) {
    for (;;) {
      struct pollfd p[2] = {{fd, events, 0}, {wakeRead_.get(), POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return Error::FromErrno(errno);
      }
      if (p[1].revents != 0) return Error::Closed();
      if (p[0].revents & events) return Error();
      if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
        // A read reports the hang-up itself (EIO); a write to a terminal
        // whose other side is gone could wait forever, so it fails here.
        if (events == POLLIN) return Error();
        return Error::FromErrno(EIO);
      }
    }
  }

  std::mutex mu_;                  // over users_ and the release of fd_
  std::atomic<bool> closed_{false};
  int users_ = 0;
  UniqueFd fd_;
  const UniqueFd wakeRead_;
  const UniqueFd wakeWrite_;
};

// The shell's process. The reader waits for it without reaping first, and
// reaps it under the lock that signalling takes, so a signal never reaches a
// process that was given the same number after ours was reaped.
class ShellProcess {
 public:
  explicit ShellProcess(pid_t pid) : pid_(pid) {}
  ShellProcess(const ShellProcess&) = delete;
  ShellProcess& operator=(const ShellProcess&) = delete;

  void Signal(int sig) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!reaped_) ::kill(pid_, sig);
  }

  // Waits for the process to end, reaps it and answers its exit code: the
  // exit status, -1 for a signal, 0 when no exit state could be obtained.
  int64_t Wait() {
    siginfo_t info;
    int r;
    do {
      std::memset(&info, 0, sizeof info);
      r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    } while (r != 0 && errno == EINTR);

    std::lock_guard<std::mutex> lock(mu_);
    if (reaped_) return 0;
    int status = 0;
    pid_t w;
    do {
      w = ::waitpid(pid_, &status, 0);
    } while (w < 0 && errno == EINTR);
    reaped_ = true;
    return w == pid_ ? ExitCode(status) : 0;
  }

 private:
  std::mutex mu_;
  const pid_t pid_;
  bool reaped_ = false;
};

namespace {

void SendEvent(const EventEmitter& emitter, const std::string& event, const nlohmann::ordered_json& data) {
  if (!emitter) return;
  // A failing emitter must not end the reader: the shell still has to be
  // reaped and its master side released.
  try {
    emitter(event, data);
  } catch (...) {
  }
}

void ptyReader(std::shared_ptr<PtyMaster> file, EventEmitter emitter, std::string id,
               std::shared_ptr<ShellProcess> cmd) {
  const std::string dataEvent = "terminal:data:" + id;
  const std::string exitEvent = "terminal:exit:" + id;
  std::unique_ptr<char[]> buf(new char[kReadBufferSize]);
  for (;;) {
    size_t n = 0;
    Error e = file->Read(buf.get(), kReadBufferSize, &n);
    // A character cut in two by a read boundary becomes replacement
    // characters on both sides.
    if (n > 0) {
      SendEvent(emitter, dataEvent,
                nlohmann::ordered_json::array({ValidUtf8(std::string_view(buf.get(), n))}));
    }
    if (e) break;
  }
  int64_t code = cmd->Wait();
  SendEvent(emitter, exitEvent, nlohmann::ordered_json::array({code}));
  file->Close();
}

}  // namespace

unixPty::unixPty(std::shared_ptr<PtyMaster> f, std::shared_ptr<ShellProcess> c)
    : file(std::move(f)), cmd(std::move(c)) {}

// A driver that goes away takes its shell with it; after a Close this does
// nothing more.
unixPty::~unixPty() { (void)Close(); }

Error unixPty::Close() {
  // The shell is killed before the master side goes: the other way round, the
  // hang-up could let it see the end of its input and exit normally first, and
  // a closed session would report an ordinary exit instead of -1.
  if (cmd) {
    cmd->Signal(SIGTERM);
    cmd->Signal(SIGKILL);
  }
  if (file) file->Close();
  return Error();
}

Error unixPty::Resize(int64_t cols, int64_t rows) {
  if (!file) return Error::New("pty closed");
  if (cols <= 0) cols = 80;
  if (rows <= 0) rows = 24;
  return file->SetSize(static_cast<uint16_t>(cols), static_cast<uint16_t>(rows));
}

Error unixPty::Write(std::string_view data, int64_t* written) {
  *written = 0;
  if (!file) return Error::New("pty closed");
  return file->Write(data, written);
}

Result<std::unique_ptr<unixPty>> spawnPty(EventEmitter emitter, const std::string& id,
                                          std::string shell, std::string cwd, int64_t cols,
                                          int64_t rows) {
  if (shell.empty()) shell = getDefaultShell();
  if (cwd.empty()) cwd = getDefaultCwd();

  std::string program = shell;
  if (shell.find('/') == std::string::npos) {
    Result<std::string> found = LookPath(shell);
    if (!found.ok()) return StartError(found.error());
    program = found.value();
  }

  // Everything the child needs is built here: it may not allocate.
  std::vector<std::string> env = ShellEnvironment();
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv = {shell.data(), nullptr};

  uint16_t wsCols = static_cast<uint16_t>(cols);
  uint16_t wsRows = static_cast<uint16_t>(rows);
  if (wsRows == 0) wsRows = 24;
  if (wsCols == 0) wsCols = 80;

  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.valid()) return StartError(Error::FromErrno(errno));
  if (Error e = AboveStdio(&master)) return StartError(e);
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
    return StartError(Error::FromErrno(errno));
  }
  char slaveName[128];
  if (int err = ::ptsname_r(master.get(), slaveName, sizeof slaveName); err != 0) {
    return StartError(Error::FromErrno(err));
  }
  int flags = ::fcntl(master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return StartError(Error::FromErrno(errno));
  }
  {
    struct winsize ws;
    std::memset(&ws, 0, sizeof ws);
    ws.ws_row = wsRows;
    ws.ws_col = wsCols;
    if (::ioctl(master.get(), TIOCSWINSZ, &ws) != 0) return StartError(Error::FromErrno(errno));
  }
  UniqueFd slave(::open(slaveName, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave.valid()) return StartError(Error::FromErrno(errno));
  if (Error e = AboveStdio(&slave)) return StartError(e);

  UniqueFd reportRead, reportWrite, wakeRead, wakeWrite;
  if (Error e = MakePipe(&reportRead, &reportWrite, 0)) return StartError(e);
  if (Error e = MakePipe(&wakeRead, &wakeWrite, O_NONBLOCK)) return StartError(e);

  pid_t pid = ::fork();
  if (pid < 0) return StartError(Error::FromErrno(errno));
  if (pid == 0) {
    RunChild(slave.get(), reportWrite.get(), cwd.c_str(), program.c_str(), argv.data(),
             envp.data());
  }

  slave.reset();
  reportWrite.reset();
  ChildFailure failure{};
  ssize_t got;
  do {
    got = ::read(reportRead.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  reportRead.reset();
  if (got == static_cast<ssize_t>(sizeof failure)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    Error cause = Error::FromErrno(failure.err);
    switch (failure.stage) {
      case kStageChdir:
        cause = cause.Wrap("chdir " + cwd + ": ");
        break;
      case kStageExec:
        cause = cause.Wrap("exec " + program + ": ");
        break;
      default:
        cause = cause.Wrap("set up terminal: ");
        break;
    }
    return StartError(cause);
  }

  auto file = std::make_shared<PtyMaster>(std::move(master), std::move(wakeRead),
                                          std::move(wakeWrite));
  auto cmd = std::make_shared<ShellProcess>(pid);
  auto pty = std::make_unique<unixPty>(file, cmd);
  try {
    std::thread(ptyReader, file, std::move(emitter), id, cmd).detach();
  } catch (const std::system_error& e) {
    (void)pty->Close();
    (void)cmd->Wait();
    return StartError(Error::New(e.what()));
  }
  return pty;
}

std::string getDefaultShell() {
  const char* env = std::getenv("SHELL");
  if (env && *env) return env;
  for (const char* candidate : {"/bin/zsh", "/bin/bash", "/bin/sh"}) {
    struct stat st;
    if (::stat(candidate, &st) == 0) return candidate;
  }
  return "/bin/sh";
}

std::string getDefaultCwd() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (!ec && !cwd.empty()) return cwd.string();
  return "/";
}

}  // namespace tarvolen
