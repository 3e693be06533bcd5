#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "app/app.h"
#include "app_fixture.h"

namespace tarvolen {
namespace {

using testing::ReadFile;
using testing::WriteFile;

class AppExportTest : public testing::AppFixture {
 protected:
  AppExportTest() : oldMask_(::umask(022)) {}
  ~AppExportTest() override { ::umask(oldMask_); }

  // Exports through the given operation with the dialog answering path.
  Result<std::string> Export(bool append, int64_t start, int64_t length, const std::string& path) {
    shell_->QueueAnswer(path);
    return append ? app_.AppendSelectionToFile(start, length) : app_.SaveSelectionToFile(start, length);
  }

  mode_t oldMask_;
};

TEST_F(AppExportTest, SaveWritesTheSelectionWithEditsIntoANewFile) {
  OpenText("doc.bin", "0123456789");
  ASSERT_TRUE(app_.Edit(2, 1, "41").ok());
  std::string out = files_.File("out.bin");
  auto got = Export(false, 1, 4, out);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got.value(), out);
  EXPECT_EQ(ReadText(out), "1A34");
  EXPECT_EQ(ModeOf(out), 0644u);
  EXPECT_EQ(shell_->dialogTitles(), std::vector<std::string>{"Save Selection To New File"});
}

TEST_F(AppExportTest, SaveOverAnotherFileEmptiesItAndKeepsItsMode) {
  OpenText("doc.bin", "0123456789");
  std::string out = files_.File("old.bin");
  WriteFile(out, "a much longer old content");
  ASSERT_EQ(::chmod(out.c_str(), 0600), 0);
  ASSERT_TRUE(Export(false, 0, 3, out).ok());
  EXPECT_EQ(ReadText(out), "012");
  EXPECT_EQ(ModeOf(out), 0600u);
}

TEST_F(AppExportTest, RangesAreCutAtTheEndOfTheDocument) {
  OpenText("doc.bin", "0123456789");
  struct Case {
    bool append;
    int64_t start, length;
    const char* before;  // nullptr: no file before
    const char* after;
  };
  const Case cases[] = {
      {false, 7, 100, nullptr, "789"},
      {false, 10, 5, "stale", ""},       // at the end: created or emptied, nothing written
      {false, 50, 5, nullptr, ""},
      {false, 0, int64_t{1} << 40, nullptr, "0123456789"},
      {true, 8, 100, "ab", "ab89"},
      {true, 10, 1, "ab", "ab"},         // nothing to append, file left as it was
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string out = files_.File("cut" + std::to_string(i++));
    if (c.before) WriteFile(out, c.before);
    auto got = Export(c.append, c.start, c.length, out);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got.value(), out);
    EXPECT_EQ(ReadText(out), c.after) << c.start << "," << c.length;
  }
}

TEST_F(AppExportTest, CopiesInChunksAcrossBufferBoundaries) {
  std::vector<uint8_t> content(65536 * 2 + 10);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7 + i / 251);
  WriteFile(files_.File("big.bin"), content);
  ASSERT_TRUE(app_.OpenFileAtPath(files_.File("big.bin")).ok());
  // An edit in the middle of the second chunk must show in the export.
  ASSERT_TRUE(app_.Edit(70000, 0, "FFEE").ok());
  content.insert(content.begin() + 70000, {0xff, 0xee});
  for (int64_t length : {int64_t{65536}, int64_t{65537}, int64_t{131074}}) {
    std::string out = files_.File("chunk" + std::to_string(length));
    ASSERT_TRUE(Export(false, 3, length, out).ok());
    std::vector<uint8_t> want(content.begin() + 3, content.begin() + 3 + length);
    EXPECT_EQ(ReadFile(out), want) << length;
  }
}

TEST_F(AppExportTest, AppendAddsToTheEndOfAnExistingFile) {
  OpenText("doc.bin", "0123456789");
  std::string out = files_.File("log.bin");
  WriteFile(out, "head:");
  ASSERT_EQ(::chmod(out.c_str(), 0640), 0);
  auto got = Export(true, 4, 2, out);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(ReadText(out), "head:45");
  EXPECT_EQ(ModeOf(out), 0640u);
  EXPECT_EQ(shell_->dialogTitles(), std::vector<std::string>{"Append Selection To File"});
}

TEST_F(AppExportTest, ChecksComeInOrderAndCancelWritesNothing) {
  EXPECT_EQ(app_.SaveSelectionToFile(0, 0).error().message(), "no active document");
  OpenText("doc.bin", "0123456789");
  for (bool append : {false, true}) {
    for (int64_t length : {int64_t{0}, int64_t{-5}}) {
      auto got = append ? app_.AppendSelectionToFile(0, length) : app_.SaveSelectionToFile(0, length);
      EXPECT_EQ(got.error().message(), "no bytes selected");
    }
    shell_->QueueAnswer("");
    auto cancelled = append ? app_.AppendSelectionToFile(0, 3) : app_.SaveSelectionToFile(0, 3);
    ASSERT_TRUE(cancelled.ok());
    EXPECT_EQ(cancelled.value(), "");
    shell_->QueueFailure("dialog exploded");
    auto failed = append ? app_.AppendSelectionToFile(0, 3) : app_.SaveSelectionToFile(0, 3);
    EXPECT_EQ(failed.error().message(), "dialog exploded");
  }
  EXPECT_EQ(shell_->dialogTitles().size(), 4u);  // no dialog for the refused lengths
}

TEST_F(AppExportTest, OpenAndWriteFailuresCarryTheirPrefixes) {
  OpenText("doc.bin", "0123456789");
  const std::string missing = files_.File("missing.bin");
  struct Case {
    bool append;
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {true, missing, std::string("failed to open file for appending: ") + std::strerror(ENOENT)},
      {false, files_.File("no-dir/x.bin"), std::string("failed to create file: ") + std::strerror(ENOENT)},
      {false, files_.path(), std::string("failed to create file: ") + std::strerror(EISDIR)},
  };
  for (const auto& c : cases) {
    auto got = Export(c.append, 0, 5, c.path);
    ASSERT_FALSE(got.ok()) << c.path;
    EXPECT_EQ(got.error().message(), c.error);
  }
  EXPECT_FALSE(Exists(missing));  // an append never creates its file

  // Writes beyond 3 bytes fail, as on a full disk.
  WriteFile(files_.File("log.bin"), "ab");
  testing::FileSizeLimit limit(3);
  EXPECT_EQ(Export(false, 0, 5, files_.File("new.bin")).error().message(),
            std::string("failed to write to file: ") + std::strerror(EFBIG));
  EXPECT_EQ(Export(true, 0, 5, files_.File("log.bin")).error().message(),
            std::string("failed to append to file: ") + std::strerror(EFBIG));
}

TEST_F(AppExportTest, ReadFailuresLeaveWhatWasWritten) {
  OpenText("doc.bin", "0123456789");
  std::string out = files_.File("neg.bin");
  WriteFile(out, "old");
  auto got = Export(false, -1, 5, out);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "failed to read document: negative offset");
  EXPECT_TRUE(Exists(out));
  EXPECT_EQ(ReadText(out), "");  // emptied, not removed
}

TEST_F(AppExportTest, ExportKeepsTheDocumentItTookWhenItIsClosedMeanwhile) {
  OpenText("doc.bin", "0123456789");
  // The user closes the document while the export's dialog is open: the
  // export goes on with the document it took and fails on its closed file.
  shell_->SetDialogHook([&](const std::string&) { app_.CloseActiveFile(); });
  auto got = Export(false, 0, 5, files_.File("out.bin"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), std::string("failed to read document: ") + std::strerror(EBADF));
  EXPECT_EQ(app_.GetStatus(), DocStatus());
}

TEST_F(AppExportTest, ExportKeepsTheDocumentItTookWhenAnotherIsOpenedMeanwhile) {
  OpenText("doc.bin", "0123456789");
  ASSERT_TRUE(app_.Edit(0, 0, "2A").ok());  // in memory: survives the close
  WriteFile(files_.File("other.bin"), "other");
  shell_->SetDialogHook([&](const std::string&) { (void)app_.OpenFileAtPath(files_.File("other.bin")); });
  auto got = Export(false, 0, 1, files_.File("out.bin"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(ReadText(files_.File("out.bin")), "*");
  EXPECT_EQ(app_.GetStatus().FileName, "other.bin");
}

TEST_F(AppExportTest, ABackingFileThatShrankEndsTheCopyWithoutError) {
  std::string path = OpenText("doc.bin", "0123456789");
  ASSERT_EQ(::truncate(path.c_str(), 4), 0);
  std::string out = files_.File("out.bin");
  auto got = Export(false, 2, 8, out);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(ReadText(out), "23");
}

TEST_F(AppExportTest, SaveOntoTheDocumentsOwnFileKeepsTheSelectionAndTheDocument) {
  const std::string path = files_.File("self.bin");
  const std::string link = files_.File("self-link.bin");
  const std::string hard = files_.File("self-hard.bin");
  struct Case {
    const char* name;
    std::string target;
  };
  const Case cases[] = {{"same path", path}, {"symbolic link", link}, {"hard link", hard}};
  for (const auto& c : cases) {
    ::unlink(link.c_str());
    ::unlink(hard.c_str());
    WriteFile(path, "0123456789");
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
    ASSERT_EQ(::link(path.c_str(), hard.c_str()), 0);
    ASSERT_TRUE(app_.OpenFileAtPath(path).ok());
    ASSERT_TRUE(app_.Edit(9, 1, "21").ok());  // "012345678!"

    auto got = Export(false, 6, 4, c.target);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got.value(), c.target);
    EXPECT_EQ(ReadText(c.target), "678!") << c.name;
    // Until the page reopens it, the document reads its previous content.
    EXPECT_EQ(Content(), "012345678!") << c.name;
    if (c.target == link) {
      struct stat st;
      ASSERT_EQ(::lstat(link.c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link itself must stay a link";
      EXPECT_EQ(ReadText(path), "678!");
    }
    EXPECT_EQ(ModeOf(c.target), 0600u) << c.name;
  }
  // No temporary file is left behind.
  EXPECT_EQ(testing::TemporaryFiles(files_.path()), std::vector<std::string>{});
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(files_.path()), {}), 3);  // the document, its symbolic link and its hard link
}

TEST_F(AppExportTest, SaveOntoTheOpenFileUnderANameItGotSinceOpening) {
  const std::string a = files_.File("A.bin");
  const std::string b = files_.File("B.bin");
  // Each setup runs with A.bin open and answers the export's target.
  struct Case {
    const char* name;
    std::function<std::string()> setup;
  };
  const Case cases[] = {
      {"renamed", [&] {
         EXPECT_EQ(::rename(a.c_str(), b.c_str()), 0);
         return b;
       }},
      {"hard-linked, first name removed", [&] {
         EXPECT_EQ(::link(a.c_str(), b.c_str()), 0);
         EXPECT_EQ(::unlink(a.c_str()), 0);
         return b;
       }},
      {"renamed, a new file in its place", [&] {
         EXPECT_EQ(::rename(a.c_str(), b.c_str()), 0);
         WriteFile(a, "unrelated");
         return a;
       }},
  };
  for (const auto& c : cases) {
    ::unlink(a.c_str());
    ::unlink(b.c_str());
    WriteFile(a, "0123456789");
    ASSERT_TRUE(app_.OpenFileAtPath(a).ok());
    const std::string target = c.setup();
    auto got = Export(false, 2, 4, target);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got.value(), target);
    EXPECT_EQ(ReadText(target), "2345") << c.name;
    EXPECT_EQ(Content(), "0123456789") << c.name;
  }
}

TEST_F(AppExportTest, SaveOntoTheDocumentsOwnReadOnlyFileIsRefused) {
  std::string path = OpenText("self.bin", "0123456789");
  testing::GiveToNobody(files_.path());
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  std::string failure = testing::AsUnprivilegedUser([&]() -> std::string {
    auto got = Export(false, 2, 3, path);
    if (got.ok()) return "a read-only file was replaced";
    if (got.error().message() != "failed to create file: " + std::string(std::strerror(EACCES))) {
      return "answered: " + got.error().message();
    }
    if (ReadText(path) != "0123456789") return "the file changed";
    return "";
  });
  EXPECT_EQ(failure, "");
}

TEST_F(AppExportTest, AppendOntoTheDocumentsOwnFileReadsOnlyWhatItHadAtOpening) {
  std::string path = OpenText("self.bin", "abc");
  auto got = Export(true, 0, 3, path);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(ReadText(path), "abcabc");
  EXPECT_EQ(Content(), "abc");
}

}  // namespace
}  // namespace tarvolen
