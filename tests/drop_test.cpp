// Files dropped on the window, open requests, the start hook and new
// windows, driven through a scripted shell.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "window_test_util.h"

namespace tarvolen {
namespace {

using nlohmann::json;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using testing::window::RecordingLauncher;
using testing::window::RecordingShell;
using testing::window::TempHome;

// A marker answer: Start turns it into a queued dialog failure instead of a button text, so one
// answer list can mix real answers and failures in the order the dialogs are asked.
constexpr char kFail[] = "<dialog fails>";

class DropTest : public ::testing::Test {
 protected:
  DropTest() {
    // The launcher and menu builder are set before startup, since startup hands the built menu to
    // the shell and new windows go through the launcher.
    app_->setLauncher(launcher_.launcher());
    app_->setMenuBuilder([](App& a) { return a.BuildMenu(); });
    WriteFile(oldPath_, std::string("old data"));
    WriteFile(droppedPath_, std::string("dropped!!"));
  }

  // Starts the app as the window does and answers the dialogs in order.
  void Start(const std::vector<std::string>& answers) {
    // All answers are queued before startup and the shell hands them out in order, so the first
    // entry answers the first dialog the drop raises.
    for (const std::string& a : answers) {
      if (a == kFail) {
        shell_->QueueFailure("dialog failed");
      } else {
        shell_->QueueAnswer(a);
      }
    }
    // Startup registers the drop callback on the shell; Drop depends on it.
    app_->startup(shell_);
  }

  // Calls the registered callback as the window would, at the position (10, 20). A failed ASSERT
  // here returns only from this helper, not from the calling test.
  void Drop(std::vector<std::string> paths) {
    FileDropCallback drop = shell_->dropCallback();
    ASSERT_TRUE(drop) << "the start hook registers the drop callback";
    drop(10, 20, std::move(paths));
  }

  // Only the event names in order, without their JSON payloads, for tests that check which events
  // fired.
  std::vector<std::string> EventNames() const {
    std::vector<std::string> names;
    for (const auto& [name, data] : shell_->events()) names.push_back(name);
    return names;
  }

  TempHome home_;
  TempDir files_;
  std::string oldPath_ = files_.File("old.bin");
  std::string droppedPath_ = files_.File("dropped.bin");
  RecordingLauncher launcher_;
  // The table test replaces both the app and the shell for each case.
  std::unique_ptr<App> app_ = NewApp();
  std::shared_ptr<RecordingShell> shell_ = std::make_shared<RecordingShell>();
};

// The document before the drop: none, old.bin opened clean, old.bin edited, an edited new untitled
// document, or an edited document whose directory is removed so that saving it fails.
enum class Before { kNone, kClean, kModified, kModifiedUntitled, kModifiedUnsavable };
// The document expected afterwards: none active, a status equal to the one before the drop, or
// dropped.bin open and unmodified.
enum class After { kNone, kOld, kDropped };

struct DropCase {
  const char* name;
  Before before;
  bool droppedExists;
  // Entries are queued in order; kFail stands for a dialog that fails.
  std::vector<std::string> answers;
  std::vector<std::string> titles;  // the dialogs shown, in order
  std::string event;                // "" for none
  // If it ends in ": ", the message must start with it and go on; otherwise it may appear anywhere
  // in the message.
  std::string errorPrefix;          // for "file-drop-error"
  After after;
  // Whether the launcher must start exactly one new window with the executable and the dropped
  // path.
  bool newWindow;
  // Whether old.bin on disk must read "Ald data", the edited bytes written back.
  bool oldSavedOnDisk;
};

TEST_F(DropTest, EveryBranchOfTheDropSequence) {
  const std::vector<DropCase> cases = {
      {"empty window opens the file", Before::kNone, true, {}, {}, "file-dropped", "",
       After::kDropped, false, false},
      {"empty window, file cannot be opened", Before::kNone, false, {}, {}, "file-drop-error",
       "No such file or directory", After::kNone, false, false},
      {"clean document, answered No", Before::kClean, true, {"No"}, {"Open File"},
       "file-dropped", "", After::kDropped, false, false},
      {"clean document, answered Yes", Before::kClean, true, {"Yes"}, {"Open File"}, "", "",
       After::kOld, true, false},
      {"clean document, question fails", Before::kClean, true, {kFail}, {"Open File"}, "", "",
       After::kOld, false, false},
      {"clean document, No, file cannot be opened", Before::kClean, false, {"No"},
       {"Open File"}, "file-drop-error", "No such file or directory", After::kNone, false,
       false},
      {"modified, answered Yes", Before::kModified, true, {"Yes"}, {"Open File"}, "", "",
       After::kOld, true, false},
      {"modified, No, Don't Save", Before::kModified, true, {"No", "Don't Save"},
       {"Open File", "Unsaved Changes"}, "file-dropped", "", After::kDropped, false, false},
      {"modified, No, an unknown answer counts as Don't Save", Before::kModified, true,
       {"No", "Later"}, {"Open File", "Unsaved Changes"}, "file-dropped", "", After::kDropped,
       false, false},
      {"modified, No, Cancel", Before::kModified, true, {"No", "Cancel"},
       {"Open File", "Unsaved Changes"}, "", "", After::kOld, false, false},
      {"modified, No, second question fails", Before::kModified, true, {"No", kFail},
       {"Open File", "Unsaved Changes"}, "", "", After::kOld, false, false},
      {"modified, No, Save", Before::kModified, true, {"No", "Save"},
       {"Open File", "Unsaved Changes"}, "file-dropped", "", After::kDropped, false, true},
      {"modified untitled, No, Save, save dialog cancelled", Before::kModifiedUntitled, true,
       {"No", "Save", ""}, {"Open File", "Unsaved Changes", "Save File As"}, "", "",
       After::kOld, false, false},
      {"modified, No, Save, the save fails", Before::kModifiedUnsavable, true, {"No", "Save"},
       {"Open File", "Unsaved Changes"}, "file-drop-error", "Failed to save file: ",
       After::kOld, false, false},
  };
  // The fixture is built once per TEST_F, so each case rebuilds the app and the shell by hand.
  for (const DropCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh window each time, without recent files for start-up to open.
    ::unlink((home_.path() + "/.tarvolen/config.json").c_str());
    app_ = NewApp();
    // The launcher is shared by all cases, so its count of starts is taken before each case and
    // only the difference is checked.
    app_->setLauncher(launcher_.launcher());
    app_->setMenuBuilder([](App& a) { return a.BuildMenu(); });
    shell_ = std::make_shared<RecordingShell>();
    size_t startsBefore = launcher_.starts().size();
    std::string old = oldPath_;
    // The unsavable document lives in the subdirectory "gone", which can be removed once the file
    // is open.
    if (c.before == Before::kModifiedUnsavable) {
      std::string dir = files_.File("gone");
      ::mkdir(dir.c_str(), 0755);
      old = dir + "/old.bin";
      WriteFile(old, std::string("old data"));
    }
    // Rewritten every time because an earlier "Save" case left "Ald data" in old.bin.
    WriteFile(oldPath_, std::string("old data"));
    // Without dropped.bin, opening it reports "No such file or directory".
    if (c.droppedExists) {
      WriteFile(droppedPath_, std::string("dropped!!"));
    } else {
      ::unlink(droppedPath_.c_str());
    }

    // The answers only wait in the queue until the drop asks its questions.
    Start(c.answers);
    switch (c.before) {
      case Before::kNone:
        break;
      case Before::kClean:
        ASSERT_TRUE(app_->OpenFileAtPath(old).ok());
        break;
      case Before::kModified:
      case Before::kModifiedUnsavable:
        ASSERT_TRUE(app_->OpenFileAtPath(old).ok());
        // Writes the byte 41 (hex) at offset 0; it reads back as 'A', which gives "Ald data" once
        // saved.
        ASSERT_TRUE(app_->Edit(0, 1, "41").ok());
        break;
      case Before::kModifiedUntitled:
        // An untitled document has no path, so choosing Save asks for one with "Save File As"; the
        // answer "" cancels that dialog.
        app_->CreateNewFile();
        ASSERT_TRUE(app_->Edit(0, 0, "4142").ok());
        break;
    }
    if (c.before == Before::kModifiedUnsavable) {
      // Saving writes a temporary file beside the document: with its
      // directory gone the save must fail, also for root.
      ASSERT_EQ(::unlink(old.c_str()), 0);
      // rmdir succeeds only on an empty directory, so old.bin has to be unlinked first.
      ASSERT_EQ(::rmdir(files_.File("gone").c_str()), 0);
    }
    // The kOld outcome compares the whole status with this snapshot. Events recorded so far, from
    // startup or opening, are cut off at the count taken here.
    DocStatus before = app_->GetStatus();
    size_t eventsBefore = shell_->events().size();

    Drop({droppedPath_});

    EXPECT_EQ(shell_->dialogTitles(), c.titles);
    auto events = shell_->events();
    events.erase(events.begin(), events.begin() + static_cast<long>(eventsBefore));
    if (c.event.empty()) {
      EXPECT_TRUE(events.empty());
    } else {
      // Exactly one event, whose payload is an array of one item.
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].first, c.event);
      ASSERT_TRUE(events[0].second.is_array());
      ASSERT_EQ(events[0].second.size(), 1u);
      const json& item = events[0].second[0];
      if (c.event == "file-dropped") {
        EXPECT_EQ(item["filePath"], droppedPath_);
        EXPECT_EQ(item["fileName"], "dropped.bin");
        // 9 is the length of "dropped!!".
        EXPECT_EQ(item["size"], 9);
        EXPECT_EQ(item["modified"], false);
        EXPECT_EQ(item["canUndo"], false);
        EXPECT_EQ(item["canRedo"], false);
        EXPECT_EQ(item["hasActive"], true);
      } else {
        ASSERT_TRUE(item.is_string());
        std::string message = item.get<std::string>();
        // "Failed to save file: " must be followed by a reason; "No such file or directory" only
        // has to occur somewhere in the message.
        if (c.errorPrefix.ends_with(": ")) {
          EXPECT_TRUE(message.starts_with(c.errorPrefix)) << message;
          EXPECT_GT(message.size(), c.errorPrefix.size()) << message;
        } else {
          EXPECT_NE(message.find(c.errorPrefix), std::string::npos) << message;
        }
      }
    }

    DocStatus now = app_->GetStatus();
    switch (c.after) {
      case After::kNone:
        EXPECT_FALSE(now.HasActive);
        break;
      case After::kOld:
        EXPECT_EQ(now, before);
        break;
      case After::kDropped:
        EXPECT_EQ(now.FilePath, droppedPath_);
        EXPECT_FALSE(now.Modified);
        break;
    }

    // The launcher's arguments are the executable followed by the dropped path.
    auto starts = launcher_.starts();
    if (c.newWindow) {
      ASSERT_EQ(starts.size(), startsBefore + 1);
      EXPECT_EQ(starts.back().args, (std::vector<std::string>{launcher_.exe(), droppedPath_}));
    } else {
      EXPECT_EQ(starts.size(), startsBefore);
    }

    // Only these two states keep the document at oldPath_: the unsavable one uses another path and
    // the untitled one has no file.
    if (c.before == Before::kModified || c.before == Before::kClean) {
      std::string onDisk(c.oldSavedOnDisk ? "Ald data" : "old data");
      EXPECT_EQ(ReadFile(oldPath_), testing::Bytes(onDisk));
    }
  }
}

// Answering No, then Don't Save, raises both questions. Each recorded question carries its title,
// message, buttons in order, default button and cancel button.
TEST_F(DropTest, QuestionsCarryTheirTextsButtonsDefaultAndCancel) {
  Start({"No", "Don't Save"});
  ASSERT_TRUE(app_->OpenFileAtPath(oldPath_).ok());
  ASSERT_TRUE(app_->Edit(0, 1, "41").ok());
  Drop({droppedPath_});
  auto questions = shell_->questions();
  ASSERT_EQ(questions.size(), 2u);
  EXPECT_EQ(questions[0].title, "Open File");
  EXPECT_EQ(questions[0].message, "Do you want to open this file in a new window?");
  EXPECT_EQ(questions[0].buttons, (std::vector<std::string>{"Yes", "No"}));
  EXPECT_EQ(questions[0].defaultButton, "Yes");
  EXPECT_EQ(questions[0].cancelButton, "No");
  EXPECT_EQ(questions[1].title, "Unsaved Changes");
  EXPECT_EQ(questions[1].message,
            "The current file has unsaved changes. Do you want to save them before opening "
            "the new file?");
  EXPECT_EQ(questions[1].buttons, (std::vector<std::string>{"Save", "Don't Save", "Cancel"}));
  EXPECT_EQ(questions[1].defaultButton, "Save");
  EXPECT_EQ(questions[1].cancelButton, "Cancel");
}

// Three files dropped at once give a single file-dropped event for the first one and no question,
// because the window was empty. A drop with no paths adds no event.
TEST_F(DropTest, OnlyTheFirstOfSeveralDroppedFilesIsOpened) {
  std::string third = files_.File("third.bin");
  WriteFile(third, std::string("3"));
  Start({});
  Drop({droppedPath_, oldPath_, third});
  EXPECT_EQ(EventNames(), std::vector<std::string>{"file-dropped"});
  EXPECT_EQ(app_->GetStatus().FilePath, droppedPath_);
  EXPECT_TRUE(shell_->dialogTitles().empty());

  Drop({});
  EXPECT_EQ(EventNames(), std::vector<std::string>{"file-dropped"});
}

// Before startup there is no drop callback. Startup keeps the shell as the app's context, opens
// the startup file, records it first among the recent files, gives the shell a menu and registers
// the callback. Opening the startup file raises no event.
TEST_F(DropTest, StartHookKeepsTheContextOpensTheStartupFileAndThenTakesDrops) {
  app_->setStartupFilePath(oldPath_);
  EXPECT_FALSE(shell_->dropCallback());
  app_->startup(shell_);
  EXPECT_EQ(app_->context(), shell_);
  EXPECT_EQ(app_->GetStatus().FilePath, oldPath_);
  // Start-up recorded the file and handed the rebuilt menu to the shell.
  EXPECT_GE(shell_->menuCount(), 1);
  ASSERT_TRUE(app_->GetConfig().RecentFiles.has_value());
  EXPECT_EQ(app_->GetConfig().RecentFiles->front(), oldPath_);
  EXPECT_TRUE(shell_->dropCallback());
  EXPECT_TRUE(shell_->events().empty());
}

// Shutdown does not save and asks nothing: the document stays modified and old.bin keeps its
// bytes.
TEST_F(DropTest, ShutdownLeavesTheDocumentAsItIs) {
  Start({});
  ASSERT_TRUE(app_->OpenFileAtPath(oldPath_).ok());
  ASSERT_TRUE(app_->Edit(0, 1, "41").ok());
  app_->shutdown();
  EXPECT_TRUE(app_->GetStatus().Modified);
  EXPECT_EQ(ReadFile(oldPath_), testing::Bytes("old data"));
  EXPECT_TRUE(shell_->dialogTitles().empty());
}

// ---- Open requests ----

TEST_F(DropTest, OpenRequestBeforeStartupBecomesTheStartupFile) {
  // An open request before startup replaces the startup path. Startup then opens that file
  // quietly, with no event and no new window.
  app_->setStartupFilePath(oldPath_);
  app_->OnFileOpen(droppedPath_);
  EXPECT_EQ(app_->startupFilePath(), droppedPath_);
  app_->startup(shell_);
  EXPECT_EQ(app_->GetStatus().FilePath, droppedPath_);
  EXPECT_TRUE(shell_->events().empty());
  EXPECT_TRUE(launcher_.starts().empty());
}

TEST_F(DropTest, OpenRequestsAfterStartup) {
  // The start-up file given relative to the working directory names the same
  // file as its absolute form.
  std::string cwd = files_.path();
  // The working directory belongs to the whole process, so it is saved here and restored at the
  // end.
  char saved[4096];
  ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  app_->setStartupFilePath("old.bin");
  app_->startup(shell_);
  // The status keeps the path exactly as it was given, relative.
  ASSERT_EQ(app_->GetStatus().FilePath, "old.bin");

  // The start-up file again, in any form: nothing happens.
  for (const std::string& same : {oldPath_, std::string("old.bin"), std::string("./old.bin"),
                                  cwd + "/./old.bin", cwd + "/sub/../old.bin"}) {
    // Each form resolves to the same file as "old.bin", so each request is ignored.
    app_->OnFileOpen(same);
  }
  EXPECT_TRUE(shell_->events().empty());
  EXPECT_TRUE(launcher_.starts().empty());

  // Another file while a document is open: a new window, never a question.
  app_->OnFileOpen(droppedPath_);
  // The document in this window stays as it was.
  ASSERT_EQ(launcher_.starts().size(), 1u);
  EXPECT_EQ(launcher_.starts()[0].args,
            (std::vector<std::string>{launcher_.exe(), droppedPath_}));
  EXPECT_EQ(app_->GetStatus().FilePath, "old.bin");

  // The start-up file without a document: it opens here.
  (void)app_->CloseActiveFile();
  // With no document, a request opens the file in this window and reports file-dropped, as a drop
  // does.
  app_->OnFileOpen(oldPath_);
  EXPECT_EQ(EventNames(), std::vector<std::string>{"file-dropped"});
  EXPECT_EQ(app_->GetStatus().FilePath, oldPath_);

  // Another file without a document: here too; a missing one reports.
  (void)app_->CloseActiveFile();
  app_->OnFileOpen(droppedPath_);
  (void)app_->CloseActiveFile();
  // A missing file gives file-drop-error; events accumulate over the steps because the shell is
  // never replaced.
  app_->OnFileOpen(files_.File("missing.bin"));
  EXPECT_EQ(EventNames(),
            (std::vector<std::string>{"file-dropped", "file-dropped", "file-drop-error"}));
  EXPECT_TRUE(shell_->dialogTitles().empty());
  ASSERT_EQ(::chdir(saved), 0);
}

TEST_F(DropTest, OsFileOpenCallbackIsAnOpenRequest) {
  // Before startup, the OS callback acts like OnFileOpen and sets the startup path.
  osFileOpenCallback(*app_, droppedPath_);
  EXPECT_EQ(app_->startupFilePath(), droppedPath_);
}

// ---- New windows ----

TEST_F(DropTest, NewWindowsPassThePathAsTheOnlyArgument) {
  // Five starts in total. An empty path starts the executable alone. A non-empty path, even one
  // with spaces and a semicolon, is passed as a single argument. OpenNewWindowWithFile passes even
  // "" and returns a false Error when it succeeds.
  app_->OpenNewWindow();
  app_->OpenNewWindowWithPath("");
  app_->OpenNewWindowWithPath("a file; with spaces");
  EXPECT_FALSE(app_->OpenNewWindowWithFile("/tmp/x.bin"));
  EXPECT_FALSE(app_->OpenNewWindowWithFile(""));
  auto starts = launcher_.starts();
  const std::string& exe = launcher_.exe();
  ASSERT_EQ(starts.size(), 5u);
  for (const auto& s : starts) EXPECT_EQ(s.program, exe);
  EXPECT_EQ(starts[0].args, std::vector<std::string>{exe});
  EXPECT_EQ(starts[1].args, std::vector<std::string>{exe});
  EXPECT_EQ(starts[2].args, (std::vector<std::string>{exe, "a file; with spaces"}));
  EXPECT_EQ(starts[3].args, (std::vector<std::string>{exe, "/tmp/x.bin"}));
  EXPECT_EQ(starts[4].args, (std::vector<std::string>{exe, ""}));
}

TEST_F(DropTest, NewWindowFailuresAreSilentExceptWithFile) {
  // When the executable path cannot be found, nothing is started. Only OpenNewWindowWithFile
  // reports it, with a message naming that step.
  RecordingLauncher noPath;
  noPath.FailPath("no such file or directory");
  app_->setLauncher(noPath.launcher());
  app_->OpenNewWindow();
  app_->OpenNewWindowWithPath("x");
  EXPECT_TRUE(noPath.starts().empty());
  Error err = app_->OpenNewWindowWithFile("x");
  EXPECT_EQ(err.message(), "failed to get executable path: no such file or directory");
  EXPECT_TRUE(noPath.starts().empty());

  RecordingLauncher noStart;
  noStart.FailStart("permission denied");
  app_->setLauncher(noStart.launcher());
  app_->OpenNewWindowWithPath("x");
  // A failed start is still recorded as an attempt; the two windowless calls report nothing, while
  // OpenNewWindowWithFile returns the start error.
  EXPECT_EQ(noStart.starts().size(), 1u);
  err = app_->OpenNewWindowWithFile("x");
  EXPECT_EQ(err.message(), "failed to start new window: permission denied");
}

}  // namespace
}  // namespace tarvolen
