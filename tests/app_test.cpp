#include "app/app.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "app/hex.h"
#include "util/paths.h"
#include "app_fixture.h"

namespace tarvolen {
namespace {

using testing::Bytes;
using testing::ReadFile;
using testing::WriteFile;

const DocStatus kEmpty{};

TEST(HexTextTest, DecodesDigitsWithSpacesAnywhere) {
  struct Case {
    const char* text;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"", {}},
      {"    ", {}},
      {"41", {0x41}},
      {"4 1", {0x41}},
      {" de ad be ef ", {0xde, 0xad, 0xbe, 0xef}},
      {"d e a d", {0xde, 0xad}},
      {"DeAdbEEF", {0xde, 0xad, 0xbe, 0xef}},
      {"00ff", {0x00, 0xff}},
  };
  for (const auto& c : cases) {
    auto got = DecodeHexText(c.text);
    ASSERT_TRUE(got.ok()) << "'" << c.text << "': " << got.error().message();
    EXPECT_EQ(got.value(), c.bytes) << "'" << c.text << "'";
  }
}

TEST(HexTextTest, RefusesOtherCharactersAndOddCountsNamingTheCause) {
  struct Case {
    const char* text;
    const char* mentions;
  };
  const Case cases[] = {
      {"4", "odd"},          {"414", "odd"},        {"0x41", "'x'"},       {"4G", "'G'"},
      {"41\n", "0x0A"},      {"41\t42", "0x09"},    {"41-42", "'-'"},      {"41\xc3\xa9", "'\xc3\xa9' at index 2"},
      {"\xe2\x80\x83", "'\xe2\x80\x83'"},  // an em space: only U+0020 is passed over
      {"\xc3", "0xC3"},       {"\xc3(", "0xC3"},    {"\xff", "0xFF"},     {"\xc2\x85", "0xC2"},
  };
  for (const auto& c : cases) {
    auto got = DecodeHexText(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_NE(got.error().message().find(c.mentions), std::string::npos)
        << "'" << c.text << "' gave: " << got.error().message();
  }
}

TEST(HexTextTest, EncodesUpperCaseWithoutSeparators) {
  std::vector<uint8_t> bytes{0x00, 0xab, 0x7f, 0xff};
  EXPECT_EQ(EncodeHexUpper(bytes), "00AB7FFF");
  EXPECT_EQ(EncodeHexUpper({}), "");
}

TEST(PathTextTest, SplitsOnTheTextAlone) {
  struct Case {
    const char* path;
    const char* base;
    const char* dir;
  };
  const Case cases[] = {
      {"/home/u/data.bin", "data.bin", "/home/u"},
      {"data.bin", "data.bin", "."},
      {"./data.bin", "data.bin", "."},
      {"/data.bin", "data.bin", "/"},
      {"/a//b", "b", "/a"},
      {"a/b/", "b", "a/b"},
      {"/", "/", "/"},
      {"", "", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BaseName(c.path), c.base) << c.path;
    EXPECT_EQ(DirectoryOf(c.path), c.dir) << c.path;
  }
}

using AppDocumentTest = testing::AppFixture;

TEST_F(AppDocumentTest, WithoutDocumentStatusOperationsAnswerTheEmptyStatus) {
  EXPECT_EQ(app_.GetStatus(), kEmpty);
  EXPECT_EQ(app_.Undo(), kEmpty);
  EXPECT_EQ(app_.Redo(), kEmpty);
  auto closed = app_.CloseActiveFile();
  EXPECT_TRUE(closed.ok());
  EXPECT_EQ(closed.value(), kEmpty);
  EXPECT_EQ(kEmpty.FileName, "");
}

TEST_F(AppDocumentTest, WithoutDocumentOperationsThatNeedOneFail) {
  const std::string want = "no active document";
  EXPECT_EQ(app_.Edit(0, 0, "zz").error().message(), want);  // checked before the text
  EXPECT_EQ(app_.ReadRange(0, 0).error().message(), want);   // even for length 0
  EXPECT_EQ(app_.Save().error().message(), want);
  EXPECT_EQ(app_.SaveAs().error().message(), want);
  EXPECT_EQ(app_.SaveSelectionToFile(0, 0).error().message(), want);
  EXPECT_EQ(app_.AppendSelectionToFile(0, 0).error().message(), want);
  EXPECT_EQ(app_.SaveLabels(std::vector<Label>{{"a", 0, 1}}).message(), want);
  EXPECT_TRUE(shell_->dialogTitles().empty());
}

TEST_F(AppDocumentTest, CreateNewFileDiscardsModifiedDocumentWithoutQuestion) {
  OpenText("a.bin", "hello");
  ASSERT_TRUE(app_.Edit(0, 1, "4A").ok());
  DocStatus status = app_.CreateNewFile();
  EXPECT_EQ(status, (DocStatus{"", "Untitled", 0, false, false, false, true}));
  EXPECT_TRUE(shell_->dialogTitles().empty());
  EXPECT_EQ(ReadText(files_.File("a.bin")), "hello");
}

TEST_F(AppDocumentTest, StatusNamesTheLastPathElement) {
  std::string path = OpenText("data.bin", "0123456789");
  DocStatus status = app_.GetStatus();
  EXPECT_EQ(status, (DocStatus{path, "data.bin", 10, false, false, false, true}));
}

TEST_F(AppDocumentTest, EditReplacesDeletesAndInserts) {
  struct Case {
    int64_t offset, length;
    const char* hex;
    const char* after;
    bool undoStep;
  };
  const Case cases[] = {
      {5, 2, "", "01234789", true},           // delete
      {0, 0, "41 42", "AB0123456789", true},  // insert
      {3, 1, "4 1", "012A456789", true},      // replace, space inside the byte
      {3, 3, "   ", "0126789", true},         // spaces only: delete
      {2, 0, "", "0123456789", false},        // nothing at all
      {0, -4, "5a", "Z0123456789", true},     // negative length inserts
      {8, 2, "6162", "01234567ab", true},     // replace up to the end
  };
  for (const auto& c : cases) {
    OpenText("e.bin", "0123456789");
    auto status = app_.Edit(c.offset, c.length, c.hex);
    ASSERT_TRUE(status.ok()) << c.hex << ": " << status.error().message();
    EXPECT_EQ(Content(), c.after) << c.offset << "," << c.length << ",'" << c.hex << "'";
    EXPECT_EQ(status.value().CanUndo, c.undoStep);
    EXPECT_EQ(status.value().Modified, c.undoStep);
    EXPECT_EQ(status.value().Size, static_cast<int64_t>(std::strlen(c.after)));
  }
}

TEST_F(AppDocumentTest, EditRefusesInvalidTextAndLeavesTheDocumentAlone) {
  OpenText("e.bin", "0123456789");
  for (const char* bad : {"4", "0x41", "41\n", "zz", "41 4"}) {
    auto status = app_.Edit(0, 1, bad);
    ASSERT_FALSE(status.ok()) << bad;
    EXPECT_EQ(status.error().message().rfind("invalid hex data: ", 0), 0u) << status.error().message();
    EXPECT_GT(status.error().message().size(), std::strlen("invalid hex data: "));
    EXPECT_EQ(status.value(), kEmpty);
  }
  EXPECT_EQ(Content(), "0123456789");
  EXPECT_FALSE(app_.GetStatus().CanUndo);
}

TEST_F(AppDocumentTest, ReadRangeAnswersUpperCaseDigitsAndTheEngineErrors) {
  WriteFile(files_.File("r.bin"), std::vector<uint8_t>{0x00, 0xab, 0xcd, 0xef, 0x10});
  ASSERT_TRUE(app_.OpenFileAtPath(files_.File("r.bin")).ok());
  struct Case {
    int64_t offset, length;
    const char* text;   // expected text, or
    const char* error;  // expected error
  };
  const Case cases[] = {
      {0, 5, "00ABCDEF10", nullptr},
      {1, 2, "ABCD", nullptr},
      {3, 16, "EF10", nullptr},                // two bytes before the end
      {0, int64_t{1} << 40, "00ABCDEF10", nullptr},  // reads to the end, reserving 5 bytes
      {2, INT64_MAX, "CDEF10", nullptr},
      {0, 0, "", nullptr},
      {9, 0, "", nullptr},
      {4, -3, "", nullptr},
      {5, 1, nullptr, "EOF"},
      {6, int64_t{1} << 40, nullptr, "EOF"},
      {-1, 4, nullptr, "negative offset"},
  };
  for (const auto& c : cases) {
    auto got = app_.ReadRange(c.offset, c.length);
    if (c.error) {
      ASSERT_FALSE(got.ok()) << c.offset << "," << c.length;
      EXPECT_EQ(got.error().message(), c.error);
      if (std::strcmp(c.error, "EOF") == 0) {
        EXPECT_TRUE(got.error().IsEndOfFile());
      }
    } else {
      ASSERT_TRUE(got.ok()) << c.offset << "," << c.length << ": " << got.error().message();
      EXPECT_EQ(got.value(), c.text) << c.offset << "," << c.length;
    }
  }
}

TEST_F(AppDocumentTest, ReadRangeSeesEditsAndAnswersShortReadsOfAShrunkFile) {
  std::string path = OpenText("s.bin", "abcdef");
  ASSERT_TRUE(app_.Edit(0, 0, "5A").ok());
  EXPECT_EQ(app_.ReadRange(0, 3).value(), "5A6162");
  // The file loses its tail behind the document's back: the read stops there.
  ASSERT_EQ(::truncate(path.c_str(), 2), 0);
  auto got = app_.ReadRange(0, 7);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got.value(), "5A6162");
}

// A read of more than 256 MiB is refused before anything is reserved; a
// length past the end counts only what the document holds from the offset.
TEST_F(AppDocumentTest, ReadRangeRefusesMoreThanTheLimit) {
  const std::string path = files_.File("big.bin");
  WriteFile(path, "");
  ASSERT_EQ(::truncate(path.c_str(), kMaxReadRange + 1), 0);  // sparse
  ASSERT_TRUE(app_.OpenFileAtPath(path).ok());
  const std::string tooLarge = "range too large: at most 268435456 bytes (256 MiB) per read";
  const struct {
    int64_t offset, length;
    bool ok;
  } cases[] = {
      {0, kMaxReadRange + 1, false},
      {0, int64_t{1} << 40, false},
      {1, int64_t{1} << 40, true},  // exactly the limit is left: one big read
      {kMaxReadRange, 16, true},
  };
  for (const auto& c : cases) {
    auto got = app_.ReadRange(c.offset, c.length);
    if (!c.ok) {
      EXPECT_FALSE(got.ok()) << c.offset << "," << c.length;
      EXPECT_EQ(got.error().message(), tooLarge);
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.offset << "," << c.length << ": " << got.error().message();
    const int64_t bytes = std::min(c.length, kMaxReadRange + 1 - c.offset);
    EXPECT_EQ(got.value().size(), static_cast<size_t>(2 * bytes));
    EXPECT_EQ(got.value().find_first_not_of('0'), std::string::npos);
  }
}

TEST_F(AppDocumentTest, UndoAndRedoReportThroughTheStatus) {
  OpenText("u.bin", "abc");
  ASSERT_TRUE(app_.Edit(0, 1, "7a").ok());
  DocStatus undone = app_.Undo();
  EXPECT_FALSE(undone.CanUndo);
  EXPECT_TRUE(undone.CanRedo);
  EXPECT_EQ(Content(), "abc");
  DocStatus redone = app_.Redo();
  EXPECT_TRUE(redone.CanUndo);
  EXPECT_FALSE(redone.CanRedo);
  EXPECT_EQ(Content(), "zbc");
  // Nothing left to redo: still the status, no error.
  EXPECT_EQ(app_.Redo(), redone);
}

TEST_F(AppDocumentTest, OpenFileCancelledKeepsTheModifiedUntitledDocument) {
  app_.CreateNewFile();
  ASSERT_TRUE(app_.Edit(0, 0, "00").ok());
  DocStatus before = app_.GetStatus();
  shell_->QueueAnswer("");
  auto status = app_.OpenFile();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status.value(), before);
  EXPECT_TRUE(status.value().Modified);
  EXPECT_EQ(shell_->dialogTitles(), std::vector<std::string>{"Open File"});
}

TEST_F(AppDocumentTest, OpenFileOpensTheChosenPathOrFailsWithTheDialog) {
  WriteFile(files_.File("o.bin"), "xyz");
  shell_->QueueAnswer(files_.File("o.bin"));
  auto opened = app_.OpenFile();
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(opened.value().FileName, "o.bin");
  EXPECT_EQ(app_.GetConfig().RecentFiles, std::vector<std::string>{files_.File("o.bin")});

  shell_->QueueFailure("dialog broke");
  auto failed = app_.OpenFile();
  EXPECT_EQ(failed.error().message(), "dialog broke");
  EXPECT_EQ(app_.GetStatus().FileName, "o.bin");  // nothing closed
}

TEST_F(AppDocumentTest, FailedOpenLeavesNoDocumentAndRecentFilesUnchanged) {
  OpenText("first.bin", "1");
  const std::string configBefore = ReadText(ConfigPath());
  auto status = app_.OpenFileAtPath(files_.File("missing.bin"));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), std::strerror(ENOENT));
  EXPECT_EQ(status.value(), kEmpty);
  EXPECT_EQ(app_.GetStatus(), kEmpty);
  EXPECT_EQ(ReadText(ConfigPath()), configBefore);
}

TEST_F(AppDocumentTest, OnlyRegularFilesOpenAndAFailedOpenStillClosesTheOldDocument) {
  for (const auto& c : testing::SpecialFiles(files_)) {
    OpenText("first.bin", "1");
    const std::string configBefore = ReadText(ConfigPath());
    testing::FifoWatchdog watchdog(c.path);
    auto status = app_.OpenFileAtPath(c.path);
    EXPECT_FALSE(watchdog.Finish()) << c.path << ": the open waited";
    ASSERT_FALSE(status.ok()) << c.path;
    EXPECT_EQ(status.error().message(), c.message) << c.path;
    EXPECT_EQ(app_.GetStatus(), kEmpty) << c.path;
    EXPECT_EQ(ReadText(ConfigPath()), configBefore) << c.path;
  }
}

// The text the page may send for doc.bin: a NUL byte and more after it.
std::string WithNul(const std::string& path) { return path + std::string("\0zzz", 4); }

TEST_F(AppDocumentTest, PathsHoldingANulByteAreRefusedBeforeAnySystemCall) {
  const std::string victim = files_.File("doc.bin");
  WriteFile(victim, "0123456789");
  const std::string cut = WithNul(victim);
  int starts = 0;
  Launcher launcher;
  launcher.executablePath = [] { return Result<std::string>(std::string("/opt/tarvolen")); };
  launcher.start = [&](const std::string&, const std::vector<std::string>&) {
    ++starts;
    return Error();
  };
  app_.setLauncher(launcher);
  // What a drop or an open request told the page: the one new event's text.
  auto reported = [&](const std::function<void()>& call) -> std::string {
    const auto before = shell_->events().size();
    call();
    const auto events = shell_->events();
    if (events.size() != before + 1) return "no single event";
    return events.back().first + ": " + events.back().second[0].get<std::string>();
  };

  // Each way in for a path from outside, with a modified other.bin open (the
  // terminal's directory is tested with the terminal).
  struct Case {
    const char* name;
    std::function<std::string()> call;  // the answer's message
    std::string want;
  };
  const Case cases[] = {
      {"OpenFileAtPath", [&] { return app_.OpenFileAtPath(cut).error().message(); }, "Invalid argument"},
      {"OpenFile", [&] {
         shell_->QueueAnswer(cut);
         return app_.OpenFile().error().message();
       }, "Invalid argument"},
      {"SaveAs", [&] {
         shell_->QueueAnswer(cut);
         return app_.SaveAs().error().message();
       }, "Invalid argument"},
      {"SaveSelectionToFile", [&] {
         shell_->QueueAnswer(cut);
         return app_.SaveSelectionToFile(0, 3).error().message();
       }, "failed to create file: Invalid argument"},
      {"AppendSelectionToFile", [&] {
         shell_->QueueAnswer(cut);
         return app_.AppendSelectionToFile(0, 3).error().message();
       }, "failed to open file for appending: Invalid argument"},
      {"OpenNewWindowWithFile", [&] { return app_.OpenNewWindowWithFile(cut).message(); }, "Invalid argument"},
      {"OpenNewWindowWithPath", [&] {
         app_.OpenNewWindowWithPath(cut);
         return std::string();
       }, ""},
      // No question is asked either: none has an answer queued.
      {"HandleFileDrop", [&] { return reported([&] { app_.HandleFileDrop(cut); }); },
       "file-drop-error: Invalid argument"},
      {"OnFileOpen", [&] { return reported([&] { app_.OnFileOpen(cut); }); }, "file-drop-error: Invalid argument"},
  };
  for (const auto& c : cases) {
    const std::string other = OpenText("other.bin", "other");
    ASSERT_TRUE(app_.Edit(0, 1, "4F").ok());
    const std::string configBefore = ReadText(ConfigPath());
    EXPECT_EQ(c.call(), c.want) << c.name;
    // The open document is left as it was, nothing is recorded or started,
    // and no file is written, created or opened under the cut-short name.
    EXPECT_EQ(app_.GetStatus().FilePath, other) << c.name;
    EXPECT_TRUE(app_.GetStatus().Modified) << c.name;
    EXPECT_EQ(ReadText(ConfigPath()), configBefore) << c.name;
    EXPECT_EQ(ReadText(victim), "0123456789") << c.name;
    EXPECT_EQ(starts, 0) << c.name;
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(files_.path()), {}), 2);

  // The case that cost a user a file: the refused open leaves no document
  // whose labels could land on doc.bin.
  ASSERT_TRUE(app_.CloseActiveFile().ok());
  EXPECT_EQ(app_.OpenFileAtPath(cut).error().code(), EINVAL);
  EXPECT_EQ(app_.SaveLabels(std::vector<Label>{{"l", 0, 1}}).message(), "no active document");
  EXPECT_EQ(ReadText(victim), "0123456789");
}

TEST_F(AppDocumentTest, OpenFileAtPathKeepsARelativePathAsGiven) {
  WriteFile(files_.File("rel.bin"), "r");
  std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(files_.path());
  auto status = app_.OpenFileAtPath("rel.bin");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(status.value().FilePath, "rel.bin");
  EXPECT_EQ(app_.GetConfig().RecentFiles, std::vector<std::string>{"rel.bin"});
}

TEST_F(AppDocumentTest, SaveOfUntitledGoesThroughTheDialog) {
  app_.CreateNewFile();
  ASSERT_TRUE(app_.Edit(0, 0, "6869").ok());

  shell_->QueueAnswer("");
  auto cancelled = app_.Save();
  ASSERT_TRUE(cancelled.ok());
  EXPECT_EQ(cancelled.value(), (DocStatus{"", "Untitled", 2, true, true, false, true}));

  shell_->QueueAnswer(files_.File("saved.bin"));
  auto saved = app_.Save();
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  EXPECT_EQ(saved.value(), (DocStatus{files_.File("saved.bin"), "saved.bin", 2, false, false, false, true}));
  EXPECT_EQ(ReadText(files_.File("saved.bin")), "hi");
  EXPECT_EQ(shell_->dialogTitles(), (std::vector<std::string>{"Save File As", "Save File As"}));
  // Saving records nothing in the recent files.
  EXPECT_FALSE(app_.GetConfig().RecentFiles.has_value());
}

TEST_F(AppDocumentTest, SaveWritesTheDocumentsOwnPathWithoutDialog) {
  std::string path = OpenText("t.bin", "abc");
  ASSERT_TRUE(app_.Edit(1, 1, "5A").ok());
  auto saved = app_.Save();
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  EXPECT_FALSE(saved.value().Modified);
  EXPECT_EQ(ReadText(path), "aZc");
  EXPECT_TRUE(shell_->dialogTitles().empty());
}

TEST_F(AppDocumentTest, SaveAsCancelFailureAndNewPath) {
  std::string path = OpenText("t.bin", "abc");
  ASSERT_TRUE(app_.Edit(0, 0, "00").ok());

  shell_->QueueAnswer("");
  auto cancelled = app_.SaveAs();
  ASSERT_TRUE(cancelled.ok());
  EXPECT_EQ(cancelled.value().FilePath, path);
  EXPECT_TRUE(cancelled.value().Modified);

  shell_->QueueFailure("no display");
  EXPECT_EQ(app_.SaveAs().error().message(), "no display");

  auto failed = [&] {
    shell_->QueueAnswer(files_.File("no-such-dir/x.bin"));
    return app_.SaveAs();
  }();
  EXPECT_EQ(failed.error().message(), std::strerror(ENOENT));

  shell_->QueueAnswer(files_.File("copy.bin"));
  auto saved = app_.SaveAs();
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  EXPECT_EQ(saved.value().FilePath, files_.File("copy.bin"));
  EXPECT_EQ(saved.value().FileName, "copy.bin");
  EXPECT_EQ(ReadText(files_.File("copy.bin")), std::string("\0abc", 4));
  EXPECT_EQ(ReadText(path), "abc");
}

TEST_F(AppDocumentTest, ReplacedDocumentIsClosedButStaysUsableByItsHolders) {
  OpenText("old.bin", "old!");
  std::shared_ptr<Document> held = app_.activeDocument();
  OpenText("new.bin", "new");
  // The holder still has a valid object; its file was released.
  EXPECT_EQ(held->FilePath(), files_.File("old.bin"));
  std::vector<uint8_t> buf(4);
  int64_t n = 0;
  Error err = held->ReadAt(buf, 0, &n);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(err.code(), EBADF);
  EXPECT_EQ(Content(), "new");
  app_.CloseActiveFile();
  EXPECT_EQ(app_.activeDocument(), nullptr);
}

}  // namespace
}  // namespace tarvolen
