/*
 * Tests the App's search, inspector and terminal calls, both directly and through the bridge
 * dispatcher (testing::DispatchParsed), and checks that both routes give the same answers. Search
 * tests write small files through the fixture, open them and compare the hit offsets. Terminal
 * tests point SHELL at /bin/sh for the fixture's lifetime and record every session they create.
 * They poll the fixture shell's recorded events for data and exit notifications. The destructor
 * closes each recorded session and waits for its exit event before it restores SHELL.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "app/app.h"
#include "app/bridge.h"
#include "app_fixture.h"

namespace tarvolen {
namespace {

using nlohmann::json;
using testing::WriteFile;

class AppSearchTest : public testing::AppFixture {};

// The document check comes before the query is parsed: even the malformed "4G" and the empty query
// get "no active document" from Search, while SearchAll succeeds with an empty list.
TEST_F(AppSearchTest, WithoutDocumentSearchFailsButSearchAllAnswersAnEmptyList) {
  for (const char* query : {"41", "4G", "zz", ""}) {
    auto one = app_.Search(query, true, 0, true);
    EXPECT_EQ(one.value(), -1) << query;
    EXPECT_EQ(one.error().message(), "no active document") << query;
    auto all = app_.SearchAll(query, true, 10000);
    ASSERT_TRUE(all.ok()) << query << ": " << all.error().message();
    EXPECT_TRUE(all.value().empty());
  }
  // Through the bridge, the empty result is an empty JSON array rather than null.
  EXPECT_EQ(testing::DispatchParsed(app_, "SearchAll", {"4G", true, 10000}).value(), json::array());
}

// Hex queries drop spaces and ignore letter case, so "d e a d" and "DEAD" both become de ad and
// match at 0 and 4. Text queries match their bytes exactly.
TEST_F(AppSearchTest, QueriesBecomeBytePatterns) {
  // 0  1  2  3  4  5  6  7  8  9  10 11 12
  // de ad be ef de ad 61 62 41 42 20 61 62
  WriteFile(files_.File("s.bin"),
            std::vector<uint8_t>{0xde, 0xad, 0xbe, 0xef, 0xde, 0xad, 'a', 'b', 'A', 'B', ' ', 'a', 'b'});
  ASSERT_TRUE(app_.OpenFileAtPath(files_.File("s.bin")).ok());
  struct Case {
    const char* query;
    bool isHex;
    std::vector<int64_t> hits;
  };
  const Case cases[] = {
      {"de ad be ef", true, {0}},
      {"d e a d", true, {0, 4}},
      {"DEAD", true, {0, 4}},
      {"ab", false, {6, 11}},  // no case folding: never 0x41 0x42
      {" ab", false, {10}},    // spaces of a text query are kept
      {"", true, {}},
      {"   ", true, {}},
      {"", false, {}},
      {"ff", true, {}},
  };
  for (const auto& c : cases) {
    auto all = app_.SearchAll(c.query, c.isHex, 10000);
    ASSERT_TRUE(all.ok()) << c.query << ": " << all.error().message();
    EXPECT_EQ(all.value(), c.hits) << "'" << c.query << "'";
    // The bridge answers a list, never null.
    EXPECT_EQ(testing::DispatchParsed(app_, "SearchAll", {c.query, c.isHex, 10000}).value(), json(c.hits));
  }
  // The third argument caps the number of hits: "dead" occurs at 0 and 4, and a cap of 1 leaves
  // only {0}.
  EXPECT_EQ(app_.SearchAll("dead", true, 1).value(), std::vector<int64_t>{0});

  // Search(query, hex, from, forward): going forward from offset 1 finds the next de ad at 4;
  // going backward from 3 (next line) finds the one at 0.
  EXPECT_EQ(app_.Search("dead", true, 1, true).value(), 4);
  EXPECT_EQ(app_.Search("dead", true, 3, false).value(), 0);
  EXPECT_EQ(app_.Search("ab", false, 0, true).value(), 6);
  // An empty query is not an error; it simply finds nothing and answers -1.
  auto empty = app_.Search("", true, 0, true);
  EXPECT_TRUE(empty.ok());
  EXPECT_EQ(empty.value(), -1);
}

TEST_F(AppSearchTest, InvalidHexQueriesFailWithTheirCause) {
  OpenText("s.bin", "abc");
  // The cases are a non-hex digit, an odd digit count, a tab as separator and a 0x prefix; each
  // must fail on both Search and SearchAll with a cause after the prefix.
  for (const char* query : {"4G", "4", "41\t42", "0x41"}) {
    auto one = app_.Search(query, true, 0, true);
    EXPECT_EQ(one.value(), -1);
    auto all = app_.SearchAll(query, true, 10000);
    for (const Error& err : {one.error(), all.error()}) {
      ASSERT_TRUE(err) << query;
      EXPECT_EQ(err.message().rfind("invalid hex query: ", 0), 0u) << err.message();
      EXPECT_GT(err.message().size(), std::strlen("invalid hex query: "));
    }
    EXPECT_FALSE(testing::DispatchParsed(app_, "SearchAll", {query, true, 10000}).ok());
  }
  // The same text is fine as a plain query.
  EXPECT_TRUE(app_.SearchAll("4G", false, 0).ok());
}

TEST_F(AppSearchTest, InspectorNeedsADocumentAndTravelsWithTheViewersKeys) {
  auto none = app_.Inspect(0);
  EXPECT_EQ(none.error().message(), "no active document");
  // Even on error, the value is a default record whose fields are empty strings.
  EXPECT_EQ(none.value().Int8, "");
  EXPECT_EQ(testing::DispatchParsed(app_, "Inspect", {0}).error().message(), "no active document");

  // The byte ff read as int8 at offset 0 is -1, which the last check looks for at the start of the
  // "int8" string.
  WriteFile(files_.File("i.bin"), std::vector<uint8_t>{0xff, 0x01});
  ASSERT_TRUE(app_.OpenFileAtPath(files_.File("i.bin")).ok());
  json values = testing::DispatchParsed(app_, "Inspect", {0}).value();
  for (const char* key : {"int8", "uint8", "int16_le", "int16_be", "uint16_le", "uint16_be", "int32_le",
                          "int32_be", "uint32_le", "uint32_be", "float32_le", "float32_be", "int64_le",
                          "int64_be", "uint64_le", "uint64_be", "float64_le", "float64_be", "utf8", "utf16_le",
                          "utf16_be"}) {
    EXPECT_TRUE(values.contains(key) && values[key].is_string()) << key;
  }
  // Exactly the 21 listed keys, so the record carries no extra field.
  EXPECT_EQ(values.size(), 21u);
  // Passed through from the engine unchanged.
  EXPECT_EQ(values, testing::JsonOf(app_.activeDocument()->Inspect(0)));
  EXPECT_EQ(values["int8"].get<std::string>().rfind("-1", 0), 0u);
}

// Sessions run /bin/sh so that the tests do not depend on the user's shell.
class AppTerminalTest : public testing::AppFixture {
 protected:
  // The old SHELL is saved so the destructor can put it back, or unset it if there was none.
  AppTerminalTest() {
    if (const char* old = std::getenv("SHELL")) oldShell_ = old;
    ::setenv("SHELL", "/bin/sh", 1);
  }
  ~AppTerminalTest() override {
    // Every reader has sent its last event before the shell goes away.
    for (const auto& id : created_) {
      (void)app_.CloseTerminal(id);
      // Each wait lasts up to 20 seconds and ends once the session's exit event is seen.
      WaitForEvent("terminal:exit:" + id);
    }
    if (oldShell_) {
      ::setenv("SHELL", oldShell_->c_str(), 1);
    } else {
      ::unsetenv("SHELL");
    }
  }

  // The ID is recorded so the destructor closes the session. On failure the test has already
  // failed, and a default SessionInfo is returned.
  SessionInfo Create(const std::string& cwd) {
    auto info = app_.CreateTerminal(80, 24, cwd);
    EXPECT_TRUE(info.ok()) << info.error().message();
    if (!info.ok()) return SessionInfo();
    created_.push_back(info.value().ID);
    return info.value();
  }

  // The text of every data event of id so far, once it holds want.
  bool WaitForEvent(const std::string& name, const std::string& want = "") {
    // Polls every 10 ms for at most 20 s, then answers false.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      // The text is rebuilt on each poll from all events so far. This lets output split across
      // several data events, such as "tarvolen-" and "42", still match.
      std::string text;
      bool seen = false;
      for (const auto& [event, data] : shell_->events()) {
        if (event != name) continue;
        seen = true;
        if (!data.empty() && data[0].is_string()) text += data[0].get<std::string>();
      }
      // An empty want matches as soon as the event has been seen once, which is how exit events
      // without a payload are detected.
      if (seen && text.find(want) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Stays nullopt when SHELL was unset at construction.
  std::optional<std::string> oldShell_;
  std::vector<std::string> created_;
};

// The default working directory is home with no document or an untitled one, the directory of the
// open file otherwise, and "." for a file opened by a bare relative name.
TEST_F(AppTerminalTest, WorkingDirectoryComesFromTheDocumentWhenNoneIsGiven) {
  EXPECT_EQ(app_.GetTerminalDefaultCwd(), home_.path());
  EXPECT_EQ(Create("").Cwd, home_.path());

  app_.CreateNewFile();  // untitled: still the manager's default
  EXPECT_EQ(app_.GetTerminalDefaultCwd(), home_.path());
  EXPECT_EQ(Create("").Cwd, home_.path());

  OpenText("data.bin", "x");
  EXPECT_EQ(app_.GetTerminalDefaultCwd(), files_.path());
  SessionInfo info = Create("");
  EXPECT_EQ(info.Cwd, files_.path());
  // The session's shell is reported by its base name: /bin/sh gives "sh".
  EXPECT_EQ(info.Shell, "sh");
  EXPECT_EQ(Create("/tmp").Cwd, "/tmp");  // a given directory always wins

  // A bare relative file name: the working directory ".".
  std::string cwd = std::filesystem::current_path();
  // The process directory is changed only so the relative open resolves, and it is restored at
  // once so later tests are unaffected.
  std::filesystem::current_path(files_.path());
  ASSERT_TRUE(app_.OpenFileAtPath("data.bin").ok());
  std::filesystem::current_path(cwd);
  EXPECT_EQ(app_.GetTerminalDefaultCwd(), ".");
  EXPECT_EQ(Create("").Cwd, ".");
}

TEST_F(AppTerminalTest, AWorkingDirectoryHoldingANulByteIsRefused) {
  // The second part holds 11 bytes starting with a NUL, so the directory must not be cut short at
  // the NUL and quietly become files_.path().
  auto info = app_.CreateTerminal(80, 24, files_.path() + std::string("\0/elsewhere", 11));
  // Recorded only so the destructor can clean up if the call unexpectedly succeeded.
  if (info.ok()) created_.push_back(info.value().ID);
  ASSERT_FALSE(info.ok()) << "started in " << info.value().Cwd;
  EXPECT_EQ(info.error().code(), EINVAL);
  EXPECT_EQ(info.error().message(), "Invalid argument");
}

TEST_F(AppTerminalTest, SessionsTalkThroughTheShellsEvents) {
  SessionInfo info = Create("");
  ASSERT_EQ(info.ID.rfind("term-", 0), 0u);
  EXPECT_FALSE(app_.ResizeTerminal(info.ID, 100, 30));
  // The shell expands $((6*7)), so "tarvolen-42" appears only in command output, never in the
  // echoed input line.
  EXPECT_FALSE(app_.WriteTerminal(info.ID, "echo tarvolen-$((6*7))\n"));
  EXPECT_TRUE(WaitForEvent("terminal:data:" + info.ID, "tarvolen-42"));

  EXPECT_EQ(app_.WriteTerminal("term-999", "x").message(), "terminal session term-999 not found");
  EXPECT_EQ(app_.ResizeTerminal("term-999", 1, 1).message(), "terminal session term-999 not found");
  EXPECT_FALSE(app_.CloseTerminal(info.ID));
  EXPECT_TRUE(WaitForEvent("terminal:exit:" + info.ID));
  // A closed session no longer accepts writes, so this answers an error.
  EXPECT_TRUE(app_.WriteTerminal(info.ID, "x"));
}

TEST_F(AppTerminalTest, TheEndHookClosesEverySession) {
  SessionInfo a = Create("");
  SessionInfo b = Create("");
  // Shutdown closes every open session; afterwards their IDs are unknown.
  app_.shutdown();
  for (const auto& id : {a.ID, b.ID}) {
    EXPECT_TRUE(WaitForEvent("terminal:exit:" + id)) << id;
    EXPECT_EQ(app_.WriteTerminal(id, "x").message(), "terminal session " + id + " not found");
  }
}

TEST_F(AppTerminalTest, DispatcherCarriesSessionRecords) {
  auto got = testing::DispatchParsed(app_, "CreateTerminal", {80, 24, ""});
  ASSERT_TRUE(got.ok()) << got.error().message();
  json info = got.value();
  created_.push_back(info["id"]);
  EXPECT_EQ(info["shell"], "sh");
  EXPECT_EQ(info["cwd"], home_.path());
  // Checks the title only from its first ':' onward.
  EXPECT_EQ(info["title"].get<std::string>().substr(info["title"].get<std::string>().find(':')), ": sh");
  EXPECT_EQ(testing::DispatchParsed(app_, "GetTerminalDefaultCwd", json::array()).value(), home_.path());
  EXPECT_EQ(testing::DispatchParsed(app_, "WriteTerminal", {info["id"], "true\n"}).value(), nullptr);
  // Unlike a direct write or resize to an unknown ID, closing an unknown ID through the bridge
  // succeeds with null.
  EXPECT_EQ(testing::DispatchParsed(app_, "CloseTerminal", {"term-77"}).value(), nullptr);  // unknown id: none
  EXPECT_EQ(testing::DispatchParsed(app_, "CreateTerminal", {80, 24}).error().message(),
            "wrong number of arguments for CreateTerminal: want 3, got 2");
}

}  // namespace
}  // namespace tarvolen
