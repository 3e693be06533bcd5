#include "app/launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>
#include <thread>

extern char** environ;

namespace tarvolen {

Result<std::string> ExecutablePath() { return ExecutablePathOf("/proc/self/exe"); }

Result<std::string> ExecutablePathOf(const std::string& exeLink) {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = readlink(exeLink.c_str(), buf.data(), buf.size());
  if (n < 0) return Error::FromErrno(errno);
  if (static_cast<size_t>(n) >= buf.size()) return Error::FromErrno(ENAMETOOLONG);
  buf.resize(static_cast<size_t>(n));
  // The kernel marks a program whose file was removed or replaced after it
  // started; the path itself is what a new instance must run.
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  return buf;
}

namespace {

// Owns a posix_spawn attribute or file-actions object.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  bool attrReady = false;
  bool actionsReady = false;
  ~SpawnSetup() {
    if (actionsReady) posix_spawn_file_actions_destroy(&actions);
    if (attrReady) posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

Error StartDetached(const std::string& program, const std::vector<std::string>& args) {
  SpawnSetup s;
  int rc = posix_spawnattr_init(&s.attr);
  if (rc != 0) return Error::FromErrno(rc);
  s.attrReady = true;
  rc = posix_spawn_file_actions_init(&s.actions);
  if (rc != 0) return Error::FromErrno(rc);
  s.actionsReady = true;

  // Default signal handling and an empty mask: the new window must not
  // inherit what this process blocked or ignored.
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  rc = posix_spawnattr_setsigdefault(&s.attr, &all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attr, &none);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(
        &s.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
  }
  // Standard streams on the null device, every other descriptor closed.
  for (int fd = 0; rc == 0 && fd <= 2; ++fd) {
    rc = posix_spawn_file_actions_addopen(&s.actions, fd, "/dev/null",
                                          fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  if (rc != 0) return Error::FromErrno(rc);

  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  rc = posix_spawn(&pid, program.c_str(), &s.actions, &s.attr, argv.data(), environ);
  if (rc != 0) return Error::FromErrno(rc);
  // Collect this one child's end so it never lingers as a zombie; other
  // children (terminal shells) are waited for by their own owners.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return Error();
}

}  // namespace tarvolen
