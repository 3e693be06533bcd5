/*
 * Opens a file as a document whose content starts as one piece covering the whole file, then
 * serves reads, edits and undo or redo under the document's lock. Each edit first pushes a clone
 * of the current content onto the undo stack and clears the redo stack, so snapshots keep their
 * own pieces. Saving copies the content in 64 KiB blocks into a temporary file beside the target,
 * syncs it, renames it over the target, then reads the written file as the new single-piece
 * content. Save and SaveAs take the exclusive lock before saveToPath, which runs with it held.
 */
#include "editor/document.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/paths.h"

namespace tarvolen {

Result<std::shared_ptr<Document>> Document::Open(const std::string& path) {
  if (Error err = CheckPath(path)) return err;
  auto fd = OpenSeekableReadOnly(path);
  if (!fd.ok()) return fd.error();
  auto file = std::make_shared<FileHandle>(std::move(fd.value()));
  auto size = file->Size();
  if (!size.ok()) return size.error();  // the handle closes with `file`
  // The constructor is private, so make_shared cannot reach it; new is used from inside the member
  // function instead.
  std::shared_ptr<Document> doc(new Document());
  doc->filePath_ = path;
  // An empty file gets no piece, so the content stays empty rather than holding a zero-length
  // slice.
  if (size.value() > 0) doc->byteArray_.Append(NewFileSlice(file, 0, size.value()));
  doc->file_ = std::move(file);
  return doc;
}

std::shared_ptr<Document> Document::NewEmpty() { return std::shared_ptr<Document>(new Document()); }

Error Document::Close() {
  WriteLock lock(mu_);
  if (!file_) return Error();
  // Pieces keep the handle object; closing it makes their reads fail cleanly.
  return file_->Close();
}

bool Document::HasOpen(const struct stat& file) {
  ReadLock lock(mu_);
  if (!file_) return false;
  auto own = file_->Stat();
  return own.ok() && own->st_dev == file.st_dev && own->st_ino == file.st_ino;
}

std::string Document::FilePath() {
  ReadLock lock(mu_);
  return filePath_;
}

int64_t Document::Size() {
  ReadLock lock(mu_);
  return byteArray_.Size();
}

bool Document::IsModified() {
  ReadLock lock(mu_);
  return modified_;
}

bool Document::CanUndo() {
  ReadLock lock(mu_);
  return !undoStack_.empty();
}

bool Document::CanRedo() {
  ReadLock lock(mu_);
  return !redoStack_.empty();
}

Error Document::ReadAt(std::span<uint8_t> p, int64_t off, int64_t* n) {
  ReadLock lock(mu_);
  return byteArray_.ReadAt(p, off, n);
}

// Callers already hold the exclusive lock; the snapshot is taken before the change, so Undo brings
// back the content as it was.
void Document::commitState() {
  undoStack_.push_back(byteArray_.Clone());
  redoStack_.clear();
  modified_ = true;
}

void Document::Insert(int64_t off, std::span<const uint8_t> data) {
  WriteLock lock(mu_);
  commitState();
  byteArray_.Insert(off, data);
}

void Document::Delete(int64_t off, int64_t length) {
  WriteLock lock(mu_);
  commitState();
  byteArray_.Delete(off, length);
}

void Document::Replace(int64_t off, int64_t length, std::span<const uint8_t> data) {
  WriteLock lock(mu_);
  commitState();
  byteArray_.Replace(off, length, data);
}

bool Document::Undo() {
  WriteLock lock(mu_);
  if (undoStack_.empty()) return false;
  redoStack_.push_back(byteArray_.Clone());
  byteArray_ = std::move(undoStack_.back());
  undoStack_.pop_back();
  bool hasHandle = file_ && file_->IsOpen();
  // With every step undone, the document is unmodified only while it still reads from an open
  // file. Example: one Insert on an opened file, then Undo leaves the undo stack empty and the
  // handle open, so modified_ becomes false; an untitled document stays modified.
  modified_ = !undoStack_.empty() || !hasHandle;
  return true;
}

bool Document::Redo() {
  WriteLock lock(mu_);
  if (redoStack_.empty()) return false;
  undoStack_.push_back(byteArray_.Clone());
  byteArray_ = std::move(redoStack_.back());
  redoStack_.pop_back();
  modified_ = true;
  return true;
}

Error Document::Save() {
  WriteLock lock(mu_);
  if (filePath_.empty()) return Error::New("no file path specified for save; use SaveAs");
  return saveToPath(filePath_);
}

Error Document::SaveAs(const std::string& path) {
  // The path check runs before the lock is taken and before anything is written.
  if (Error err = CheckPath(path)) return err;
  WriteLock lock(mu_);
  Error err = saveToPath(path);
  if (!err) filePath_ = path;
  return err;
}

namespace {

constexpr size_t kCopyBufferSize = 65536;

// Removes the temporary file on every path unless the rename consumed it.
class TempFileGuard {
 public:
  explicit TempFileGuard(std::string name) : name_(std::move(name)) {}
  ~TempFileGuard() { ::unlink(name_.c_str()); }
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;

 private:
  std::string name_;
};

}  // namespace

Error Document::saveToPath(const std::string& path) {
  if (Error err = CheckReplaceable(path)) return err;
  const std::string dir = DirectoryOf(path);
  std::string tmpName;
  auto created = CreateUniqueFile(dir, "tarvolen_tmp_*", O_RDWR, 0600, &tmpName);
  if (!created.ok()) return created.error();
  UniqueFd tmp = std::move(created.value());
  TempFileGuard guard(tmpName);

  const int64_t size = byteArray_.Size();
  std::vector<uint8_t> buffer(kCopyBufferSize);
  int64_t offset = 0;
  while (offset < size) {
    // Example: a size of 150000 bytes is read as 65536, 65536 and 18928.
    size_t want = static_cast<size_t>(std::min<int64_t>(size - offset, kCopyBufferSize));
    int64_t n = 0;
    Error err = byteArray_.ReadAt(std::span(buffer).first(want), offset, &n);
    if (n > 0) {
      if (Error werr = WriteFull(tmp.get(), std::span<const uint8_t>(buffer).first(static_cast<size_t>(n))))
        return werr;
      offset += n;
    }
    if (err) {
      // End of file is accepted only once every byte has been written; earlier it is returned as
      // the error.
      if (err.IsEndOfFile() && offset == size) break;
      return err;
    }
    // The backing file shrank outside the program: the bytes cannot come.
    if (n == 0) return Error::EndOfFile();
  }
  // Without this, a crash right after the rename can leave the target empty.
  if (::fsync(tmp.get()) != 0) return Error::FromErrno(errno);
  if (Error err = tmp.Close()) return err;
  // The copy may have taken long: the name may stand for something else now.
  if (Error err = CheckReplaceable(path)) return err;

  // samePath marks that the open handle is on the target itself: it is closed before the rename
  // and not closed a second time after it.
  const bool samePath = file_ && file_->IsOpen() && path == filePath_;
  if (samePath) (void)file_->Close();

  if (::rename(tmpName.c_str(), path.c_str()) != 0) {
    Error renameErr = Error::FromErrno(errno);
    if (file_ && path == filePath_) {
      // The target is unchanged: go on reading it through the same handle
      // object, so every piece of the content and of the snapshots follows.
      // This also brings back a document whose handle was closed earlier.
      auto reopened = OpenSeekableReadOnly(filePath_);
      if (reopened.ok()) file_->Reopen(std::move(reopened.value()));
    }
    return renameErr;
  }
  SyncDirectory(dir);

  auto fresh = OpenSeekableReadOnly(path);
  if (!fresh.ok()) return fresh.error();
  // The old handle is held until the new content is in place; clearing both stacks drops the
  // snapshots that still read through it.
  auto previous = std::move(file_);
  file_ = std::make_shared<FileHandle>(std::move(fresh.value()));
  ByteArray content;
  // size is the count copied into the temporary file, so the new piece covers exactly the written
  // bytes.
  if (size > 0) content.Append(NewFileSlice(file_, 0, size));
  byteArray_ = std::move(content);
  undoStack_.clear();
  redoStack_.clear();
  modified_ = false;
  if (previous && !samePath) (void)previous->Close();
  return Error();
}

}  // namespace tarvolen
