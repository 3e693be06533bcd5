// The application menu: its items, accelerators and events, Open Recent, and
// what clicks do with and without the shell's context.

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

using testing::TempDir;
using testing::WriteFile;
using testing::window::RecordingLauncher;
using testing::window::RecordingShell;
using testing::window::TempHome;

// One row per entry of a submenu: "-" is a separator; event "" marks an item
// whose click does something other than send an event.
struct Row {
  std::string label;
  std::string key;  // "" for none
  // Compared only for rows whose key is non-empty; keyless rows leave it false and it is never
  // checked for them.
  bool cmdOrCtrl;
  std::string event;
};

struct Submenu {
  std::string label;
  std::vector<Row> rows;
};

// Built once and compared by position, so the order of submenus and rows here must match the order
// BuildMenu produces, separators included.
const std::vector<Submenu>& ExpectedMenu() {
  static const std::vector<Submenu> menu = {
      {"Tarvolen",
       {{"About...", "", false, "menu-about"}, {"-", "", false, ""}, {"Exit", "q", true, ""}}},
      {"File",
       {{"New File", "n", true, "menu-new"},
        {"Open File...", "o", true, "menu-open"},
        {"Open Recent", "", false, ""},
        {"Close File", "w", true, "menu-close"},
        {"New Window", "shift+n", true, ""},
        {"-", "", false, ""},
        {"Save", "s", true, "menu-save"},
        {"Save As...", "", false, "menu-saveas"}}},
      {"Edit",
       {{"Undo", "z", true, "menu-undo"},
        {"Redo", "y", true, "menu-redo"},
        {"-", "", false, ""},
        {"Cut", "x", true, "menu-cut"},
        {"Copy", "c", true, "menu-copy"},
        {"Paste", "v", true, "menu-paste"},
        {"Delete", "Backspace", false, "menu-delete"},
        {"-", "", false, ""},
        {"Select All", "a", true, "menu-select-all"},
        {"Select Bytes...", "l", true, "menu-select-bytes"},
        {"-", "", false, ""},
        {"Find...", "f", true, "menu-find"},
        {"Find Next", "g", true, "menu-find-next"},
        {"Find Previous", "shift+g", true, "menu-find-prev"},
        {"-", "", false, ""},
        {"Toggle Edit Mode", "Insert", false, "menu-toggle-mode"}}},
      {"Labels",
       {{"Add Label...", "", false, "menu-add-label"},
        {"Toggle Labels Pane", "", false, "menu-toggle-labels"}}},
      {"Terminal",
       {{"New Terminal", "shift+`", true, "menu-new-terminal"},
        {"Toggle Terminal", "`", true, "menu-toggle-terminal"}}},
  };
  return menu;
}

// Looks only at the direct children of the named top-level submenu and returns the first label
// match; a miss records a non-fatal failure and returns a shared default item so the test can keep
// going.
const MenuItem& Find(const Menu& menu, const std::string& top, const std::string& label) {
  for (const MenuItem& sub : menu.submenus) {
    if (sub.label != top) continue;
    for (const MenuItem& item : sub.children) {
      if (item.label == label) return item;
    }
  }
  ADD_FAILURE() << "no item " << top << " > " << label;
  static const MenuItem kNone;
  return kNone;
}

// Open Recent's entries are nested one level below the File submenu, so the loops in the tests
// that walk the direct children never reach them.
const std::vector<MenuItem>& OpenRecent(const Menu& menu) {
  return Find(menu, "File", "Open Recent").children;
}

class MenuTest : public ::testing::Test {
 protected:
  // Swaps in the recording launcher so New Window records its starts in launcher_.starts() instead
  // of running a program.
  MenuTest() { app_->setLauncher(launcher_.launcher());
    // As main wires it: recorded opens and start-up hand a new menu to the
    // shell.
    app_->setMenuBuilder([](App& a) { return a.BuildMenu(); });
  }

  // The name may include a subdirectory, which must already exist under files_; the returned path
  // is the full one that the recent-file labels and events use.
  std::string File(const std::string& name, const std::string& content = "data") {
    std::string path = files_.File(name);
    WriteFile(path, content);
    return path;
  }

  // Declared before app_, so members are built in this order and the temporary home exists before
  // NewApp() runs; the settings read from home_.path()/.tarvolen/config.json are then private to
  // each test.
  TempHome home_;
  TempDir files_;
  RecordingLauncher launcher_;
  std::unique_ptr<App> app_ = NewApp();
  // Not given to the app in the constructor, so each test decides whether and when the context
  // exists.
  std::shared_ptr<RecordingShell> shell_ = std::make_shared<RecordingShell>();
};

TEST_F(MenuTest, ItemsAcceleratorsAndEventsFollowTheTable) {
  app_->setContext(shell_);
  Menu menu = app_->BuildMenu();
  const auto& expected = ExpectedMenu();
  // Sizes are asserted first so the indexed loops below cannot run past either list.
  ASSERT_EQ(menu.submenus.size(), expected.size());
  for (size_t s = 0; s < expected.size(); ++s) {
    const MenuItem& sub = menu.submenus[s];
    SCOPED_TRACE(expected[s].label);
    EXPECT_EQ(sub.kind, MenuItem::Kind::kSubmenu);
    EXPECT_EQ(sub.label, expected[s].label);
    ASSERT_EQ(sub.children.size(), expected[s].rows.size());
    for (size_t i = 0; i < expected[s].rows.size(); ++i) {
      const Row& row = expected[s].rows[i];
      const MenuItem& item = sub.children[i];
      SCOPED_TRACE(row.label);
      if (row.label == "-") {
        EXPECT_EQ(item.kind, MenuItem::Kind::kSeparator);
        continue;
      }
      EXPECT_EQ(item.label, row.label);
      EXPECT_FALSE(item.disabled);
      if (row.key.empty()) {
        EXPECT_FALSE(item.accelerator.has_value());
      } else {
        ASSERT_TRUE(item.accelerator.has_value());
        EXPECT_EQ(item.accelerator->key, row.key);
        EXPECT_EQ(item.accelerator->cmdOrCtrl, row.cmdOrCtrl);
      }
      // Rows without an event (Exit, Open Recent, New Window and separators) are checked for label
      // and accelerator only; their clicks are tested separately.
      if (row.event.empty()) continue;
      ASSERT_EQ(item.kind, MenuItem::Kind::kText);
      ASSERT_TRUE(item.onClick);
      // Counting before and after proves that each click adds exactly one event, not merely that
      // some event exists.
      size_t before = shell_->events().size();
      item.onClick();
      auto events = shell_->events();
      ASSERT_EQ(events.size(), before + 1);
      EXPECT_EQ(events.back().first, row.event);
      EXPECT_EQ(events.back().second, nlohmann::json::array());
    }
  }
  // None of the event items started an instance or quit, so the only side effect of each click is
  // its single event.
  EXPECT_TRUE(launcher_.starts().empty());
  EXPECT_FALSE(shell_->quitCalled());
}

TEST_F(MenuTest, ExitQuitsAndNewWindowStartsAnInstanceWithoutArguments) {
  app_->setContext(shell_);
  Menu menu = app_->BuildMenu();
  Find(menu, "Tarvolen", "Exit").onClick();
  EXPECT_TRUE(shell_->quitCalled());
  Find(menu, "File", "New Window").onClick();
  auto starts = launcher_.starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].program, launcher_.exe());
  // The argument list holds only the executable itself, so the new instance opens no file.
  EXPECT_EQ(starts[0].args, std::vector<std::string>{launcher_.exe()});
  EXPECT_TRUE(shell_->events().empty());
}

TEST_F(MenuTest, BeforeTheContextOnlyNewWindowActs) {
  std::string recent = File("recent.bin");
  // Opening a file first gives Open Recent a real entry whose click would send an event if a
  // context existed.
  ASSERT_TRUE(app_->OpenFileAtPath(recent).ok());
  Menu menu = app_->BuildMenu();  // as main builds it, before the start hook
  for (const MenuItem& sub : menu.submenus) {
    for (const MenuItem& item : sub.children) {
      // Exit is clicked here too; with no context every click other than New Window must do
      // nothing, which the empty launcher list checks.
      if (item.onClick && item.label != "New Window") item.onClick();
    }
  }
  // The recent entries are clicked separately because the loop above reaches only direct children.
  for (const MenuItem& item : OpenRecent(menu)) item.onClick();
  EXPECT_TRUE(launcher_.starts().empty());
  Find(menu, "File", "New Window").onClick();
  EXPECT_EQ(launcher_.starts().size(), 1u);

  // The callbacks look for the context when clicked, not when built.
  app_->setContext(shell_);
  // The same menu object built earlier now delivers its event, so its callbacks did not capture
  // the missing context.
  Find(menu, "File", "Save").onClick();
  ASSERT_EQ(shell_->events().size(), 1u);
  EXPECT_EQ(shell_->events()[0].first, "menu-save");
}

TEST_F(MenuTest, WithoutRecentFilesOpenRecentHoldsOnlyADisabledItem) {
  app_->setContext(shell_);
  // The empty string comes first and writes no file, so that case runs with no config at all; the
  // later values overwrite the same file, and mkdir's result is ignored because the directory
  // already exists after the first write.
  for (const char* settings : {"", "{}", "null", "not json", R"({"recentFiles": []})"}) {
    SCOPED_TRACE(settings);
    if (*settings != '\0') {
      ::mkdir((home_.path() + "/.tarvolen").c_str(), 0755);
      WriteFile(home_.path() + "/.tarvolen/config.json", std::string(settings));
    }
    Menu menu = app_->BuildMenu();
    const auto& recent = OpenRecent(menu);
    ASSERT_EQ(recent.size(), 1u);
    EXPECT_EQ(recent[0].label, "No Recent Files");
    EXPECT_TRUE(recent[0].disabled);
    EXPECT_FALSE(recent[0].accelerator.has_value());
    EXPECT_FALSE(recent[0].onClick);
  }
}

TEST_F(MenuTest, OpenRecentListsTheTenNewestByBaseNameAndSendsFullPaths) {
  app_->setContext(shell_);
  std::vector<std::string> paths;
  // Eleven opens against a ten-entry list means the oldest, file0.bin, must drop out.
  for (int i = 0; i < 11; ++i) {
    paths.push_back(File("file" + std::to_string(i) + ".bin"));
    ASSERT_TRUE(app_->OpenFileAtPath(paths.back()).ok());
  }
  // Each recorded open rebuilt the menu and handed it to the shell.
  EXPECT_EQ(shell_->menuCount(), 11);
  Menu menu = shell_->lastMenu();
  const auto& recent = OpenRecent(menu);
  ASSERT_EQ(recent.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    // Newest comes first, so index i holds paths[10 - i]: i = 0 gives file10.bin and i = 9 gives
    // file1.bin.
    const std::string& path = paths[10 - i];
    EXPECT_EQ(recent[i].label, "file" + std::to_string(10 - i) + ".bin");
    EXPECT_FALSE(recent[i].disabled);
    EXPECT_FALSE(recent[i].accelerator.has_value());
    recent[i].onClick();
    auto events = shell_->events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().first, "menu-open-path");
    EXPECT_EQ(events.back().second, nlohmann::json::array({path}));
  }

  // Reopening one moves it to the top at once.
  ASSERT_TRUE(app_->OpenFileAtPath(paths[3]).ok());
  // Taken from the shell rather than rebuilt, which shows that the open itself handed over a fresh
  // menu.
  Menu after = shell_->lastMenu();
  const auto& moved = OpenRecent(after);
  ASSERT_EQ(moved.size(), 10u);
  EXPECT_EQ(moved[0].label, "file3.bin");
  EXPECT_EQ(moved[1].label, "file10.bin");
}

TEST_F(MenuTest, SameNamesAndDeletedFilesStayListedEachWithItsOwnPath) {
  app_->setContext(shell_);
  // The two directories let two files share the base name same.bin while keeping distinct full
  // paths.
  ASSERT_EQ(::mkdir(files_.File("a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(files_.File("b").c_str(), 0755), 0);
  std::string first = File("a/same.bin");
  std::string second = File("b/same.bin");
  ASSERT_TRUE(app_->OpenFileAtPath(first).ok());
  ASSERT_TRUE(app_->OpenFileAtPath(second).ok());
  (void)app_->CloseActiveFile();
  ASSERT_EQ(::unlink(first.c_str()), 0);

  // The newest open, second, is listed first, and the deleted first stays listed and still sends
  // its own path.
  Menu menu = app_->BuildMenu();
    const auto& recent = OpenRecent(menu);
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].label, "same.bin");
  EXPECT_EQ(recent[1].label, "same.bin");
  recent[0].onClick();
  recent[1].onClick();
  auto events = shell_->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].second, nlohmann::json::array({second}));
  EXPECT_EQ(events[1].second, nlohmann::json::array({first}));
}

TEST_F(MenuTest, RecentLabelsIgnoreTrailingSeparators) {
  ::mkdir((home_.path() + "/.tarvolen").c_str(), 0755);
  // The list comes straight from the config file, with no file opened; the labels keep the order
  // given there.
  WriteFile(home_.path() + "/.tarvolen/config.json",
            std::string(R"({"recentFiles": ["/srv/data/", "plain", "/"]})"));
  Menu menu = app_->BuildMenu();
    const auto& recent = OpenRecent(menu);
  ASSERT_EQ(recent.size(), 3u);
  // A trailing separator is dropped before the base name is taken, so "/srv/data/" shows as
  // "data", a name with no separator stays as it is, and "/" alone stays "/".
  EXPECT_EQ(recent[0].label, "data");
  EXPECT_EQ(recent[1].label, "plain");
  EXPECT_EQ(recent[2].label, "/");
}

}  // namespace
}  // namespace tarvolen
