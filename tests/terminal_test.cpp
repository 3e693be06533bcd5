// Terminal sessions on real pseudo-terminals running /bin/sh.
//
// Every wait is bounded: a shell or a close that hangs fails the test instead
// of stalling the run. The bounds are generous; nothing here measures speed.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "terminal/pty_unix.h"
#include "terminal/session.h"
#include "test_util.h"
#include "util/utf8.h"

namespace tarvolen {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using tarvolen::testing::BlockedOn;
using tarvolen::testing::TempDir;
using tarvolen::testing::WaitUntilBlocked;
using tarvolen::testing::Worker;

constexpr auto kBound = seconds(30);

struct Event {
  std::string name;
  nlohmann::json data;
};

// Collects what an emitter receives. Held by shared pointer in the emitter,
// so a reader that outlives a failed test never touches freed memory.
class EventLog : public std::enable_shared_from_this<EventLog> {
 public:
  static std::shared_ptr<EventLog> Make() { return std::make_shared<EventLog>(); }

  EventEmitter Emitter() {
    std::shared_ptr<EventLog> self = shared_from_this();
    return [self](const std::string& name, const nlohmann::json& data) {
      std::lock_guard<std::mutex> lock(self->mu_);
      self->events_.push_back({name, data});
      self->cv_.notify_all();
    };
  }

  std::vector<Event> Events(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu_);
    return EventsLocked(id);
  }

  // The text of id's data events, concatenated.
  std::string Text(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu_);
    return TextLocked(id);
  }

  // Waits until id's output contains needle; false when it never does.
  bool WaitForText(const std::string& id, const std::string& needle) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kBound,
                        [&] { return TextLocked(id).find(needle) != std::string::npos; });
  }

  // Waits until id's output matches re; the first group of the first match.
  std::optional<std::string> WaitForMatch(const std::string& id, const std::regex& re) {
    std::unique_lock<std::mutex> lock(mu_);
    std::smatch m;
    std::string text;
    bool found = cv_.wait_for(lock, kBound, [&] {
      text = TextLocked(id);
      return std::regex_search(text, m, re);
    });
    if (!found) return std::nullopt;
    return m[1].str();
  }

  // Waits for id's exit event and answers its code.
  std::optional<int64_t> WaitForExit(const std::string& id) {
    std::unique_lock<std::mutex> lock(mu_);
    std::optional<int64_t> code;
    cv_.wait_for(lock, kBound, [&] {
      for (const Event& e : events_) {
        if (e.name == "terminal:exit:" + id) code = e.data.at(0).get<int64_t>();
      }
      return code.has_value();
    });
    return code;
  }

 private:
  std::vector<Event> EventsLocked(const std::string& id) {
    std::vector<Event> out;
    for (const Event& e : events_) {
      if (e.name == "terminal:data:" + id || e.name == "terminal:exit:" + id) out.push_back(e);
    }
    return out;
  }
  std::string TextLocked(const std::string& id) {
    std::string text;
    for (const Event& e : events_) {
      if (e.name == "terminal:data:" + id) text += e.data.at(0).get<std::string>();
    }
    return text;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// Checks the shape of a finished session's events: data events of one text
// value of at most 4096 bytes, then exactly one exit event, last.
void ExpectWellFormed(const std::vector<Event>& events, const std::string& id) {
  ASSERT_FALSE(events.empty());
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].name, "terminal:data:" + id) << "event " << i << " after the exit event";
    ASSERT_TRUE(events[i].data.is_array());
    ASSERT_EQ(events[i].data.size(), 1u);
    ASSERT_TRUE(events[i].data[0].is_string());
    EXPECT_LE(events[i].data[0].get<std::string>().size(), 3u * 4096u);
  }
  EXPECT_EQ(events.back().name, "terminal:exit:" + id);
  ASSERT_EQ(events.back().data.size(), 1u);
  EXPECT_TRUE(events.back().data[0].is_number_integer());
}

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Runs fn on a thread of its own and waits for it within the bound. A call
// that never returns aborts the test program with a message, so CI reports a
// failure rather than waiting forever.
template <typename T>
T Bounded(const char* what, std::function<T()> fn) {
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> result = promise->get_future();
  std::thread([promise, fn = std::move(fn)] { promise->set_value(fn()); }).detach();
  if (result.wait_for(kBound) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not return\n", what);
    std::abort();
  }
  return result.get();
}

void Send(ptyDriver& pty, const std::string& text) {
  int64_t n = -1;
  Error e = pty.Write(text, &n);
  ASSERT_FALSE(e) << e.message();
  EXPECT_EQ(n, static_cast<int64_t>(text.size()));
}

Result<std::unique_ptr<unixPty>> SpawnSh(const std::shared_ptr<EventLog>& log,
                                         const std::string& id, int64_t cols = 80,
                                         int64_t rows = 24, const std::string& cwd = "/") {
  return spawnPty(log ? log->Emitter() : EventEmitter(), id, "/bin/sh", cwd, cols, rows);
}

// The process answers waitpid with ECHILD: it is not a child left unreaped.
void ExpectReaped(pid_t pid) {
  int status;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1) << "shell " << pid << " left unreaped";
  EXPECT_EQ(errno, ECHILD);
}

std::set<std::string> OpenDescriptors() {
  std::set<std::string> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    fds.insert(e.path().filename().string());
  }
  return fds;
}

const std::regex kPid(R"(P=(\d+))");

// Puts the terminal in raw mode and leaves it to a program that reads nothing
// and survives the hang-up, so that the terminal stays open after the shell
// is killed. Answers that program's pid, for the clean-up.
std::optional<std::string> HoldTerminal(const std::shared_ptr<EventLog>& log, const std::string& id,
                                        const std::function<void(const std::string&)>& send) {
  send("trap '' HUP; stty raw -echo; sleep 60 & echo \"H=$!\"; wait\n");
  return log->WaitForMatch(id, std::regex(R"(H=(\d+))"));
}

// The reader closes the master side just after it has sent the exit event;
// waits for that.
void WaitUntilClosed(const std::function<Error()>& resize) {
  auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!resize() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
}

TEST(PtyTest, EchoRoundTripThroughTheShell) {
  auto log = EventLog::Make();
  auto pty = SpawnSh(log, "term-t");
  ASSERT_TRUE(pty.ok()) << pty.error().message();
  Send(*pty.value(), "echo X$((6*7))Y\n");
  EXPECT_TRUE(log->WaitForText("term-t", "X42Y"));
  Send(*pty.value(), "exit\n");
  EXPECT_EQ(log->WaitForExit("term-t"), 0);
  ExpectWellFormed(log->Events("term-t"), "term-t");
}

// How the shell ends decides the exit code; in every case the reader reaps
// it and sends one exit event after the last data event.
TEST(PtyTest, ExitCodeAndReaping) {
  struct Case {
    const char* name;
    const char* input;  // null: end it with Close
    int64_t code;
  };
  const Case cases[] = {
      {"exit 0", "exit 0\n", 0},
      {"exit 3", "exit 3\n", 3},
      {"exit 255", "exit 255\n", 255},
      {"killed by a signal", "kill -KILL $$\n", -1},
      {"closed", nullptr, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = EventLog::Make();
    auto pty = SpawnSh(log, "term-x");
    ASSERT_TRUE(pty.ok()) << pty.error().message();
    Send(*pty.value(), "echo P=$$\n");
    std::optional<std::string> pid = log->WaitForMatch("term-x", kPid);
    ASSERT_TRUE(pid.has_value());
    if (c.input) {
      Send(*pty.value(), c.input);
    } else {
      EXPECT_FALSE(pty.value()->Close());
    }
    EXPECT_EQ(log->WaitForExit("term-x"), c.code);
    ExpectWellFormed(log->Events("term-x"), "term-x");
    ExpectReaped(std::stoi(*pid));
  }
}

// The size the shell starts with: both counts narrowed to 16 bits first, then
// 0 replaced by 80 columns or 24 rows.
TEST(PtyTest, StartSize) {
  struct Case {
    int64_t cols, rows;
    const char* size;  // as `stty size` prints it: rows, then columns
  };
  const Case cases[] = {
      {0, 0, "24 80"},
      {132, 50, "50 132"},
      {100, 65536, "24 100"},
      {65536, 30, "30 80"},
      {90, -1, "65535 90"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cols) + "x" + std::to_string(c.rows));
    auto log = EventLog::Make();
    auto pty = SpawnSh(log, "term-s", c.cols, c.rows);
    ASSERT_TRUE(pty.ok()) << pty.error().message();
    Send(*pty.value(), "echo \"S$(stty size)E\"; exit\n");
    EXPECT_TRUE(log->WaitForText("term-s", std::string("S") + c.size + "E"))
        << log->Text("term-s");
    EXPECT_EQ(log->WaitForExit("term-s"), 0);
  }
}

// A resize replaces counts of 0 or less by the defaults before narrowing.
TEST(PtyTest, ResizeSeenByTheShell) {
  struct Case {
    int64_t cols, rows;
    const char* size;
  };
  const Case cases[] = {
      {-5, 0, "24 80"},
      {70000, 30, "30 4464"},
      {120, 40, "40 120"},
      {100, -1, "24 100"},
  };
  auto log = EventLog::Make();
  auto pty = SpawnSh(log, "term-r", 10, 10);
  ASSERT_TRUE(pty.ok()) << pty.error().message();
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cols) + "x" + std::to_string(c.rows));
    ASSERT_FALSE(pty.value()->Resize(c.cols, c.rows));
    // The round number tells this answer from the previous ones.
    std::string tag = "R" + std::to_string(++round);
    Send(*pty.value(), "echo \"" + tag + "[$(stty size)]\"\n");
    EXPECT_TRUE(log->WaitForText("term-r", tag + "[" + c.size + "]")) << log->Text("term-r");
  }
  EXPECT_FALSE(pty.value()->Close());
  EXPECT_EQ(log->WaitForExit("term-r"), -1);
}

TEST(PtyTest, TerminalVariablesReplaceInheritedOnes) {
  ScopedEnv term("TERM", "dumb");
  ScopedEnv colorterm("COLORTERM", "16");
  auto log = EventLog::Make();
  auto pty = SpawnSh(log, "term-e");
  ASSERT_TRUE(pty.ok()) << pty.error().message();
  // Each variable reaches the shell exactly once, with the new value.
  Send(*pty.value(),
       "echo \"T=$TERM C=$COLORTERM N=$(env | grep -c -e '^TERM=' -e '^COLORTERM=')\"; exit\n");
  EXPECT_TRUE(log->WaitForText("term-e", "T=xterm-256color C=truecolor N=2")) << log->Text("term-e");
  EXPECT_EQ(log->WaitForExit("term-e"), 0);
}

// The shell's argument zero is the shell text as given (a bare name is found
// in PATH); it runs in the directory given. Empty arguments take SHELL and
// HOME.
TEST(PtyTest, ShellAndWorkingDirectory) {
  TempDir dir, home;
  ScopedEnv shellEnv("SHELL", "/bin/sh");
  ScopedEnv homeEnv("HOME", home.path().c_str());
  struct Case {
    std::string shell, cwd, argZero, startedIn;
  };
  const std::vector<Case> cases = {
      {"sh", dir.path(), "sh", dir.path()},
      {"/bin/sh", dir.path(), "/bin/sh", dir.path()},
      {"", "", "/bin/sh", home.path()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("shell '" + c.shell + "', cwd '" + c.cwd + "'");
    auto log = EventLog::Make();
    auto pty = spawnPty(log->Emitter(), "term-b", c.shell, c.cwd, 80, 24);
    ASSERT_TRUE(pty.ok()) << pty.error().message();
    Send(*pty.value(), "echo \"Z=$0 D=$(pwd -P)|\"; exit\n");
    std::string expected =
        "Z=" + c.argZero + " D=" + std::filesystem::canonical(c.startedIn).string() + "|";
    EXPECT_TRUE(log->WaitForText("term-b", expected)) << log->Text("term-b");
    EXPECT_EQ(log->WaitForExit("term-b"), 0);
  }
}

// A start that fails in the parent or in the child answers an error, leaves no
// descriptor open and no child unreaped, and sends nothing.
TEST(PtyTest, FailedStart) {
  TempDir dir;
  tarvolen::testing::WriteFile(dir.File("not-executable"), "echo never\n");
  ScopedEnv path("PATH", "/usr/bin:/bin");
  struct Case {
    std::string shell, cwd, error;
  };
  const std::vector<Case> cases = {
      {"/bin/sh", dir.File("missing"),
       "failed to start pty: chdir " + dir.File("missing") + ": No such file or directory"},
      {"/bin/sh", dir.File("not-executable"),
       "failed to start pty: chdir " + dir.File("not-executable") + ": Not a directory"},
      {dir.File("no-shell"), dir.path(),
       "failed to start pty: exec " + dir.File("no-shell") + ": No such file or directory"},
      {dir.File("not-executable"), dir.path(),
       "failed to start pty: exec " + dir.File("not-executable") + ": Permission denied"},
      {"no-such-shell-anywhere", dir.path(),
       "failed to start pty: no-such-shell-anywhere: executable file not found in PATH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shell + " in " + c.cwd);
    std::set<std::string> before = OpenDescriptors();
    auto log = EventLog::Make();
    auto pty = spawnPty(log->Emitter(), "term-f", c.shell, c.cwd, 80, 24);
    ASSERT_FALSE(pty.ok());
    EXPECT_EQ(pty.error().message(), c.error);
    for (const std::string& fd : OpenDescriptors()) {
      EXPECT_TRUE(before.count(fd)) << "descriptor " << fd << " left open";
    }
    int status;
    EXPECT_LE(::waitpid(-1, &status, WNOHANG), 0) << "failed child left unreaped";
    EXPECT_TRUE(log->Events("term-f").empty());
  }
}

// Output is forwarded in reads of at most 4096 bytes, in order, all before the
// exit event.
TEST(PtyTest, LargeOutputArrivesInOrderInBoundedChunks) {
  auto log = EventLog::Make();
  auto pty = SpawnSh(log, "term-c");
  ASSERT_TRUE(pty.ok()) << pty.error().message();
  Send(*pty.value(),
       "i=0; while [ $i -lt 2000 ]; do printf 'L%04d\\n' $i; i=$((i+1)); done; "
       "head -c 10000 /dev/zero | tr '\\0' x; exit 7\n");
  EXPECT_EQ(log->WaitForExit("term-c"), 7);
  std::vector<Event> events = log->Events("term-c");
  ExpectWellFormed(events, "term-c");
  for (const Event& e : events) {
    if (e.data[0].is_string()) {
      EXPECT_LE(e.data[0].get<std::string>().size(), 4096u);
    }
  }
  std::string text = log->Text("term-c");
  size_t pos = text.find("exit 7");  // past the echo of the command line
  ASSERT_NE(pos, std::string::npos);
  for (int i = 0; i < 2000; ++i) {
    char line[16];
    std::snprintf(line, sizeof line, "L%04d\r\n", i);
    size_t next = text.find(line, pos);
    ASSERT_NE(next, std::string::npos) << "line " << i << " missing or out of order";
    pos = next + 1;
  }
  EXPECT_NE(text.find(std::string(10000, 'x'), pos), std::string::npos);
}

TEST(PtyTest, OutputThatIsNotUtf8BecomesReplacementCharacters) {
  auto log = EventLog::Make();
  auto pty = SpawnSh(log, "term-u");
  ASSERT_TRUE(pty.ok()) << pty.error().message();
  Send(*pty.value(), "printf 'A\\342\\202\\254B\\377C\\n'; exit\n");
  EXPECT_TRUE(log->WaitForText("term-u", "A\u20ACB\uFFFDC")) << log->Text("term-u");
  EXPECT_EQ(log->WaitForExit("term-u"), 0);
}

TEST(PtyTest, ValidUtf8) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"ascii", "plain\r\n", "plain\r\n"},
      {"every length", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"lone byte", "a\xFF" "b", "a" + R + "b"},
      {"character cut at the end", "x\xE2\x82", "x" + R + R},
      {"rest of a cut character", "\xAC" "y", R + "y"},
      {"overlong", "\xC0\xAF\xE0\x80\xAF", R + R + R + R + R},
      {"surrogate", "\xED\xA0\x80", R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"largest", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"bad continuation", "\xE2\x28\xA1", R + "(" + R},
      {"nul kept", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidUtf8(c.in), c.out) << c.name;
  }
}

// Without an emitter the shell still runs, takes input and is reaped.
TEST(PtyTest, NoEmitter) {
  TempDir dir;
  auto pty = SpawnSh(nullptr, "term-n", 80, 24, dir.path());
  ASSERT_TRUE(pty.ok()) << pty.error().message();
  Send(*pty.value(), "echo $$ > pid.tmp && mv pid.tmp pid; exit 0\n");
  const std::string pidFile = dir.File("pid");
  auto deadline = std::chrono::steady_clock::now() + kBound;
  pid_t pid = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(pidFile)) {
      auto bytes = tarvolen::testing::ReadFile(pidFile);
      pid = std::stoi(std::string(bytes.begin(), bytes.end()));
      break;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_GT(pid, 0) << "the shell never ran the command";
  // Reaped by the reader: kill(pid, 0) fails once the process is gone.
  while (std::chrono::steady_clock::now() < deadline && ::kill(pid, 0) == 0) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_NE(::kill(pid, 0), 0) << "shell never reaped";
  EXPECT_FALSE(pty.value()->Close());
}

// After the shell has gone, or after a close, writes and resizes fail with the
// closed-file error, and closing again answers none.
TEST(PtyTest, OperationsAfterTheEnd) {
  for (bool closeFirst : {false, true}) {
    SCOPED_TRACE(closeFirst ? "closed" : "shell exited");
    auto log = EventLog::Make();
    auto pty = SpawnSh(log, "term-a");
    ASSERT_TRUE(pty.ok()) << pty.error().message();
    if (closeFirst) {
      EXPECT_FALSE(pty.value()->Close());
    } else {
      Send(*pty.value(), "exit 2\n");
    }
    ASSERT_TRUE(log->WaitForExit("term-a").has_value());
    unixPty* p = pty.value().get();
    WaitUntilClosed([p] { return p->Resize(80, 24); });
    int64_t n = -1;
    Error w = pty.value()->Write("echo\n", &n);
    EXPECT_EQ(w.message(), Error::Closed().message());
    EXPECT_EQ(n, 0);
    EXPECT_EQ(pty.value()->Resize(80, 24).message(), Error::Closed().message());
    EXPECT_FALSE(pty.value()->Close());
    EXPECT_FALSE(pty.value()->Close());
    ExpectWellFormed(log->Events("term-a"), "term-a");
  }
}

// A program the shell left running keeps the terminal open, so no hang-up
// would ever wake the reader: the close must end it all the same.
TEST(PtyTest, CloseWhileReaderIsWaiting) {
  auto log = EventLog::Make();
  auto pty = SpawnSh(log, "term-w");
  ASSERT_TRUE(pty.ok()) << pty.error().message();
  Send(*pty.value(), "sleep 60 & echo B=$!\n");
  std::optional<std::string> bg = log->WaitForMatch("term-w", std::regex(R"(B=(\d+))"));
  ASSERT_TRUE(bg.has_value());
  unixPty* p = pty.value().get();
  EXPECT_FALSE(Bounded<Error>("Close", [p] { return p->Close(); }));
  EXPECT_EQ(log->WaitForExit("term-w"), -1);
  ::kill(std::stoi(*bg), SIGKILL);
  ExpectWellFormed(log->Events("term-w"), "term-w");
}

// A write blocked on a terminal whose program reads nothing ends with the
// close, and the close itself does not wait behind it.
TEST(PtyTest, CloseWhileWriteIsBlocked) {
  auto log = EventLog::Make();
  auto pty = SpawnSh(log, "term-b");
  ASSERT_TRUE(pty.ok()) << pty.error().message();
  std::optional<std::string> holder = HoldTerminal(log, "term-b", [&](const std::string& s) {
    Send(*pty.value(), s);
  });
  ASSERT_TRUE(holder.has_value());
  unixPty* p = pty.value().get();
  auto written = std::make_shared<int64_t>(-1);
  Worker<Error> blocked([p, written] { return p->Write(std::string(8 << 20, 'a'), written.get()); });
  // The write has filled the terminal and waits for room.
  EXPECT_TRUE(WaitUntilBlocked(blocked.tid(), BlockedOn::kDescriptor)) << "the write never blocked";
  EXPECT_FALSE(Bounded<Error>("Close", [p] { return p->Close(); }));
  if (blocked.result().wait_for(kBound) != std::future_status::ready) {
    ::kill(std::stoi(*holder), SIGKILL);  // frees the terminal so that the test ends
    FAIL() << "write never returned";
  }
  Error e = blocked.result().get();
  EXPECT_EQ(e.message(), Error::Closed().message());
  EXPECT_GT(*written, 0);
  EXPECT_LT(*written, int64_t{8} << 20);
  EXPECT_EQ(log->WaitForExit("term-b"), -1);
  ::kill(std::stoi(*holder), SIGKILL);
}

// The shell of a second session holds nothing but its own terminal: no master
// side and no slave side of another session, no pipe, and no descriptor this
// process opened without close-on-exec. So the first session's end is seen
// while the second still runs.
TEST(PtyTest, NoDescriptorLeaksIntoAnotherShell) {
  auto log = EventLog::Make();
  auto first = SpawnSh(log, "term-1");
  ASSERT_TRUE(first.ok()) << first.error().message();
  int inheritable = ::open("/dev/null", O_RDONLY);  // deliberately not close-on-exec
  ASSERT_GE(inheritable, 0);
  auto second = SpawnSh(log, "term-2");
  ::close(inheritable);
  ASSERT_TRUE(second.ok()) << second.error().message();

  // ls runs as the shell's child, so the shell holds no pipe of its own while
  // its descriptors are listed.
  Send(*second.value(), "ls -l /proc/$$/fd/; echo \"<$((1))END>\"\n");
  ASSERT_TRUE(log->WaitForText("term-2", "<1END>")) << log->Text("term-2");
  std::string text = log->Text("term-2");
  std::regex target(R"( -> ([^\r\n]*))");
  int count = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), target);
       it != std::sregex_iterator(); ++it) {
    std::string t = (*it)[1].str();
    ++count;
    // Its own terminal, by name or as the controlling terminal.
    EXPECT_TRUE(t.rfind("/dev/pts/", 0) == 0 || t == "/dev/tty") << "the shell holds " << t;
  }
  EXPECT_GE(count, 3);

  Send(*first.value(), "exit 5\n");
  EXPECT_EQ(log->WaitForExit("term-1"), 5);
  Send(*second.value(), "exit 6\n");
  EXPECT_EQ(log->WaitForExit("term-2"), 6);
}

TEST(PtyTest, DefaultShellAndDirectory) {
  std::string firstExisting = "/bin/sh";
  for (const char* s : {"/bin/zsh", "/bin/bash", "/bin/sh"}) {
    struct stat st;
    if (::stat(s, &st) == 0) {
      firstExisting = s;
      break;
    }
  }
  struct ShellCase {
    const char* value;  // null: unset
    std::string shell;
  };
  for (const ShellCase& c : std::vector<ShellCase>{
           {"/bin/bash", "/bin/bash"}, {"fish", "fish"}, {"", firstExisting}, {nullptr, firstExisting}}) {
    ScopedEnv env("SHELL", c.value);
    EXPECT_EQ(getDefaultShell(), c.shell) << (c.value ? c.value : "(unset)");
  }
  const std::string cwd = std::filesystem::current_path().string();
  struct CwdCase {
    const char* value;
    std::string cwd;
  };
  for (const CwdCase& c :
       std::vector<CwdCase>{{"/home/u", "/home/u"}, {"", cwd}, {nullptr, cwd}}) {
    ScopedEnv env("HOME", c.value);
    EXPECT_EQ(getDefaultCwd(), c.cwd) << (c.value ? c.value : "(unset)");
  }
}

// ---- Session manager ----

class RecordingShell : public EventSink {
 public:
  explicit RecordingShell(std::shared_ptr<EventLog> log) : emit_(log->Emitter()) {}
  void EmitEvent(const std::string& name, const nlohmann::ordered_json& data) override {
    emit_(name, data);
  }

 private:
  EventEmitter emit_;
};

class SessionManagerTest : public ::testing::Test {
 protected:
  TempDir home_;
  ScopedEnv shell_{"SHELL", "/bin/sh"};
  ScopedEnv homeEnv_{"HOME", home_.path().c_str()};
  std::shared_ptr<EventLog> log_ = EventLog::Make();
  std::unique_ptr<SessionManager> mgr_ = NewSessionManager();
};

TEST_F(SessionManagerTest, FirstSessionDescription) {
  mgr_->SetEmitter(log_->Emitter());
  Result<SessionInfo> info = mgr_->CreateSession(80, 24, "");
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->ID, "term-1");
  EXPECT_EQ(info->Title, "1: sh");
  EXPECT_EQ(info->Shell, "sh");
  EXPECT_EQ(info->Cwd, home_.path());
  EXPECT_EQ(testing::Text(info.value()), R"({"id":"term-1","title":"1: sh","shell":"sh","cwd":")" +
                                               home_.path() + "\"}");

  // The shell really runs there.
  ASSERT_FALSE(mgr_->WriteSession("term-1", "echo \"D=$(pwd -P)|\"\n"));
  EXPECT_TRUE(log_->WaitForText(
      "term-1", "D=" + std::filesystem::canonical(home_.path()).string() + "|"));
  EXPECT_FALSE(mgr_->CloseSession("term-1"));
  EXPECT_EQ(log_->WaitForExit("term-1"), -1);
}

// The shell's name in the description is the base name of SHELL.
TEST_F(SessionManagerTest, ShellName) {
  mgr_->SetEmitter(log_->Emitter());
  int n = 0;
  for (const char* shell : {"sh", "//bin//sh", "/bin/dash"}) {
    ScopedEnv env("SHELL", shell);
    Result<SessionInfo> info = mgr_->CreateSession(80, 24, "/");
    ASSERT_TRUE(info.ok()) << shell << ": " << info.error().message();
    ++n;
    std::string name = std::string(shell) == "/bin/dash" ? "dash" : "sh";
    EXPECT_EQ(info->Shell, name) << shell;
    EXPECT_EQ(info->Title, std::to_string(n) + ": " + name) << shell;
  }
  mgr_->CloseAll();
  for (int i = 1; i <= n; ++i) EXPECT_EQ(log_->WaitForExit("term-" + std::to_string(i)), -1);
}

// Numbers are taken by every creation, failed ones included, and never
// reused, also not after closing everything.
TEST_F(SessionManagerTest, Numbering) {
  mgr_->SetEmitter(log_->Emitter());
  mgr_->CloseAll();  // nothing to close: changes nothing

  Result<SessionInfo> failed = mgr_->CreateSession(80, 24, home_.File("missing"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message().rfind("failed to start pty: ", 0), 0u)
      << failed.error().message();
  EXPECT_EQ(mgr_->WriteSession("term-1", "x").message(), "terminal session term-1 not found");

  for (const char* id : {"term-2", "term-3", "term-4"}) {
    Result<SessionInfo> info = mgr_->CreateSession(80, 24, "");
    ASSERT_TRUE(info.ok()) << info.error().message();
    EXPECT_EQ(info->ID, id);
    EXPECT_EQ(info->Title, std::string(id).substr(5) + ": sh");
  }
  mgr_->CloseAll();
  for (const char* id : {"term-2", "term-3", "term-4"}) {
    EXPECT_EQ(log_->WaitForExit(id), -1) << id;
    EXPECT_EQ(mgr_->WriteSession(id, "x").message(),
              std::string("terminal session ") + id + " not found");
  }
  Result<SessionInfo> next = mgr_->CreateSession(80, 24, "");
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_EQ(next->ID, "term-5");
  EXPECT_EQ(next->Title, "5: sh");
  EXPECT_FALSE(mgr_->CloseSession("term-5"));
  EXPECT_EQ(log_->WaitForExit("term-5"), -1);
}

TEST_F(SessionManagerTest, UnknownAndClosedSessions) {
  mgr_->SetEmitter(log_->Emitter());
  EXPECT_EQ(mgr_->WriteSession("term-9", "ls\n").message(), "terminal session term-9 not found");
  EXPECT_EQ(mgr_->ResizeSession("term-9", 80, 24).message(),
            "terminal session term-9 not found");
  EXPECT_EQ(mgr_->WriteSession("", "ls\n").message(), "terminal session  not found");
  EXPECT_FALSE(mgr_->CloseSession("term-9"));

  ASSERT_TRUE(mgr_->CreateSession(80, 24, "").ok());
  EXPECT_FALSE(mgr_->CloseSession("term-1"));
  EXPECT_FALSE(mgr_->CloseSession("term-1"));
  EXPECT_EQ(mgr_->WriteSession("term-1", "ls\n").message(), "terminal session term-1 not found");
  EXPECT_EQ(mgr_->ResizeSession("term-1", 80, 24).message(),
            "terminal session term-1 not found");
  EXPECT_EQ(log_->WaitForExit("term-1"), -1);
}

// Writes reach the shell byte for byte and resizes follow the driver's rules.
TEST_F(SessionManagerTest, WriteAndResize) {
  mgr_->SetEmitter(log_->Emitter());
  Result<SessionInfo> info = mgr_->CreateSession(0, 0, "");
  ASSERT_TRUE(info.ok()) << info.error().message();
  ASSERT_FALSE(mgr_->WriteSession("term-1", "echo \"A[$(stty size)]\"\n"));
  EXPECT_TRUE(log_->WaitForText("term-1", "A[24 80]"));
  ASSERT_FALSE(mgr_->ResizeSession("term-1", 70000, -3));
  ASSERT_FALSE(mgr_->WriteSession("term-1", "echo \"B[$(stty size)]\"\n"));
  EXPECT_TRUE(log_->WaitForText("term-1", "B[24 4464]"));
  ASSERT_FALSE(mgr_->WriteSession("term-1", "printf '\\303\\251t\\303\\251\\n'\n"));
  EXPECT_TRUE(log_->WaitForText("term-1", "\u00e9t\u00e9"));
  EXPECT_FALSE(mgr_->CloseSession("term-1"));
  EXPECT_EQ(log_->WaitForExit("term-1"), -1);
}

// A session whose shell has ended stays registered until it is closed.
TEST_F(SessionManagerTest, EndedSessionStaysRegistered) {
  mgr_->SetEmitter(log_->Emitter());
  ASSERT_TRUE(mgr_->CreateSession(80, 24, "").ok());
  ASSERT_FALSE(mgr_->WriteSession("term-1", "exit 4\n"));
  EXPECT_EQ(log_->WaitForExit("term-1"), 4);
  SessionManager* m = mgr_.get();
  WaitUntilClosed([m] { return m->ResizeSession("term-1", 80, 24); });
  EXPECT_EQ(mgr_->WriteSession("term-1", "ls\n").message(), Error::Closed().message());
  EXPECT_EQ(mgr_->ResizeSession("term-1", 80, 24).message(), Error::Closed().message());
  EXPECT_FALSE(mgr_->CloseSession("term-1"));
  EXPECT_EQ(mgr_->WriteSession("term-1", "ls\n").message(), "terminal session term-1 not found");
  ExpectWellFormed(log_->Events("term-1"), "term-1");
}

// Events go through the emitter installed when a session was created; later
// installations do not move existing sessions.
TEST_F(SessionManagerTest, EmitterPerSession) {
  TempDir work;
  // No emitter: the session works and sends nothing.
  ASSERT_TRUE(mgr_->CreateSession(80, 24, work.path()).ok());
  ASSERT_FALSE(mgr_->WriteSession("term-1", "echo one > one.tmp && mv one.tmp one\n"));

  auto viaShell = EventLog::Make();
  RecordingShell shell(viaShell);
  mgr_->SetContext(&shell);
  ASSERT_TRUE(mgr_->CreateSession(80, 24, "").ok());
  mgr_->SetEmitter(log_->Emitter());
  ASSERT_TRUE(mgr_->CreateSession(80, 24, "").ok());
  mgr_->SetContext(nullptr);
  ASSERT_TRUE(mgr_->CreateSession(80, 24, "").ok());

  for (const char* id : {"term-2", "term-3", "term-4"}) {
    ASSERT_FALSE(mgr_->WriteSession(id, std::string("echo \"I=") + id + "$((1))\"\n"));
  }
  EXPECT_TRUE(viaShell->WaitForText("term-2", "I=term-21"));
  EXPECT_TRUE(log_->WaitForText("term-3", "I=term-31"));
  auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!std::filesystem::exists(work.File("one")) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_TRUE(std::filesystem::exists(work.File("one")));

  mgr_->CloseAll();
  EXPECT_EQ(viaShell->WaitForExit("term-2"), -1);
  EXPECT_EQ(log_->WaitForExit("term-3"), -1);
  // term-4 had the context of nothing, term-1 no emitter at all; term-3's
  // emitter saw only its own session.
  for (const char* id : {"term-1", "term-2", "term-4"}) EXPECT_TRUE(log_->Events(id).empty()) << id;
  for (const char* id : {"term-1", "term-3", "term-4"}) {
    EXPECT_TRUE(viaShell->Events(id).empty()) << id;
  }
}

// The shell's foreground program reads nothing, so a large write blocks while
// holding the session. Closing the session, or all of them, still returns,
// the blocked write fails, and a write that waited behind it learns that the
// session was closed.
TEST_F(SessionManagerTest, CloseWhileWriteIsBlocked) {
  mgr_->SetEmitter(log_->Emitter());
  for (bool all : {false, true}) {
    SCOPED_TRACE(all ? "CloseAll" : "CloseSession");
    Result<SessionInfo> info = mgr_->CreateSession(80, 24, "");
    ASSERT_TRUE(info.ok()) << info.error().message();
    const std::string id = info->ID;
    std::optional<std::string> holder = HoldTerminal(log_, id, [&](const std::string& s) {
      ASSERT_FALSE(mgr_->WriteSession(id, s));
    });
    ASSERT_TRUE(holder.has_value());

    SessionManager* m = mgr_.get();
    // The big write takes the session and waits for the terminal to take
    // more; only a write does that wait, and it holds the session's lock.
    // (Should a wait fail, the close below still frees both writes.)
    Worker<Error> big([m, id] { return m->WriteSession(id, std::string(8 << 20, 'b')); });
    EXPECT_TRUE(WaitUntilBlocked(big.tid(), BlockedOn::kDescriptor)) << "the write never blocked";
    // The second write has found the session and waits for its lock.
    Worker<Error> waiting([m, id] { return m->WriteSession(id, "x"); });
    EXPECT_TRUE(WaitUntilBlocked(waiting.tid(), BlockedOn::kLock))
        << "the second write never waited for the session";

    if (all) {
      Bounded<int>("CloseAll", [m] {
        m->CloseAll();
        return 0;
      });
    } else {
      EXPECT_FALSE(Bounded<Error>("CloseSession", [m, id] { return m->CloseSession(id); }));
    }
    ASSERT_EQ(big.result().wait_for(kBound), std::future_status::ready)
        << "blocked write never returned";
    EXPECT_EQ(big.result().get().message(), Error::Closed().message());
    ASSERT_EQ(waiting.result().wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(waiting.result().get().message(), "terminal session " + id + " is closed");
    EXPECT_EQ(log_->WaitForExit(id), -1);
    ::kill(std::stoi(*holder), SIGKILL);
    EXPECT_EQ(mgr_->ResizeSession(id, 80, 24).message(), "terminal session " + id + " not found");
  }
}

// Creations from several threads at once get distinct numbers, each session
// its own shell.
TEST_F(SessionManagerTest, ConcurrentCreation) {
  mgr_->SetEmitter(log_->Emitter());
  constexpr int kThreads = 4, kEach = 2;
  std::vector<std::future<std::vector<std::string>>> workers;
  SessionManager* m = mgr_.get();
  for (int t = 0; t < kThreads; ++t) {
    workers.push_back(std::async(std::launch::async, [m] {
      std::vector<std::string> ids;
      for (int i = 0; i < kEach; ++i) {
        Result<SessionInfo> info = m->CreateSession(80, 24, "");
        if (info.ok()) ids.push_back(info->ID);
      }
      return ids;
    }));
  }
  std::set<std::string> ids;
  for (auto& w : workers) {
    for (const std::string& id : w.get()) EXPECT_TRUE(ids.insert(id).second) << id;
  }
  ASSERT_EQ(ids.size(), static_cast<size_t>(kThreads * kEach));
  for (int i = 1; i <= kThreads * kEach; ++i) {
    std::string id = "term-" + std::to_string(i);
    ASSERT_TRUE(ids.count(id));
    ASSERT_FALSE(mgr_->WriteSession(id, "echo \"P=$$\"; exit " + std::to_string(i) + "\n"));
  }
  for (int i = 1; i <= kThreads * kEach; ++i) {
    std::string id = "term-" + std::to_string(i);
    EXPECT_EQ(log_->WaitForExit(id), i);
  }
  mgr_->CloseAll();
}

}  // namespace
}  // namespace tarvolen
