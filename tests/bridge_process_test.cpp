// Drives the backend through the headless tarvolen-bridge executable, as a
// script would: one request a line in, one answer or event a line out.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_fixture.h"

namespace tarvolen {
namespace {

using namespace std::string_literals;

using nlohmann::json;
using testing::WriteFile;

// One running tarvolen-bridge with pipes on its standard input and output.
class BridgeProcess {
 public:
  // fileSizeLimit: the largest file the bridge may write, as a shell's
  // ulimit -f sets it.
  explicit BridgeProcess(std::vector<std::string> args = {}, std::optional<rlim_t> fileSizeLimit = std::nullopt) {
    // A bridge that died must fail the test, not end the test program.
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      if (fileSizeLimit) {
        struct rlimit limit;
        ::getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = *fileSizeLimit;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // As a shell leaves it, whatever this test program chose: the bridge
        // must see to the signal itself.
        ::signal(SIGXFSZ, SIG_DFL);
      }
      std::vector<char*> argv;
      std::string path = TARVOLEN_BRIDGE_PATH;
      argv.push_back(path.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(path.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~BridgeProcess() {
    CloseInput();
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
  }

  void SendRaw(const std::string& line) {
    std::string text = line + "\n";
    ASSERT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void Send(const json& request) { SendRaw(request.dump()); }

  // The next output line, or nullopt after the timeout or at the end.
  std::optional<json> Next(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto line = NextLine(timeout);
    if (!line) return std::nullopt;
    return json::parse(*line);
  }
  // The same, as the text sent.
  std::optional<std::string> NextLine(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = ::read(out_, chunk, sizeof(chunk));
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Sends a call and answers the next line that is not an event.
  json Call(const std::string& method, const json& args = json::array()) {
    Send({{"method", method}, {"args", args}});
    for (;;) {
      auto line = Next();
      if (!line) return json{{"error", "no answer"}};
      if (!line->contains("event")) return *line;
      events_.push_back(*line);
    }
  }

  void CloseInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // Waits for the process to end on its own and answers its exit status.
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::vector<json> events_;

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

json Ok(const json& result) { return json{{"result", result}}; }
json Err(const std::string& message) { return json{{"error", message}}; }

class BridgeProcessTest : public testing::AppFixture {};

TEST_F(BridgeProcessTest, OpenEditReadSaveAndExport) {
  std::string path = files_.File("f.bin");
  WriteFile(path, "0123456789");
  BridgeProcess bridge;
  EXPECT_EQ(bridge.Call("ReadRange", {0, 1}), Err("no active document"));
  json opened = bridge.Call("OpenFileAtPath", {path});
  EXPECT_EQ(opened["result"]["fileName"], "f.bin");
  EXPECT_EQ(opened["result"]["size"], 10);
  EXPECT_EQ(bridge.Call("Edit", {0, 2, "41 42"})["result"]["modified"], true);
  EXPECT_EQ(bridge.Call("ReadRange", {0, 4}), Ok("41423233"));
  EXPECT_EQ(bridge.Call("Edit", {0, 1, "4G"})["error"].get<std::string>().rfind("invalid hex data: ", 0), 0u);

  bridge.Send({{"dialog", files_.File("part.bin")}});
  EXPECT_EQ(bridge.Call("SaveSelectionToFile", {1, 3}), Ok(files_.File("part.bin")));
  EXPECT_EQ(ReadText(files_.File("part.bin")), "B23");

  bridge.Send({{"dialog", ""}});
  EXPECT_EQ(bridge.Call("AppendSelectionToFile", {1, 3}), Ok(""));
  bridge.Send({{"dialogError", "chooser crashed"}});
  EXPECT_EQ(bridge.Call("SaveAs"), Err("chooser crashed"));

  EXPECT_EQ(bridge.Call("Save")["result"]["modified"], false);
  EXPECT_EQ(ReadText(path), "AB23456789");
  EXPECT_EQ(bridge.Call("GetConfig")["result"]["recentFiles"], json::array({path}));
  bridge.CloseInput();
  EXPECT_EQ(bridge.Wait(), 0);
}

TEST_F(BridgeProcessTest, APathWithAnEscapedNulIsRefusedAndNothingIsWritten) {
  std::string path = files_.File("doc.bin");
  WriteFile(path, "0123456789");
  BridgeProcess bridge;
  // The JSON escape arrives as a NUL byte inside the text.
  bridge.SendRaw(R"({"method": "OpenFileAtPath", "args": [")" + path + R"(\u0000zzz"]})");
  EXPECT_EQ(bridge.Next(), Err("Invalid argument"));
  EXPECT_EQ(bridge.Call("GetStatus")["result"]["hasActive"], false);
  EXPECT_EQ(bridge.Call("SaveLabels", json::array({json::array({{{"name", "l"}, {"start", 0}, {"end", 1}}})})),
            Err("no active document"));
  EXPECT_EQ(ReadText(path), "0123456789");
  EXPECT_FALSE(Exists(path + ".tarvolen"));
  bridge.CloseInput();
  EXPECT_EQ(bridge.Wait(), 0);
}

TEST_F(BridgeProcessTest, MalformedLinesAreAnsweredAndTheSessionGoesOn) {
  BridgeProcess bridge;
  bridge.SendRaw("this is not json");
  EXPECT_EQ(bridge.Next(), Err("invalid request: not a JSON object"));
  bridge.SendRaw("[1, 2]");
  EXPECT_EQ(bridge.Next(), Err("invalid request: not a JSON object"));
  bridge.SendRaw("{\"args\": []}");
  EXPECT_EQ(bridge.Next(), Err("invalid request: no method"));
  bridge.SendRaw("{\"dialog\": 5}");
  EXPECT_EQ(bridge.Next(), Err("invalid request: dialog answer must be a text"));
  bridge.SendRaw("");  // blank lines are skipped
  EXPECT_EQ(bridge.Call("ReadRange", {"x", 1}), Err("argument 1 of ReadRange: want an integer, got string"));
  EXPECT_EQ(bridge.Call("Nope"), Err("unknown method: Nope"));
  bridge.SendRaw("{\"method\": \"GetStatus\"}");  // no args at all
  EXPECT_EQ(bridge.Next().value()["result"]["hasActive"], false);
  bridge.CloseInput();
  EXPECT_EQ(bridge.Wait(), 0);
}

// A line is JSON as a whole: a NUL byte does not end it early, it makes the
// line invalid, and nothing after or before it runs.
TEST_F(BridgeProcessTest, ALineWithANulByteIsInvalidAndNothingRuns) {
  std::string path = files_.File("f.bin");
  WriteFile(path, "0123456789");
  BridgeProcess bridge;
  ASSERT_EQ(bridge.Call("OpenFileAtPath", {path})["result"]["size"], 10);
  const std::string lines[] = {
      R"({"method":"ReadRange","args":[0,2]})" "\0"s R"({"method":"Edit","args":[0,1,"41"]})",
      R"({"method":"Edit","args":[0,1,"41"]})" "\0"s,
      R"({"method":"Edit","args":[0,1,"41")" "\0"s "]}",
      "\0"s R"({"method":"Edit","args":[0,1,"41"]})",
  };
  for (const std::string& line : lines) {
    bridge.SendRaw(line);
    EXPECT_EQ(bridge.Next(), Err("invalid request: not a JSON object")) << line;
  }
  EXPECT_EQ(bridge.Call("GetStatus")["result"]["modified"], false);
  EXPECT_EQ(bridge.Call("ReadRange", {0, 2}), Ok("3031"));
  bridge.CloseInput();
  EXPECT_EQ(bridge.Wait(), 0);
}

// 100,000 nested lists once overflowed the stack while the arguments were
// copied; they are refused with an error and the process goes on.
TEST_F(BridgeProcessTest, DeeplyNestedArgumentsAreRefused) {
  BridgeProcess bridge;
  const int levels = 100000;
  std::string line = R"({"method":"GetStatus","args":)";
  line += std::string(levels, '[') + std::string(levels, ']') + "}";
  bridge.SendRaw(line);
  EXPECT_EQ(bridge.NextLine(), R"({"error":"invalid request: nested deeper than 64 levels"})");
  EXPECT_EQ(bridge.Call("GetStatus")["result"]["hasActive"], false);
  bridge.CloseInput();
  EXPECT_EQ(bridge.Wait(), 0);
}

// Lines carry records with their keys in the order of their fields, events
// included.
TEST_F(BridgeProcessTest, LinesAreTheAnswersTextInFieldOrder) {
  std::string path = files_.File("d.bin");
  WriteFile(path, "abc");
  BridgeProcess bridge;
  const std::string status = R"({"filePath":")" + path +
                             R"(","fileName":"d.bin","size":3,"modified":false,"canUndo":false,"canRedo":false,"hasActive":true})";
  bridge.Send({{"method", "OpenFileAtPath"}, {"args", {path}}});
  EXPECT_EQ(bridge.NextLine(), R"({"result":)" + status + "}");
  bridge.Send({{"method", "CloseActiveFile"}, {"args", json::array()}});
  EXPECT_EQ(bridge.NextLine(),
            R"({"result":{"filePath":"","fileName":"","size":0,"modified":false,"canUndo":false,"canRedo":false,"hasActive":false}})");
  bridge.Send({{"method", "HandleFileDrop"}, {"args", {path}}});
  EXPECT_EQ(bridge.NextLine(), R"({"event":"file-dropped","data":[)" + status + "]}");
  EXPECT_EQ(bridge.NextLine(), R"({"result":null})");
  bridge.Send({{"method", "ReadRange"}, {"args", {0, 3}}});
  EXPECT_EQ(bridge.NextLine(), R"({"result":"616263"})");
  bridge.Send({{"method", "ReadRange"}, {"args", {9, 3}}});
  EXPECT_EQ(bridge.NextLine(), R"({"error":"EOF"})");
}

// Under a file-size limit a write past it must fail like one on a full disk,
// not end the process: every writer answers "File too large", leaves no
// temporary file, and the unsaved edits stay.
TEST_F(BridgeProcessTest, WritesPastAFileSizeLimitFailAndTheEditsStay) {
  const std::string path = files_.File("f.bin");
  WriteFile(path, "0123456789");
  WriteFile(files_.File("log.bin"), "");
  BridgeProcess bridge({}, 4096);
  ASSERT_EQ(bridge.Call("OpenFileAtPath", {path})["result"]["size"], 10);
  std::string hex;
  for (int i = 0; i < 8192; ++i) hex += "AA";
  ASSERT_EQ(bridge.Call("Edit", {0, 0, hex})["result"]["modified"], true);

  json config = {{"recentFiles", json::array()}, {"groupSize", 8}, {"activeViewers", nullptr}, {"offsetMode", "dec"}};
  for (int i = 0; i < 100; ++i) config["recentFiles"].push_back(files_.File("recent-file-" + std::to_string(i)));
  json labels = json::array();
  for (int i = 0; i < 100; ++i) labels.push_back({{"name", "label " + std::to_string(i)}, {"start", i}, {"end", i}});
  const std::string tooLarge = std::strerror(EFBIG);
  struct Case {
    std::optional<std::string> dialog;
    std::string method;
    json args;
    std::string error;
  };
  const Case cases[] = {
      {std::nullopt, "Save", json::array(), tooLarge},
      {files_.File("as.bin"), "SaveAs", json::array(), tooLarge},
      {files_.File("part.bin"), "SaveSelectionToFile", {0, 8192}, "failed to write to file: " + tooLarge},
      {files_.File("log.bin"), "AppendSelectionToFile", {0, 8192}, "failed to append to file: " + tooLarge},
      {std::nullopt, "SaveConfig", {config}, tooLarge},
      {std::nullopt, "SaveLabels", {labels}, tooLarge},
  };
  for (const auto& c : cases) {
    if (c.dialog) bridge.Send({{"dialog", *c.dialog}});
    EXPECT_EQ(bridge.Call(c.method, c.args), Err(c.error)) << c.method;
  }
  json status = bridge.Call("GetStatus")["result"];
  EXPECT_EQ(status["filePath"], path);
  EXPECT_EQ(status["size"], 8192 + 10);
  EXPECT_EQ(status["modified"], true);
  EXPECT_EQ(bridge.Call("ReadRange", {8191, 3}), Ok("AA3031"));
  EXPECT_EQ(ReadText(path), "0123456789");
  EXPECT_EQ(testing::TemporaryFiles(files_.path()), std::vector<std::string>{});
  EXPECT_EQ(testing::TemporaryFiles(home_.path() + "/.tarvolen"), std::vector<std::string>{});
  EXPECT_EQ(bridge.Call("GetConfig")["result"]["groupSize"], 4);
  bridge.CloseInput();
  EXPECT_EQ(bridge.Wait(), 0);
}

TEST_F(BridgeProcessTest, StartupOpensTheGivenFileOrTheMostRecentOne) {
  std::string path = files_.File("start.bin");
  WriteFile(path, "xyz");
  {
    BridgeProcess bridge({"--startup", path});
    json status = bridge.Call("GetStatus")["result"];
    EXPECT_EQ(status["filePath"], path);
    EXPECT_EQ(status["hasActive"], true);
  }
  {
    // No start-up file this time: the most recent file opens.
    BridgeProcess bridge({"--startup"});
    EXPECT_EQ(bridge.Call("GetStatus")["result"]["filePath"], path);
  }
  {
    // Without --startup nothing is opened.
    BridgeProcess bridge({path});
    EXPECT_EQ(bridge.Call("GetStatus")["result"]["hasActive"], false);
  }
}

TEST_F(BridgeProcessTest, TerminalOutputArrivesAsEventLines) {
  const char* oldShell = std::getenv("SHELL");
  std::string saved = oldShell ? oldShell : "";
  ::setenv("SHELL", "/bin/sh", 1);
  BridgeProcess bridge;
  if (oldShell) {
    ::setenv("SHELL", saved.c_str(), 1);
  } else {
    ::unsetenv("SHELL");
  }
  json created = bridge.Call("CreateTerminal", {80, 24, ""});
  ASSERT_TRUE(created.contains("result")) << created.dump();
  const std::string id = created["result"]["id"];
  EXPECT_EQ(created["result"]["cwd"], home_.path());
  EXPECT_EQ(bridge.Call("WriteTerminal", {id, "echo bridge-$((40+2))\n"}), Ok(nullptr));

  // Events come as their own lines, between or after answers.
  std::string text;
  auto collect = [&](const json& line) {
    if (line.value("event", "") == "terminal:data:" + id) text += line["data"][0].get<std::string>();
  };
  for (const auto& e : bridge.events_) collect(e);
  while (text.find("bridge-42") == std::string::npos) {
    auto line = bridge.Next();
    ASSERT_TRUE(line) << "no output; so far: " << text;
    ASSERT_TRUE(line->contains("event")) << line->dump();
    collect(*line);
  }
  EXPECT_EQ(bridge.Call("CloseTerminal", {id}), Ok(nullptr));
  bool exited = false;
  for (const auto& e : bridge.events_) exited |= e.value("event", "") == "terminal:exit:" + id;
  while (!exited) {
    auto line = bridge.Next();
    ASSERT_TRUE(line) << "no exit event";
    exited = line->value("event", "") == "terminal:exit:" + id;
    if (exited) {
      EXPECT_TRUE((*line)["data"].is_array());
    }
  }
  bridge.CloseInput();
  EXPECT_EQ(bridge.Wait(), 0);
}

}  // namespace
}  // namespace tarvolen
