// Starting new windows for real: argument array, standard streams, inherited
// descriptors, environment and working directory, and no zombie left.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/launcher.h"
#include "test_util.h"

namespace tarvolen {
namespace {

using testing::TempDir;

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits up to ten seconds for path to exist.
bool WaitForFile(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    if (::access(path.c_str(), F_OK) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The zombie children of this process.
std::vector<int> ZombieChildren() {
  std::vector<int> zombies;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return zombies;
  while (dirent* e = ::readdir(proc)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid() && state == 'Z') zombies.push_back(pid);
  }
  ::closedir(proc);
  return zombies;
}

TEST(LauncherTest, ExecutablePathIsThisProgram) {
  auto path = ExecutablePath();
  ASSERT_TRUE(path.ok()) << path.error().message();
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(path.value(), std::string(buf, static_cast<size_t>(n)));
}

TEST(LauncherTest, AProgramReplacedOnDiskIsStillNamedByItsPath) {
  TempDir dir;
  std::string program = dir.File("prog");
  std::string copy = "cp /bin/sleep '" + program + "'";
  ASSERT_EQ(std::system(copy.c_str()), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl(program.c_str(), "prog", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  // Wait until the child runs the copy, then remove the file under it.
  bool running = false;
  for (int i = 0; i < 500 && !running; ++i) {
    auto path = ExecutablePathOf(link);
    running = path.ok() && path.value() == program;
    if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(running);
  ASSERT_EQ(::unlink(program.c_str()), 0);
  auto path = ExecutablePathOf(link);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(path.ok()) << path.error().message();
  EXPECT_EQ(path.value(), program);
}

TEST(LauncherTest, StartsDetachedWithArgumentsAsGivenAndNothingElseInherited) {
  TempDir dir;
  std::string done = dir.File("done");
  // A descriptor without close-on-exec that the new process must not get.
  // Moved far above what the shell opens for itself while it reports.
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);
  for (int& fd : leaked) {
    int high = ::dup2(fd, fd + 60);
    ASSERT_GE(high, 0);
    ::close(fd);
    fd = high;
  }
  ::setenv("TARVOLEN_LAUNCH_TEST", "inherited", 1);
  char saved[4096];
  ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);

  // The script reports what it got; the arguments after it are data that a
  // shell would have split or run.
  // What the shell holds is read before any redirection of its own.
  const std::string script =
      "fds=$(ls /proc/$$/fd); streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); "
      "printf '%s\\n' \"$@\" > args; echo \"$fds\" > fds; echo \"$streams\" > streams; "
      "pwd > cwd; printf '%s' \"$TARVOLEN_LAUNCH_TEST\" > env; touch done";
  Error err = StartDetached("/bin/sh", {"sh", "-c", script, "sh", "a b", "c; touch injected",
                                        "$(touch injected2)", ""});
  ASSERT_EQ(::chdir(saved), 0);
  ::unsetenv("TARVOLEN_LAUNCH_TEST");
  ::close(leaked[0]);
  ::close(leaked[1]);
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(WaitForFile(done));

  EXPECT_EQ(Slurp(dir.File("args")), "a b\nc; touch injected\n$(touch injected2)\n\n");
  EXPECT_NE(::access(dir.File("injected").c_str(), F_OK), 0);
  EXPECT_NE(::access(dir.File("injected2").c_str(), F_OK), 0);
  // Besides the three streams, only the pipe the shell reads its own
  // command substitution from.
  std::istringstream fds(Slurp(dir.File("fds")));
  std::vector<int> open;
  for (int fd; fds >> fd;) open.push_back(fd);
  ASSERT_GE(open.size(), 3u);
  EXPECT_EQ(std::vector<int>(open.begin(), open.begin() + 3), (std::vector<int>{0, 1, 2}));
  EXPECT_LE(open.size(), 4u);
  for (int fd : open) {
    EXPECT_NE(fd, leaked[0]);
    EXPECT_NE(fd, leaked[1]);
  }
  EXPECT_EQ(Slurp(dir.File("streams")), "/dev/null\n/dev/null\n/dev/null\n");
  char real[4096];
  ASSERT_NE(::realpath(dir.path().c_str(), real), nullptr);
  EXPECT_EQ(Slurp(dir.File("cwd")), std::string(real) + "\n");
  EXPECT_EQ(Slurp(dir.File("env")), "inherited");

  // Its end is collected without this process waiting for it.
  bool clean = false;
  for (int i = 0; i < 500 && !clean; ++i) {
    clean = ZombieChildren().empty();
    if (!clean) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(clean);
}

TEST(LauncherTest, AProgramThatCannotStartIsAnError) {
  TempDir dir;
  Error err = StartDetached(dir.File("missing"), {"missing"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "No such file or directory");
  std::string notExecutable = dir.File("plain");
  testing::WriteFile(notExecutable, std::string("data"));
  err = StartDetached(notExecutable, {"plain"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "Permission denied");
}

}  // namespace
}  // namespace tarvolen
