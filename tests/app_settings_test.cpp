/*
 * Tests the settings file under HOME/.tarvolen: reading it with fallback to defaults, saving a
 * record exactly as given, keeping the recent-file list, choosing the start-up file, and how the
 * file is replaced on disk. The fixture sets umask 022 so created modes are predictable. It also
 * installs a menu builder that counts its builds and lists the stored recent files as children of
 * the first submenu. Tests can then compare the menu handed to the shell with the settings. Some
 * tests change ownership or run as an unprivileged user, and helpers limit file size or watch
 * FIFOs to prove that reads and start-up never block.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "app/app.h"
#include "app_fixture.h"

namespace tarvolen {
namespace {

using namespace std::string_literals;

using testing::WriteFile;

// The viewer list filled in when the file has none; it matches the first-start file checked below.
const std::vector<std::string> kDefaultViewers{"uint8", "int16", "int32", "float32", "utf8"};

class AppSettingsTest : public testing::AppFixture {
 protected:
  // umask answers the previous mask, which the destructor restores.
  AppSettingsTest() : oldMask_(::umask(022)) {
    // Each build calls GetConfig, so the menu shows whatever the settings file held at that
    // moment.
    app_.setMenuBuilder([this](App& app) {
      ++menuBuilds_;
      Menu menu;
      MenuItem recent;
      recent.kind = MenuItem::Kind::kSubmenu;
      recent.label = "Open Recent";
      auto config = app.GetConfig();
      for (const auto& path : config.RecentFiles.value_or(std::vector<std::string>{})) {
        MenuItem item;
        item.label = path;
        recent.children.push_back(item);
      }
      menu.submenus.push_back(recent);
      return menu;
    });
  }
  ~AppSettingsTest() override { ::umask(oldMask_); }

  void WriteConfig(const std::string& text) {
    // The directory may not exist yet, and WriteFile does not create it.
    std::filesystem::create_directories(home_.path() + "/.tarvolen");
    WriteFile(ConfigPath(), text);
  }
  std::vector<std::string> MenuRecentLabels() {
    std::vector<std::string> labels;
    // The first submenu is the "Open Recent" one built in the constructor. With no menu handed
    // over, the list is empty.
    Menu menu = shell_->lastMenu();
    if (menu.submenus.empty()) return labels;
    for (const auto& item : menu.submenus[0].children) labels.push_back(item.label);
    return labels;
  }
  std::string NewFile(const std::string& name) {
    // Each file's content is its own name, so a later check can tell whether it was overwritten.
    WriteFile(files_.File(name), name);
    return files_.File(name);
  }

  mode_t oldMask_;
  int menuBuilds_ = 0;
};

TEST_F(AppSettingsTest, FirstStartWithAFileCreatesTheDirectoryAndRecordsIt) {
  std::string path = NewFile("first.bin");
  app_.setStartupFilePath(path);
  app_.loadConfigOnStartup();
  EXPECT_EQ(app_.GetStatus().FilePath, path);
  // With umask 022, the new directory is 0755 and the file 0644.
  EXPECT_EQ(ModeOf(home_.path() + "/.tarvolen"), 0755u);
  EXPECT_EQ(ModeOf(ConfigPath()), 0644u);
  // Two-space indent, keys in the order recentFiles, groupSize, activeViewers, offsetMode, and no
  // trailing newline.
  EXPECT_EQ(ReadText(ConfigPath()),
            "{\n"
            "  \"recentFiles\": [\n"
            "    \"" + path + "\"\n"
            "  ],\n"
            "  \"groupSize\": 4,\n"
            "  \"activeViewers\": [\n"
            "    \"uint8\",\n"
            "    \"int16\",\n"
            "    \"int32\",\n"
            "    \"float32\",\n"
            "    \"utf8\"\n"
            "  ],\n"
            "  \"offsetMode\": \"hex\"\n"
            "}");
  EXPECT_EQ(shell_->menuCount(), 1);
  EXPECT_EQ(MenuRecentLabels(), std::vector<std::string>{path});
}

TEST_F(AppSettingsTest, GetConfigFillsInOrFallsBackToTheDefaults) {
  struct Case {
    std::optional<std::string> text;  // none: no file
    std::optional<std::vector<std::string>> recent;
    int64_t groupSize;
    std::vector<std::string> viewers;
    const char* offsetMode;
  };
  const std::vector<std::string> two{"int8", "utf16"};
  // A file that is not a JSON object, has trailing bytes (even after a NUL), gives any field the
  // wrong type or overflows int64 falls back to the whole default record, with RecentFiles unset.
  // A zero group size, empty viewer list or empty mode is filled with its default, while -3,
  // "oct", an empty recent list and duplicates are kept.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 4, kDefaultViewers, "hex"},
      {"{}", std::nullopt, 4, kDefaultViewers, "hex"},
      {"null", std::nullopt, 4, kDefaultViewers, "hex"},
      {"[]", std::nullopt, 4, kDefaultViewers, "hex"},
      {"5", std::nullopt, 4, kDefaultViewers, "hex"},
      {"not json", std::nullopt, 4, kDefaultViewers, "hex"},
      {"{\"recentFiles\": [\"/a\"]} trailing", std::nullopt, 4, kDefaultViewers, "hex"},
      {"{\"groupSize\": 7}\0junk"s, std::nullopt, 4, kDefaultViewers, "hex"},
      {"{\"groupSize\": 7}\0"s, std::nullopt, 4, kDefaultViewers, "hex"},
      {"{\"recentFiles\": [\"/a\"], \"groupSize\": \"8\"}", std::nullopt, 4, kDefaultViewers, "hex"},
      {"{\"recentFiles\": [\"/a\"], \"groupSize\": 2.5}", std::nullopt, 4, kDefaultViewers, "hex"},
      {"{\"recentFiles\": [1]}", std::nullopt, 4, kDefaultViewers, "hex"},
      {"{\"offsetMode\": 3}", std::nullopt, 4, kDefaultViewers, "hex"},
      {"{\"groupSize\": 99999999999999999999}", std::nullopt, 4, kDefaultViewers, "hex"},
      {"{\"groupSize\": 0, \"activeViewers\": [], \"offsetMode\": \"\"}", std::nullopt, 4, kDefaultViewers,
       "hex"},
      {"{\"recentFiles\": null, \"activeViewers\": null}", std::nullopt, 4, kDefaultViewers, "hex"},
      {"{\"recentFiles\": [], \"groupSize\": -3, \"offsetMode\": \"oct\"}", std::vector<std::string>{}, -3,
       kDefaultViewers, "oct"},
      {"{\"recentFiles\": [\"/b\", \"/b\"], \"groupSize\": 7, \"activeViewers\": [\"int8\", \"utf16\"],"
       " \"offsetMode\": \"dec\", \"unknown\": {\"x\": 1}}",
       std::vector<std::string>{"/b", "/b"}, 7, two, "dec"},
  };
  for (const auto& c : cases) {
    ::unlink(ConfigPath().c_str());
    if (c.text) WriteConfig(*c.text);
    AppConfig config = app_.GetConfig();
    const std::string label = c.text ? *c.text : "(no file)";
    EXPECT_EQ(config.RecentFiles, c.recent) << label;
    EXPECT_EQ(config.GroupSize, c.groupSize) << label;
    EXPECT_EQ(config.ActiveViewers, c.viewers) << label;
    EXPECT_EQ(config.OffsetMode, c.offsetMode) << label;
    if (c.text) {
      EXPECT_EQ(ReadText(ConfigPath()), *c.text) << "reading never rewrites";
    }
  }
}

TEST_F(AppSettingsTest, UnknownHomeGivesDefaultsAndASaveError) {
  ::unsetenv("HOME");
  // With HOME unset, GetConfig still gives defaults, but no directory can be found and saving
  // fails. An empty HOME also fails to save.
  EXPECT_EQ(app_.GetConfig(), defaultConfig());
  EXPECT_FALSE(getConfigDir().ok());
  Error err = app_.SaveConfig(defaultConfig());
  EXPECT_TRUE(err);
  ::setenv("HOME", "", 1);
  EXPECT_TRUE(app_.SaveConfig(defaultConfig()));
  // Start-up goes on without settings.
  std::string path = NewFile("x.bin");
  // Start-up still opens the file even though settings cannot be kept.
  app_.setStartupFilePath(path);
  app_.loadConfigOnStartup();
  EXPECT_EQ(app_.GetStatus().FilePath, path);
}

TEST_F(AppSettingsTest, SaveConfigWritesTheRecordExactlyAsGiven) {
  AppConfig config;
  config.RecentFiles = std::vector<std::string>{};
  // Fifteen entries: saving does not cap the list at ten.
  for (int i = 0; i < 15; ++i) config.RecentFiles->push_back("/f" + std::to_string(i));
  config.GroupSize = -2;
  config.ActiveViewers = std::nullopt;
  config.OffsetMode = "";
  ASSERT_FALSE(app_.SaveConfig(config));
  std::string text = ReadText(ConfigPath());
  EXPECT_NE(text.find("\"/f14\""), std::string::npos);
  EXPECT_NE(text.find("\"activeViewers\": null,"), std::string::npos);
  EXPECT_NE(text.find("\"offsetMode\": \"\"\n}"), std::string::npos);
  // The file ends at the closing brace, with no newline.
  EXPECT_NE(text.back(), '\n');

  AppConfig empty;
  empty.RecentFiles = std::vector<std::string>{};
  empty.ActiveViewers = std::vector<std::string>{};
  ASSERT_FALSE(app_.SaveConfig(empty));
  EXPECT_EQ(ReadText(ConfigPath()),
            "{\n  \"recentFiles\": [],\n  \"groupSize\": 0,\n  \"activeViewers\": [],\n  \"offsetMode\": \"\"\n}");

  // A default-constructed record writes unset lists as null, GroupSize 0 and an empty mode.
  AppConfig none;
  ASSERT_FALSE(app_.SaveConfig(none));
  EXPECT_EQ(ReadText(ConfigPath()),
            "{\n  \"recentFiles\": null,\n  \"groupSize\": 0,\n  \"activeViewers\": null,\n  \"offsetMode\": \"\"\n}");
}

TEST_F(AppSettingsTest, RecentFilesMoveToTheFrontAndKeepTen) {
  std::vector<std::string> paths;
  for (int i = 0; i < 11; ++i) paths.push_back(NewFile("f" + std::to_string(i)));
  for (const auto& p : paths) ASSERT_TRUE(app_.OpenFileAtPath(p).ok());
  // The newest open comes first and only ten are kept: f10 down to f1, with f0 dropped.
  std::vector<std::string> want(paths.rbegin(), paths.rbegin() + 10);
  EXPECT_EQ(app_.GetConfig().RecentFiles, want);
  EXPECT_EQ(MenuRecentLabels(), want);
  // Each successful open rebuilds the menu, so 11 opens give 11 builds.
  EXPECT_EQ(shell_->menuCount(), 11);

  // Reopening f5 moves it to the front instead of adding it a second time.
  ASSERT_TRUE(app_.OpenFileAtPath(paths[5]).ok());
  want.erase(std::find(want.begin(), want.end(), paths[5]));
  want.insert(want.begin(), paths[5]);
  EXPECT_EQ(app_.GetConfig().RecentFiles, want);
  EXPECT_EQ(MenuRecentLabels(), want);
}

TEST_F(AppSettingsTest, RecordingKeepsOtherSettingsAndReplacesAnInvalidFile) {
  WriteConfig("{\"recentFiles\": [\"/old\"], \"groupSize\": 0, \"activeViewers\": [\"int8\"], \"offsetMode\": \"dec\"}");
  // Recording reads the settings with defaults filled in, puts the path in front and writes the
  // whole record back, so the stored group size 0 becomes 4 in the file.
  app_.addToRecentFiles("/new");
  AppConfig config = app_.GetConfig();
  EXPECT_EQ(config.RecentFiles, (std::vector<std::string>{"/new", "/old"}));
  EXPECT_EQ(config.ActiveViewers, std::vector<std::string>{"int8"});
  EXPECT_EQ(config.OffsetMode, "dec");
  // The filled-in group size is what gets written.
  EXPECT_NE(ReadText(ConfigPath()).find("\"groupSize\": 4,"), std::string::npos);

  WriteConfig("{ broken");
  // An unreadable file counts as defaults, so it is replaced with a list holding only the new
  // path.
  app_.addToRecentFiles("/only");
  EXPECT_EQ(app_.GetConfig().RecentFiles, std::vector<std::string>{"/only"});

  // A stored list longer than ten is cut at the next recording.
  AppConfig many = defaultConfig();
  many.RecentFiles = std::vector<std::string>{};
  for (int i = 0; i < 15; ++i) many.RecentFiles->push_back("/m" + std::to_string(i));
  ASSERT_FALSE(app_.SaveConfig(many));
  // /m3 is moved to the front and the list is cut to ten: /m3, /m0, /m1, /m2, /m4 … /m9.
  app_.addToRecentFiles("/m3");
  auto recent = app_.GetConfig().RecentFiles.value();
  EXPECT_EQ(recent.size(), 10u);
  EXPECT_EQ(recent[0], "/m3");
  EXPECT_EQ(recent[1], "/m0");
}

TEST_F(AppSettingsTest, NoMenuIsHandedOverWithoutAContext) {
  // An App created apart from the fixture has no shell context. Recording and start-up still use
  // the settings, but the builder is never called.
  App bare;
  int builds = 0;
  bare.setMenuBuilder([&](App&) {
    ++builds;
    return Menu();
  });
  bare.addToRecentFiles("/x");
  bare.loadConfigOnStartup();
  EXPECT_EQ(builds, 0);
  EXPECT_EQ(bare.GetConfig().RecentFiles, std::vector<std::string>{"/x"});
}

TEST_F(AppSettingsTest, StartupFallsBackToTheMostRecentFileWithoutRecordingIt) {
  std::string recent = NewFile("recent.bin");
  app_.addToRecentFiles(files_.File("gone.bin"));
  // Added last, recent.bin is first in the list, and gone.bin second.
  app_.addToRecentFiles(recent);
  const std::string before = ReadText(ConfigPath());
  const int menusBefore = shell_->menuCount();

  app_.setStartupFilePath(files_.File("missing-start.bin"));
  app_.loadConfigOnStartup();
  // The missing start-up file falls back to the most recent file. Opening it rewrites nothing, but
  // the menu is built once more.
  EXPECT_EQ(app_.GetStatus().FilePath, recent);
  EXPECT_EQ(ReadText(ConfigPath()), before);
  EXPECT_EQ(shell_->menuCount(), menusBefore + 1);
}

TEST_F(AppSettingsTest, StartupWithNothingToOpenKeepsTheList) {
  app_.addToRecentFiles(files_.File("gone.bin"));
  const std::string before = ReadText(ConfigPath());
  app_.setStartupFilePath(files_.File("missing.bin"));
  app_.loadConfigOnStartup();
  // The missing start-up file and the missing most recent file leave no document, and gone.bin is
  // not removed from the list.
  EXPECT_EQ(app_.GetStatus(), DocStatus());
  EXPECT_EQ(ReadText(ConfigPath()), before);
}

TEST_F(AppSettingsTest, SettingsFileIsReplacedWholeNotRewrittenInPlace) {
  ASSERT_FALSE(app_.SaveConfig(defaultConfig()));
  const std::string first = ReadText(ConfigPath());
  // A descriptor on the old file: a rewrite in place would change what it reads.
  UniqueFd old(::open(ConfigPath().c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(old.valid());
  // The mode is changed so the check below shows whether a replacement file takes over an existing
  // file's mode.
  ASSERT_EQ(::chmod(ConfigPath().c_str(), 0600), 0);
  app_.addToRecentFiles("/r");
  // The old descriptor still reads the first content, so the new settings went into a new file put
  // in the old one's place.
  EXPECT_EQ(testing::ReadFromStart(old.get()), first);
  EXPECT_NE(ReadText(ConfigPath()), first);
  EXPECT_EQ(ModeOf(ConfigPath()), 0600u);  // an existing file keeps its mode
  // No temporary file is left beside the settings.
  EXPECT_EQ(testing::TemporaryFiles(home_.path() + "/.tarvolen"), std::vector<std::string>{});
}

TEST_F(AppSettingsTest, AReplacedSettingsFileKeepsItsOwnerAndGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs the superuser";
  // The superuser working on a user's files with that user's HOME.
  ASSERT_FALSE(app_.SaveConfig(defaultConfig()));
  // After the save that follows, the owner and group must still be nobody, not root.
  ASSERT_EQ(::chown(ConfigPath().c_str(), testing::kNobody, testing::kNobody), 0);
  app_.addToRecentFiles("/r");
  AppConfig other = defaultConfig();
  other.GroupSize = 8;
  ASSERT_FALSE(app_.SaveConfig(other));
  struct stat st;
  ASSERT_EQ(::stat(ConfigPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, testing::kNobody);
  EXPECT_EQ(st.st_gid, testing::kNobody);
  EXPECT_EQ(app_.GetConfig().GroupSize, 8);

  // So that user's own runs can still record their files.
  testing::GiveToNobody(home_.path());
  testing::GiveToNobody(home_.path() + "/.tarvolen");
  // Runs the callback as the unprivileged user; an empty string means every step passed.
  std::string failure = testing::AsUnprivilegedUser([&]() -> std::string {
    app_.addToRecentFiles("/mine");
    auto recent = app_.GetConfig().RecentFiles;
    if (!recent || recent->empty() || recent->front() != "/mine") return "the user's own open was not recorded";
    return "";
  });
  EXPECT_EQ(failure, "");
}

TEST_F(AppSettingsTest, AHardLinkedSettingsFileStaysOneFile) {
  ASSERT_FALSE(app_.SaveConfig(defaultConfig()));
  const std::string other = home_.path() + "/config-link.json";
  // With a second hard link, recording writes in place: both names see the new content.
  ASSERT_EQ(::link(ConfigPath().c_str(), other.c_str()), 0);
  app_.addToRecentFiles("/r");
  EXPECT_EQ(ReadText(other), ReadText(ConfigPath()));
  EXPECT_EQ(app_.GetConfig().RecentFiles, std::vector<std::string>{"/r"});

  // In place too, a write that cannot be completed leaves the old content.
  const std::string before = ReadText(ConfigPath());
  AppConfig longer = defaultConfig();
  longer.RecentFiles = std::vector<std::string>(20, std::string(40, 'x'));
  {
    // Lets the file grow only 10 bytes, so the longer record fails with EFBIG. The test expects
    // both names to keep the old content.
    testing::FileSizeLimit limit(before.size() + 10);
    EXPECT_EQ(app_.SaveConfig(longer).code(), EFBIG);
  }
  EXPECT_EQ(ReadText(ConfigPath()), before);
  EXPECT_EQ(ReadText(other), before);
}

// The settings file opened as the document, with a second name: rewritten in
// place, the settings would take the user's bytes from under the document.
TEST_F(AppSettingsTest, ASettingsFileOpenedAsTheDocumentIsNotRewrittenUnderIt) {
  ASSERT_FALSE(app_.SaveConfig(defaultConfig()));
  const std::string other = files_.File("config-copy.json");
  ASSERT_EQ(::link(ConfigPath().c_str(), other.c_str()), 0);
  const std::string before = ReadText(ConfigPath());
  // Opening the file records it in the settings, yet the document's bytes and the other name stay
  // as they were.
  ASSERT_TRUE(app_.OpenFileAtPath(ConfigPath()).ok());  // records it in the settings
  EXPECT_EQ(Content(), before);
  EXPECT_EQ(ReadText(other), before);
  EXPECT_EQ(app_.GetConfig().RecentFiles, std::vector<std::string>{ConfigPath()});

  // The document's file, linked under the settings name again after opening.
  ASSERT_EQ(::unlink(ConfigPath().c_str()), 0);
  // The settings name now points to the document's file again, so saving must put a new file in
  // its place. The document and its other name stay unchanged, and the document is not marked
  // modified.
  ASSERT_EQ(::link(other.c_str(), ConfigPath().c_str()), 0);
  AppConfig changed = defaultConfig();
  changed.GroupSize = 8;
  ASSERT_FALSE(app_.SaveConfig(changed));
  EXPECT_EQ(Content(), before);
  EXPECT_EQ(ReadText(other), before);
  EXPECT_EQ(app_.GetConfig().GroupSize, 8);
  EXPECT_FALSE(app_.GetStatus().Modified);
}

TEST_F(AppSettingsTest, StartupNeverWaitsOnASpecialFileNorOpensACutShortPath) {
  const std::string fifo = files_.File("fifo");
  testing::MakeFifo(fifo);
  const std::string plain = NewFile("plain.bin");
  const std::string victim = NewFile("victim.bin");
  // The victim's path followed by a NUL and more bytes, so a cut-short open would reach
  // victim.bin.
  const std::string cut = victim + std::string("\0zzz", 4);
  struct Case {
    const char* name;
    std::string startup;
    std::string recent;  // the most recent file
    std::string opened;  // "" for no document
  };
  // A FIFO or directory as start-up file, or a path with a NUL, falls back to the most recent
  // file. When the most recent file itself is one of these, there is no document. In every case
  // the recent list is kept as saved.
  const Case cases[] = {
      {"FIFO as start-up file", fifo, plain, plain},
      {"FIFO as most recent file", "", fifo, ""},
      {"directory as start-up file", files_.path(), plain, plain},
      {"NUL in the start-up file", cut, plain, plain},
      {"NUL in the most recent file", "", cut, ""},
  };
  for (const auto& c : cases) {
    // A fresh App for each case, so an earlier case's document cannot carry over.
    App app;
    AppConfig config = defaultConfig();
    config.RecentFiles = std::vector<std::string>{c.recent};
    ASSERT_FALSE(app.SaveConfig(config));
    app.setStartupFilePath(c.startup);
    testing::FifoWatchdog watchdog(fifo);
    app.loadConfigOnStartup();
    // Finish answering true is reported as start-up having waited on the FIFO.
    EXPECT_FALSE(watchdog.Finish()) << c.name << ": start-up waited";
    EXPECT_EQ(app.GetStatus().FilePath, c.opened) << c.name;
    EXPECT_EQ(app.GetConfig().RecentFiles, config.RecentFiles) << c.name;
  }
  // Nothing was written through the cut-short path.
  EXPECT_EQ(ReadText(victim), "victim.bin");
}

TEST_F(AppSettingsTest, SettingsAndLabelFilesThatAreFifosAreNotWaitedOn) {
  const std::string doc = NewFile("d.bin");
  ASSERT_TRUE(app_.OpenFileAtPath(doc).ok());
  ASSERT_EQ(::unlink(ConfigPath().c_str()), 0);
  testing::MakeFifo(ConfigPath());
  // The document's label file, its path plus ".tarvolen", is also made a FIFO.
  testing::MakeFifo(doc + ".tarvolen");
  {
    testing::FifoWatchdog watchdog(ConfigPath());
    // A FIFO as the settings file reads as the default record.
    EXPECT_EQ(app_.GetConfig(), defaultConfig());
    EXPECT_FALSE(watchdog.Finish()) << "the settings read waited";
  }
  {
    testing::FifoWatchdog watchdog(doc + ".tarvolen");
    // A FIFO as the label file reads as an empty label list.
    EXPECT_EQ(app_.GetLabels(), LabelList(std::vector<Label>{}));
    EXPECT_FALSE(watchdog.Finish()) << "the label read waited";
  }
}

TEST_F(AppSettingsTest, AReadOnlySettingsFileIsRefusedAndKept) {
  // The home directory is handed to nobody so the unprivileged user can write there.
  testing::GiveToNobody(home_.path());
  std::string failure = testing::AsUnprivilegedUser([&]() -> std::string {
    if (Error e = app_.SaveConfig(defaultConfig())) return "first save: " + e.message();
    const std::string before = ReadText(ConfigPath());
    if (::chmod(ConfigPath().c_str(), 0444) != 0) return "cannot make the file read-only";
    // Recording gives no error back, so only the unchanged file shows the failure.
    app_.addToRecentFiles("/lost");  // fails silently
    AppConfig other = defaultConfig();
    other.GroupSize = 8;
    Error err = app_.SaveConfig(other);
    // Even with a writable directory, a save over a read-only file must answer EACCES and keep the
    // file.
    if (err.code() != EACCES) return "a read-only settings file answered: " + err.message();
    if (ReadText(ConfigPath()) != before) return "a read-only settings file was replaced";
    return "";
  });
  EXPECT_EQ(failure, "");
}

TEST_F(AppSettingsTest, AWriteThatFailsPartWayLeavesTheOldSettingsWhole) {
  for (int i = 0; i < 5; ++i) app_.addToRecentFiles("/recent/file-number-" + std::to_string(i));
  const std::string before = ReadText(ConfigPath());
  {
    // Writes beyond 64 bytes fail, as on a full disk.
    testing::FileSizeLimit limit(64);
    // The same limit makes the recording on the next line fail without an error being reported.
    EXPECT_EQ(app_.SaveConfig(defaultConfig()).code(), EFBIG);
    app_.addToRecentFiles("/lost");  // fails silently
  }
  EXPECT_EQ(ReadText(ConfigPath()), before);
  // The old five entries survive, and no temporary file is left behind.
  EXPECT_EQ(app_.GetConfig().RecentFiles->size(), 5u);
  EXPECT_EQ(testing::TemporaryFiles(home_.path() + "/.tarvolen"), std::vector<std::string>{});
}

TEST_F(AppSettingsTest, ASymbolicLinkToTheSettingsStaysALink) {
  std::filesystem::create_directories(home_.path() + "/.tarvolen");
  const std::string real = files_.File("real-config.json");
  WriteFile(real, "{}");
  // The settings name is a symbolic link to a file elsewhere.
  ASSERT_EQ(::symlink(real.c_str(), ConfigPath().c_str()), 0);
  app_.addToRecentFiles("/via-link");
  struct stat st;
  ASSERT_EQ(::lstat(ConfigPath().c_str(), &st), 0);
  // After recording, the name is still a link, and the new entry is in the link's target.
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_NE(ReadText(real).find("/via-link"), std::string::npos);
}

}  // namespace
}  // namespace tarvolen
