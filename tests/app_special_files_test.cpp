// Every writer of the backend (saves, exports, settings, labels) writes only
// regular files: a device, FIFO, socket or directory under the name, or a
// link to one, is refused with a clear error and left exactly as it was, and
// nothing waits on it. The readers of the settings and label files read only
// regular files too.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "app/app.h"
#include "app_fixture.h"

namespace tarvolen {
namespace {

using testing::WriteFile;

const std::vector<Label> kHeader{{"header", 0, 15}};

class AppSpecialFilesTest : public testing::AppFixture {
 protected:
  std::string ConfigDir() const { return home_.path() + "/.tarvolen"; }
};

TEST_F(AppSpecialFilesTest, WritersRefuseAnythingButARegularFileAndLeaveItAsItWas) {
  std::filesystem::create_directories(ConfigDir());
  const std::string other = files_.File("other.bin");
  WriteFile(other, "other");
  // Each writer with where it writes (dialog: the dialog answers it) and the
  // error it answers for a target whose refusal says message.
  struct Writer {
    const char* name;
    bool dialog;
    std::function<std::string(const std::string& doc)> target;
    std::function<Error()> run;
    std::function<std::string(const std::string& message)> error;
  };
  const auto same = [](const std::string& m) { return m; };
  const auto beside = [&](const std::string& doc) { return doc + ".out"; };
  const auto config = [&](const std::string&) { return ConfigPath(); };
  const auto labels = [&](const std::string& doc) { return doc + ".tarvolen"; };
  const Writer writers[] = {
      {"Save As", true, beside, [&] { return app_.SaveAs().error(); }, same},
      {"Save selection", true, beside, [&] { return app_.SaveSelectionToFile(0, 3).error(); },
       [](const std::string& m) { return "failed to create file: " + m; }},
      {"Append selection", true, beside, [&] { return app_.AppendSelectionToFile(0, 3).error(); },
       [](const std::string& m) { return "failed to open file for appending: " + m; }},
      {"SaveConfig", false, config, [&] { return app_.SaveConfig(defaultConfig()); }, same},
      // Fails quietly: the open itself succeeds. It opens another file, so the
      // open document is not the edited one afterwards.
      {"recent-files update", false, config, [&] { return app_.OpenFileAtPath(other).error(); },
       [](const std::string&) { return std::string(); }},
      {"SaveLabels", false, labels, [&] { return app_.SaveLabels(kHeader); }, same},
      {"SaveLabels of no labels", false, labels, [&] { return app_.SaveLabels(std::vector<Label>{}); }, same},
  };
  int i = 0;
  for (const auto& kind : testing::SpecialKinds()) {
    for (const auto& w : writers) {
      const std::string label = std::string(w.name) + " onto a " + kind.name;
      const std::string doc = OpenText("doc" + std::to_string(++i), "0123456789");
      ASSERT_TRUE(app_.Edit(0, 1, "41").ok());
      const std::string target = w.target(doc);
      std::filesystem::remove(target);  // the settings file the open wrote
      kind.make(target);
      const std::string before = testing::NodeState(target);
      const std::string linkTarget = testing::NodeState(target + ".target");
      if (w.dialog) shell_->QueueAnswer(target);
      Error err;
      {
        testing::FifoWatchdog watchdog(target);
        err = w.run();
        EXPECT_FALSE(watchdog.Finish()) << label << ": waited";
      }
      EXPECT_EQ(err.message(), w.error(kind.message)) << label;
      EXPECT_EQ(testing::NodeState(target), before) << label;
      EXPECT_EQ(testing::NodeState(target + ".target"), linkTarget) << label;
      if (app_.GetStatus().FilePath == doc) {
        EXPECT_TRUE(app_.GetStatus().Modified) << label;
      }
      EXPECT_EQ(app_.GetConfig().GroupSize, 4) << label;
      EXPECT_EQ(app_.GetLabels(), LabelList(std::vector<Label>{})) << label;
      EXPECT_EQ(testing::TemporaryFiles(files_.path()), std::vector<std::string>{}) << label;
      EXPECT_EQ(testing::TemporaryFiles(ConfigDir()), std::vector<std::string>{}) << label;
      std::filesystem::remove_all(ConfigPath());
      std::filesystem::remove_all(ConfigPath() + ".target");
    }
  }
}

TEST_F(AppSpecialFilesTest, SettingsAndLabelsAreNotReadFromADisk) {
  // Both texts are valid JSON as the whole device holds them: read whole,
  // the disk would give group size 7 and a label.
  const std::string config = "{\"groupSize\": 7}";
  const std::string labels = R"([{"name": "disk", "start": 0, "end": 1}])";
  std::vector<std::unique_ptr<testing::BlockDevice>> disks;
  for (const auto& [name, text] : {std::pair{"config.img", config}, std::pair{"labels.img", labels}}) {
    std::string image = text + std::string(4096 - text.size(), ' ');
    WriteFile(files_.File(name), image);
    disks.push_back(std::make_unique<testing::BlockDevice>(files_.File(name), files_.File(name) + ".node"));
    if (disks.back()->path().empty()) GTEST_SKIP() << "no loop device can be attached here";
  }
  std::filesystem::create_directories(ConfigDir());
  ASSERT_EQ(::symlink(disks[0]->path().c_str(), ConfigPath().c_str()), 0);
  const std::string doc = OpenText("doc.bin", "0123456789");
  ASSERT_EQ(::symlink(disks[1]->path().c_str(), (doc + ".tarvolen").c_str()), 0);
  EXPECT_EQ(app_.GetConfig(), defaultConfig());
  EXPECT_EQ(app_.GetLabels(), LabelList(std::vector<Label>{}));
  EXPECT_EQ(app_.SaveConfig(defaultConfig()).message(), "not a regular file");
  EXPECT_EQ(app_.SaveLabels(kHeader).message(), "not a regular file");
}

// The document opened from a disk: saving it, or exporting onto it, would put
// an ordinary file in place of the node and never reach the device.
TEST_F(AppSpecialFilesTest, ADocumentOnADiskIsNeitherSavedNorExportedOverItsNode) {
  std::string content(8192, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13);
  WriteFile(files_.File("disk.img"), content);
  testing::BlockDevice disk(files_.File("disk.img"), files_.File("disk"));
  if (disk.path().empty()) GTEST_SKIP() << "no loop device can be attached here";
  ASSERT_TRUE(app_.OpenFileAtPath(disk.path()).ok());
  ASSERT_TRUE(app_.Edit(0, 1, "41").ok());
  const std::string before = testing::NodeState(disk.path());

  auto saved = app_.Save();
  EXPECT_EQ(saved.error().message(), "not a regular file");
  shell_->QueueAnswer(disk.path());
  EXPECT_EQ(app_.SaveAs().error().message(), "not a regular file");
  shell_->QueueAnswer(disk.path());
  EXPECT_EQ(app_.SaveSelectionToFile(0, 13).error().message(), "failed to create file: not a regular file");
  shell_->QueueAnswer(disk.path());
  EXPECT_EQ(app_.AppendSelectionToFile(0, 13).error().message(),
            "failed to open file for appending: not a regular file");

  EXPECT_EQ(testing::NodeState(disk.path()), before);
  EXPECT_EQ(testing::ReadFile(files_.File("disk.img")), testing::Bytes(content));
  EXPECT_EQ(testing::TemporaryFiles(files_.path()), std::vector<std::string>{});
  DocStatus status = app_.GetStatus();
  EXPECT_EQ(status.FilePath, disk.path());
  EXPECT_TRUE(status.Modified);
  EXPECT_TRUE(status.CanUndo);
  EXPECT_EQ(Content(), "A" + content.substr(1));

  // Save As to a regular file still works.
  shell_->QueueAnswer(files_.File("copy.bin"));
  auto copied = app_.SaveAs();
  ASSERT_TRUE(copied.ok()) << copied.error().message();
  EXPECT_FALSE(copied.value().Modified);
  EXPECT_EQ(ReadText(files_.File("copy.bin")), "A" + content.substr(1));
}

}  // namespace
}  // namespace tarvolen
