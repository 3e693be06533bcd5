#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "app/app.h"
#include "app_fixture.h"

namespace tarvolen {
namespace {

using namespace std::string_literals;

using testing::WriteFile;

class AppLabelsTest : public testing::AppFixture {
 protected:
  AppLabelsTest() : oldMask_(::umask(022)) {}
  ~AppLabelsTest() override { ::umask(oldMask_); }
  mode_t oldMask_;
};

const std::vector<Label> kHeader{{"header", 0, 15}};

TEST_F(AppLabelsTest, SavedListIsReadBackAndHasTheExactLayout) {
  std::string doc = OpenText("fw.bin", "firmware");
  ASSERT_FALSE(app_.SaveLabels(kHeader));
  const std::string file = doc + ".tarvolen";
  EXPECT_EQ(ReadText(file),
            "[\n"
            "  {\n"
            "    \"name\": \"header\",\n"
            "    \"start\": 0,\n"
            "    \"end\": 15\n"
            "  }\n"
            "]");
  EXPECT_EQ(ModeOf(file), 0644u);
  EXPECT_EQ(app_.GetLabels(), LabelList(kHeader));
}

TEST_F(AppLabelsTest, ValuesAreStoredUncheckedAndInOrder) {
  OpenText("d.bin", "x");
  const std::vector<Label> odd{
      {"backwards", 20, 10}, {"", -5, -1}, {"big", int64_t{1} << 62, INT64_MAX}, {"\xc3\xa9t\xc3\xa9 \"q\"", 3, 3}};
  ASSERT_FALSE(app_.SaveLabels(odd));
  EXPECT_EQ(app_.GetLabels(), LabelList(odd));
}

TEST_F(AppLabelsTest, EmptyOrNullListRemovesTheFile) {
  std::string file = OpenText("d.bin", "x") + ".tarvolen";
  EXPECT_FALSE(app_.SaveLabels(std::vector<Label>{}));  // no file: still fine
  EXPECT_FALSE(Exists(file));
  for (const LabelList& empty : {LabelList(std::vector<Label>{}), LabelList()}) {
    ASSERT_FALSE(app_.SaveLabels(kHeader));
    ASSERT_TRUE(Exists(file));
    EXPECT_FALSE(app_.SaveLabels(empty));
    EXPECT_FALSE(Exists(file));
    EXPECT_EQ(app_.GetLabels(), LabelList(std::vector<Label>{}));
  }
}

TEST_F(AppLabelsTest, FileContentsThatAreNotAListGiveAnEmptyList) {
  std::string file = OpenText("d.bin", "x") + ".tarvolen";
  const LabelList empty = std::vector<Label>{};
  struct Case {
    std::string text;
    LabelList want;
  };
  const Case cases[] = {
      {"null", LabelList()},
      {"{}", empty},
      {"not json", empty},
      {"[{\"name\": \"a\", \"start\": 1, \"end\": 2}] extra", empty},
      {"[{\"name\": \"a\", \"start\": 1, \"end\": 2}]\0junk"s, empty},
      {"null\0"s, empty},
      {"[{\"name\": \"a\", \"start\": \"1\", \"end\": 2}]", empty},
      {"[{\"name\": \"a\", \"start\": 1.5, \"end\": 2}]", empty},
      {"[{\"name\": 7, \"start\": 1, \"end\": 2}]", empty},
      {"[3]", empty},
      {"[]", empty},
      {"[{\"name\": \"a\", \"extra\": true}, {\"end\": 9}]", std::vector<Label>{{"a", 0, 0}, {"", 0, 9}}},
  };
  for (const auto& c : cases) {
    WriteFile(file, c.text);
    EXPECT_EQ(app_.GetLabels(), c.want) << c.text;
  }
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);  // unreadable as a file
  EXPECT_EQ(app_.GetLabels(), empty);
}

TEST_F(AppLabelsTest, UntitledAndMissingDocuments) {
  const LabelList empty = std::vector<Label>{};
  EXPECT_EQ(app_.GetLabels(), empty);
  EXPECT_EQ(app_.SaveLabels(kHeader).message(), "no active document");
  app_.CreateNewFile();
  EXPECT_EQ(app_.GetLabels(), empty);
  EXPECT_FALSE(app_.SaveLabels(kHeader));
  EXPECT_FALSE(Exists(".tarvolen"));
}

TEST_F(AppLabelsTest, AnExistingLabelFileIsReplacedWholeAndKeepsItsMode) {
  std::string file = OpenText("d.bin", "x") + ".tarvolen";
  ASSERT_FALSE(app_.SaveLabels(kHeader));
  const std::string first = ReadText(file);
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  // A descriptor on the old file: a rewrite in place would change what it reads.
  UniqueFd old(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(old.valid());
  ASSERT_FALSE(app_.SaveLabels(std::vector<Label>{{"a", 1, 2}, {"b", 3, 4}}));
  EXPECT_EQ(testing::ReadFromStart(old.get()), first);
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(app_.GetLabels()->size(), 2u);

  // A write that fails part-way leaves the previous list whole.
  std::vector<Label> many(50, Label{"a label with a long name", 100, 200});
  {
    testing::FileSizeLimit limit(64);
    EXPECT_EQ(app_.SaveLabels(many).code(), EFBIG);
  }
  EXPECT_EQ(app_.GetLabels()->size(), 2u);
  EXPECT_EQ(testing::TemporaryFiles(files_.path()), std::vector<std::string>{});
}

TEST_F(AppLabelsTest, AReplacedLabelFileKeepsItsOwnerAndGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs the superuser";
  std::string file = OpenText("d.bin", "x") + ".tarvolen";
  ASSERT_FALSE(app_.SaveLabels(kHeader));
  ASSERT_EQ(::chown(file.c_str(), testing::kNobody, testing::kNobody), 0);
  ASSERT_FALSE(app_.SaveLabels(std::vector<Label>{{"a", 1, 2}}));
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, testing::kNobody);
  EXPECT_EQ(st.st_gid, testing::kNobody);
  EXPECT_EQ(app_.GetLabels(), LabelList(std::vector<Label>{{"a", 1, 2}}));
}

TEST_F(AppLabelsTest, AHardLinkedLabelFileStaysOneFile) {
  std::string file = OpenText("d.bin", "x") + ".tarvolen";
  ASSERT_FALSE(app_.SaveLabels(kHeader));
  const std::string other = files_.File("second-name");
  ASSERT_EQ(::link(file.c_str(), other.c_str()), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  ASSERT_FALSE(app_.SaveLabels(std::vector<Label>{{"a", 1, 2}, {"b", 3, 4}}));
  EXPECT_EQ(ReadText(other), ReadText(file));
  EXPECT_EQ(app_.GetLabels()->size(), 2u);
  EXPECT_EQ(ModeOf(file), 0600u);

  // A shorter list leaves nothing of the longer one behind.
  ASSERT_FALSE(app_.SaveLabels(kHeader));
  EXPECT_EQ(app_.GetLabels(), LabelList(kHeader));
  EXPECT_EQ(ReadText(other), ReadText(file));
}

TEST_F(AppLabelsTest, ReadOnlyDirectoryRefusesANewFileButAnExistingOneIsRewritten) {
  std::string file = OpenText("d.bin", "x") + ".tarvolen";
  const std::string dir = files_.path();
  testing::GiveToNobody(dir);
  std::string failure = testing::AsUnprivilegedUser([&]() -> std::string {
    if (::chmod(dir.c_str(), 0555) != 0) return "cannot lock the directory";
    Error err = app_.SaveLabels(kHeader);
    if (err.code() != EACCES) return "a new file in a read-only directory answered: " + err.message();
    if (Exists(file)) return "a file was created in a read-only directory";

    ::chmod(dir.c_str(), 0755);
    if (Error e = app_.SaveLabels(kHeader)) return "first save: " + e.message();
    ::chmod(dir.c_str(), 0555);
    if (Error e = app_.SaveLabels(std::vector<Label>{{"new", 5, 6}})) return "rewrite: " + e.message();
    if (app_.GetLabels() != LabelList(std::vector<Label>{{"new", 5, 6}})) return "the file was not rewritten";
    return "";
  });
  ::chmod(dir.c_str(), 0755);
  EXPECT_EQ(failure, "");
}

TEST_F(AppLabelsTest, AReadOnlyLabelFileIsRefusedAndKept) {
  std::string file = OpenText("d.bin", "x") + ".tarvolen";
  testing::GiveToNobody(files_.path());
  std::string failure = testing::AsUnprivilegedUser([&]() -> std::string {
    if (Error e = app_.SaveLabels(kHeader)) return "first save: " + e.message();
    const std::string before = ReadText(file);
    if (::chmod(file.c_str(), 0444) != 0) return "cannot make the file read-only";
    Error err = app_.SaveLabels(std::vector<Label>{{"other", 1, 2}});
    if (err.code() != EACCES) return "a read-only label file answered: " + err.message();
    if (ReadText(file) != before) return "a read-only label file was replaced";
    if (ModeOf(file) != 0444u) return "the mode changed";
    return "";
  });
  EXPECT_EQ(failure, "");
}

// The label file may be another name of the document's own file: rewritten
// in place, it would take the user's bytes from under the document.
TEST_F(AppLabelsTest, ALabelFileThatIsTheDocumentsOwnFileBecomesAFileOfItsOwn) {
  const std::string content = "twenty-seven bytes of data.";
  const std::string doc = OpenText("doc.bin", content);
  const std::string file = doc + ".tarvolen";
  ASSERT_EQ(::link(doc.c_str(), file.c_str()), 0);
  ASSERT_FALSE(app_.SaveLabels(kHeader));
  EXPECT_EQ(Content(), content);
  EXPECT_EQ(ReadText(doc), content);
  EXPECT_EQ(app_.GetLabels(), LabelList(kHeader));
  EXPECT_FALSE(app_.GetStatus().Modified);

  // A symbolic link under the label name to the document's file: the link
  // becomes the label file, and the document's name keeps the user's bytes.
  ASSERT_EQ(::unlink(file.c_str()), 0);
  ASSERT_EQ(::symlink("doc.bin", file.c_str()), 0);
  ASSERT_FALSE(app_.SaveLabels(kHeader));
  EXPECT_EQ(ReadText(doc), content);
  EXPECT_EQ(Content(), content);
  EXPECT_EQ(app_.GetLabels(), LabelList(kHeader));
  struct stat st;
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  // Where no separate file can be made, the labels are refused rather than
  // written into the document's file.
  ASSERT_EQ(::unlink(file.c_str()), 0);
  ASSERT_EQ(::link(doc.c_str(), file.c_str()), 0);
  const std::string dir = files_.path();
  testing::GiveToNobody(dir);
  testing::GiveToNobody(doc);
  std::string failure = testing::AsUnprivilegedUser([&]() -> std::string {
    if (::chmod(dir.c_str(), 0555) != 0) return "cannot lock the directory";
    Error err = app_.SaveLabels(kHeader);
    if (err.code() != EACCES) return "answered: " + err.message();
    if (ReadText(doc) != content) return "the document's file was written";
    if (Content() != content) return "the document changed";
    return "";
  });
  ::chmod(dir.c_str(), 0755);
  EXPECT_EQ(failure, "");
}

TEST_F(AppLabelsTest, LabelFileFollowsTheDocumentPathAfterSaveAs) {
  OpenText("a.bin", "x");
  ASSERT_FALSE(app_.SaveLabels(kHeader));
  shell_->QueueAnswer(files_.File("b.bin"));
  ASSERT_TRUE(app_.SaveAs().ok());
  EXPECT_EQ(app_.GetLabels(), LabelList(std::vector<Label>{}));  // b.bin has none yet
  ASSERT_FALSE(app_.SaveLabels(kHeader));
  EXPECT_TRUE(Exists(files_.File("b.bin.tarvolen")));
  EXPECT_TRUE(Exists(files_.File("a.bin.tarvolen")));
}

}  // namespace
}  // namespace tarvolen
