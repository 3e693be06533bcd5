#include "editor/document.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>

#include "test_util.h"

namespace tarvolen {
namespace {

using testing::Bytes;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

std::string Content(Document& doc) {
  std::vector<uint8_t> buf(static_cast<size_t>(doc.Size()));
  int64_t n = 0;
  if (!buf.empty()) {
    Error err = doc.ReadAt(buf, 0, &n);
    EXPECT_FALSE(err) << err.message();
  }
  return std::string(buf.begin(), buf.begin() + n);
}

std::shared_ptr<Document> OpenText(const TempDir& dir, const std::string& name, const std::string& text) {
  return testing::OpenBytes(dir, Bytes(text), name);
}

size_t CountEntries(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(DocumentTest, OpenEmptyAndMissingFiles) {
  TempDir dir;
  auto doc = OpenText(dir, "empty", "");
  EXPECT_EQ(doc->Size(), 0);
  EXPECT_FALSE(doc->IsModified());
  EXPECT_FALSE(doc->CanUndo());
  uint8_t b[1];
  int64_t n;
  EXPECT_TRUE(doc->ReadAt(b, 0, &n).IsEndOfFile());

  auto missing = OpenDocument(dir.File("nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "No such file or directory");
  EXPECT_EQ(missing.error().code(), ENOENT);
}

TEST(DocumentTest, OnlyRegularFilesOpenAndNothingWaits) {
  TempDir dir;
  for (const auto& c : testing::SpecialFiles(dir)) {
    testing::FifoWatchdog watchdog(c.path);
    auto doc = OpenDocument(c.path);
    EXPECT_FALSE(watchdog.Finish()) << c.path << ": the open waited";
    ASSERT_FALSE(doc.ok()) << c.path;
    EXPECT_EQ(doc.error().message(), c.message) << c.path;
  }
  // A regular file reached through the same open is read as before.
  auto doc = OpenText(dir, "plain", "abc");
  EXPECT_EQ(Content(*doc), "abc");
}

// A block device's status gives size 0; the document still sees all of it.
TEST(DocumentTest, ABlockDeviceOpensWithItsWholeSize) {
  TempDir dir;
  std::string content(64 * 1024, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
  const std::string image = dir.File("disk.img");
  WriteFile(image, content);
  testing::BlockDevice disk(image, dir.File("disk"));
  if (disk.path().empty()) GTEST_SKIP() << "no loop device can be attached here";
  auto doc = OpenDocument(disk.path());
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  EXPECT_EQ(doc.value()->Size(), static_cast<int64_t>(content.size()));
  EXPECT_EQ(Content(*doc.value()), content);
}

TEST(DocumentTest, PathsHoldingANulByteAreRefused) {
  TempDir dir;
  const std::string name = dir.File("doc.bin");
  WriteFile(name, "0123456789");
  const std::string cut = name + std::string("\0zzz", 4);
  auto opened = OpenDocument(cut);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().code(), EINVAL);
  EXPECT_EQ(opened.error().message(), "Invalid argument");

  auto doc = OpenText(dir, "other.bin", "new content");
  Error err = doc->SaveAs(cut);
  EXPECT_EQ(err.code(), EINVAL);
  EXPECT_EQ(doc->FilePath(), dir.File("other.bin"));
  EXPECT_EQ(ReadFile(name), Bytes("0123456789"));
  EXPECT_EQ(CountEntries(dir.path()), 2u);  // no temporary file either
}

TEST(DocumentTest, NoOpEditsStillRecordAStep) {
  TempDir dir;
  auto doc = OpenText(dir, "f", "abc");
  doc->Insert(1, {});
  EXPECT_TRUE(doc->CanUndo());
  EXPECT_TRUE(doc->IsModified());
  ASSERT_TRUE(doc->Undo());
  EXPECT_TRUE(doc->CanRedo());
  doc->Delete(0, 0);
  EXPECT_FALSE(doc->CanRedo());
  doc->Delete(3, 5);
  EXPECT_EQ(Content(*doc), "abc");
}

TEST(DocumentTest, UndoRedoAndTheModifiedFlag) {
  TempDir dir;
  auto doc = OpenText(dir, "f", "hello");
  doc->Insert(5, Bytes("!"));
  ASSERT_TRUE(doc->Undo());
  EXPECT_EQ(Content(*doc), "hello");
  EXPECT_FALSE(doc->IsModified());
  EXPECT_TRUE(doc->CanRedo());
  ASSERT_TRUE(doc->Redo());
  EXPECT_EQ(Content(*doc), "hello!");
  EXPECT_TRUE(doc->IsModified());

  doc->Replace(0, 1, Bytes("J"));
  ASSERT_TRUE(doc->Undo());
  ASSERT_TRUE(doc->Undo());
  doc->Insert(0, Bytes(">"));
  EXPECT_FALSE(doc->CanRedo());
  EXPECT_FALSE(NewEmptyDocument()->Undo());
  EXPECT_FALSE(NewEmptyDocument()->Redo());

  auto untitled = NewEmptyDocument();
  untitled->Insert(0, Bytes("x"));
  ASSERT_TRUE(untitled->Undo());
  EXPECT_EQ(untitled->Size(), 0);
  EXPECT_TRUE(untitled->IsModified());  // no backing file: stays modified
}

TEST(DocumentTest, CloseKeepsRecordUsable) {
  TempDir dir;
  auto doc = OpenText(dir, "f", "0123456789");
  doc->Insert(0, Bytes("AB"));
  ASSERT_FALSE(doc->Close());
  EXPECT_EQ(doc->Size(), 12);
  EXPECT_EQ(doc->FilePath(), dir.File("f"));
  EXPECT_TRUE(doc->CanUndo());
  EXPECT_TRUE(doc->IsModified());
  std::vector<uint8_t> buf(2);
  int64_t n;
  EXPECT_FALSE(doc->ReadAt(buf, 0, &n));  // inserted bytes live in memory
  EXPECT_EQ(doc->ReadAt(buf, 4, &n).code(), EBADF);
  EXPECT_FALSE(doc->Close());
  ASSERT_TRUE(doc->Undo());
  EXPECT_TRUE(doc->IsModified());
}

TEST(DocumentTest, SaveCollapsesHistoryAndWritesMode0600) {
  TempDir dir;
  auto doc = OpenText(dir, "f", "0123456789");
  ASSERT_EQ(::chmod(dir.File("f").c_str(), 0644), 0);
  doc->Replace(5, 1, Bytes("X"));
  ASSERT_FALSE(doc->Save());
  EXPECT_EQ(ReadFile(dir.File("f")), Bytes("01234X6789"));
  EXPECT_FALSE(doc->IsModified());
  EXPECT_FALSE(doc->CanUndo());
  EXPECT_FALSE(doc->CanRedo());
  EXPECT_EQ(Content(*doc), "01234X6789");
  struct stat st;
  ASSERT_EQ(::stat(dir.File("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600 & ~[] { mode_t m = umask(0); umask(m); return m; }());
  EXPECT_EQ(CountEntries(dir.path()), 1u);  // no temporary file left
}

TEST(DocumentTest, SaveOfUntitledAndEmptyDocuments) {
  TempDir dir;
  auto doc = NewEmptyDocument();
  EXPECT_EQ(doc->Save().message(), "no file path specified for save; use SaveAs");
  ASSERT_FALSE(doc->SaveAs(dir.File("new")));
  EXPECT_EQ(doc->FilePath(), dir.File("new"));
  EXPECT_TRUE(ReadFile(dir.File("new")).empty());
  EXPECT_EQ(doc->Size(), 0);
  doc->Insert(0, Bytes("abc"));
  ASSERT_TRUE(doc->Undo());
  EXPECT_FALSE(doc->IsModified());  // back to the saved bytes
  ASSERT_TRUE(doc->Redo());
  ASSERT_FALSE(doc->Save());
  EXPECT_EQ(ReadFile(dir.File("new")), Bytes("abc"));
}

TEST(DocumentTest, SaveAsAnotherPathKeepsOldFileAndSwitches) {
  TempDir dir;
  auto doc = OpenText(dir, "a", "original");
  doc->Insert(0, Bytes("new "));
  ASSERT_FALSE(doc->SaveAs(dir.File("b")));
  EXPECT_EQ(ReadFile(dir.File("a")), Bytes("original"));
  EXPECT_EQ(ReadFile(dir.File("b")), Bytes("new original"));
  EXPECT_EQ(doc->FilePath(), dir.File("b"));
  EXPECT_EQ(Content(*doc), "new original");
}

// Another text for the same file is another path: the handle stays open
// through the rename, and the document then reads the file now at that path.
TEST(DocumentTest, SaveAsAnotherNameOfTheSameFile) {
  TempDir dir;
  auto doc = OpenText(dir, "f", "abc");
  doc->Insert(1, Bytes("X"));
  const std::string alias = dir.path() + "/./f";
  ASSERT_FALSE(doc->SaveAs(alias));
  EXPECT_EQ(doc->FilePath(), alias);
  EXPECT_EQ(ReadFile(dir.File("f")), Bytes("aXbc"));
  EXPECT_EQ(Content(*doc), "aXbc");
  EXPECT_FALSE(doc->IsModified());
  EXPECT_EQ(CountEntries(dir.path()), 1u);
}

TEST(DocumentTest, SaveReplacesSymlinkAndLeavesTarget) {
  TempDir dir;
  WriteFile(dir.File("target"), "target bytes");
  ASSERT_EQ(::symlink(dir.File("target").c_str(), dir.File("link").c_str()), 0);
  auto doc = OpenText(dir, "doc", "document");
  ASSERT_FALSE(doc->SaveAs(dir.File("link")));
  EXPECT_EQ(ReadFile(dir.File("target")), Bytes("target bytes"));
  struct stat st;
  ASSERT_EQ(::lstat(dir.File("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadFile(dir.File("link")), Bytes("document"));
}

TEST(DocumentTest, FailedSavesLeaveEverything) {
  TempDir dir;
  auto doc = OpenText(dir, "f", "0123456789");
  doc->Insert(0, Bytes("A"));
  // Directory missing: the temporary file cannot be made.
  Error err = doc->SaveAs(dir.File("missing/out"));
  EXPECT_EQ(err.code(), ENOENT);
  EXPECT_EQ(doc->FilePath(), dir.File("f"));
  EXPECT_TRUE(doc->IsModified());
  EXPECT_TRUE(doc->CanUndo());

  // The backing file shrank: the save ends with the end-of-file error.
  ASSERT_EQ(::truncate(dir.File("f").c_str(), 3), 0);
  err = doc->SaveAs(dir.File("out"));
  EXPECT_TRUE(err.IsEndOfFile());
  EXPECT_FALSE(std::filesystem::exists(dir.File("out")));
  EXPECT_EQ(CountEntries(dir.path()), 1u);
}

TEST(DocumentTest, FailedRenameLeavesContentAndNoTemporaryFile) {
  TempDir dir;
  auto doc = OpenText(dir, "f", "0123456789");
  doc->Insert(0, Bytes("A"));
  // Renaming a file over a non-empty directory is refused.
  ASSERT_EQ(::mkdir(dir.File("sub").c_str(), 0755), 0);
  WriteFile(dir.File("sub/x"), "x");
  EXPECT_TRUE(doc->SaveAs(dir.File("sub")));
  EXPECT_EQ(Content(*doc), "A0123456789");
  EXPECT_TRUE(doc->CanUndo());
  EXPECT_EQ(CountEntries(dir.path()), 2u);
}

// Marks a file immutable for its scope, so that a rename over it fails while
// the file itself stays readable. Needs the privilege and a file system that
// supports the flag; ok() tells whether it took.
class ImmutableFile {
 public:
  explicit ImmutableFile(const std::string& path) : path_(path) { ok_ = Set(true); }
  ~ImmutableFile() {
    if (ok_) Set(false);
  }
  ImmutableFile(const ImmutableFile&) = delete;
  ImmutableFile& operator=(const ImmutableFile&) = delete;
  bool ok() const { return ok_; }

 private:
  bool Set(bool on) {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }

  std::string path_;
  bool ok_ = false;
};

// The handle is closed before the rename over the document's own file; when
// the rename fails, the unchanged file is opened again and every piece, those
// of the snapshots included, reads through it. A document whose handle had
// been closed already gets its file back the same way.
TEST(DocumentTest, FailedRenameOverOwnFileReadsTheFileAgain) {
  TempDir dir;
  auto doc = OpenText(dir, "f", "0123456789");
  doc->Replace(2, 3, Bytes("xy"));
  ImmutableFile lock(dir.File("f"));
  if (!lock.ok()) GTEST_SKIP() << "cannot make a file immutable here";

  Error err = doc->Save();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.code(), EPERM);
  EXPECT_EQ(Content(*doc), "01xy56789");
  EXPECT_TRUE(doc->IsModified());
  ASSERT_TRUE(doc->Undo());
  EXPECT_EQ(Content(*doc), "0123456789");
  EXPECT_FALSE(doc->IsModified());  // the handle is back
  EXPECT_EQ(CountEntries(dir.path()), 1u);

  // Closed first, content all in memory: the save reads nothing of the file.
  doc->Delete(0, 10);
  doc->Insert(0, Bytes("new"));
  ASSERT_FALSE(doc->Close());
  EXPECT_EQ(doc->Save().code(), EPERM);
  EXPECT_EQ(Content(*doc), "new");
  ASSERT_TRUE(doc->Undo());
  ASSERT_TRUE(doc->Undo());
  EXPECT_EQ(Content(*doc), "0123456789");
  EXPECT_FALSE(doc->IsModified());
}

TEST(DocumentTest, WaitingWriterHoldsBackNewReaders) {
  using testing::BlockedOn;
  using testing::WaitUntilBlocked;
  using testing::Worker;
  RWLock mu;
  std::atomic<int> order{0};
  mu.lock_shared();
  Worker<int> writer([&] {
    WriteLock w(mu);
    return ++order;
  });
  EXPECT_TRUE(WaitUntilBlocked(writer.tid(), BlockedOn::kLock));
  Worker<int> lateReader([&] {
    ReadLock r(mu);
    return ++order;
  });
  // Both wait while the first reader holds it.
  EXPECT_TRUE(WaitUntilBlocked(lateReader.tid(), BlockedOn::kLock));
  EXPECT_EQ(order.load(), 0);
  mu.unlock_shared();
  EXPECT_EQ(writer.result().get(), 1);
  EXPECT_EQ(lateReader.result().get(), 2);
}

}  // namespace
}  // namespace tarvolen
