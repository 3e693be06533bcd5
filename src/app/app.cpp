/*
 * Implements the App's document slot and the document operations the page calls. Fields are copied
 * while slotMu_ is held, and the lock is released before any document or shell call. Each
 * operation takes the document once through activeDocument and works on that copy, so a concurrent
 * replacement can only close it. replaceDocument swaps the slot and closes the old document
 * outside the lock. Every status answer comes from statusOf, which reads the document fresh each
 * time.
 */
#include "app/app.h"

#include <algorithm>
#include <utility>

#include "app/hex.h"
#include "util/paths.h"

namespace tarvolen {

namespace {

Error NoActiveDocument() { return Error::New("no active document"); }

}  // namespace

std::unique_ptr<App> NewApp() { return std::make_unique<App>(); }

void App::setContext(std::shared_ptr<Shell> ctx) {
  {
    std::lock_guard lock(slotMu_);
    // A replaced shell stays in earlierContexts_ for the App's lifetime, because terminal sessions
    // started under it may still send through it.
    if (ctx_) earlierContexts_.push_back(ctx_);
    ctx_ = ctx;
  }
  // The session manager gets the raw pointer outside the lock. The App's shared_ptr is what keeps
  // that shell alive.
  termManager_.SetContext(ctx.get());
}

std::shared_ptr<Shell> App::context() const {
  std::lock_guard lock(slotMu_);
  return ctx_;
}

void App::setStartupFilePath(std::string path) {
  std::lock_guard lock(slotMu_);
  startupFilePath_ = std::move(path);
}

std::string App::startupFilePath() const {
  std::lock_guard lock(slotMu_);
  return startupFilePath_;
}

void App::setMenuBuilder(MenuBuilder builder) {
  std::lock_guard lock(slotMu_);
  menuBuilder_ = std::move(builder);
}

void App::rebuildMenu() {
  std::shared_ptr<Shell> ctx;
  MenuBuilder builder;
  {
    std::lock_guard lock(slotMu_);
    ctx = ctx_;
    builder = menuBuilder_;
  }
  // The builder receives *this and may call getters that take slotMu_. Since std::mutex is not
  // recursive, it has to run after the lock is released.
  if (ctx && builder) ctx->SetMenu(builder(*this));
}

std::shared_ptr<Document> App::activeDocument() const {
  std::lock_guard lock(slotMu_);
  return doc_;
}

void App::replaceDocument(std::shared_ptr<Document> doc) {
  std::shared_ptr<Document> old;
  {
    std::lock_guard lock(slotMu_);
    // The old document is moved out under the lock, and the lock is dropped before Close so that a
    // slow close never blocks other readers of the slot.
    old = std::exchange(doc_, std::move(doc));
  }
  // Operations that took the old document keep it alive; closing releases the
  // file now, and their later reads fail cleanly.
  if (old) (void)old->Close();
}

DocStatus App::statusOf(const std::shared_ptr<Document>& doc) {
  DocStatus status;
  if (!doc) return status;
  status.FilePath = doc->FilePath();
  status.FileName = status.FilePath.empty() ? "Untitled" : BaseName(status.FilePath);
  status.Size = doc->Size();
  status.Modified = doc->IsModified();
  status.CanUndo = doc->CanUndo();
  status.CanRedo = doc->CanRedo();
  // HasActive is set only here. A null document returns the all-default status.
  status.HasActive = true;
  return status;
}

void WriteJson(JsonWriter& w, const DocStatus& s) {
  w.BeginObject();
  w.Field("filePath", s.FilePath);
  w.Field("fileName", s.FileName);
  w.Field("size", s.Size);
  w.Field("modified", s.Modified);
  w.Field("canUndo", s.CanUndo);
  w.Field("canRedo", s.CanRedo);
  w.Field("hasActive", s.HasActive);
  w.EndObject();
}

DocStatus App::getDocStatus() { return statusOf(activeDocument()); }

DocStatus App::GetStatus() { return getDocStatus(); }

DocStatus App::CreateNewFile() {
  auto doc = NewEmptyDocument();
  replaceDocument(doc);
  return statusOf(doc);
}

Result<DocStatus> App::OpenFile() {
  auto ctx = context();
  if (!ctx) return Result<DocStatus>(DocStatus(), Error::New("no window"));
  auto path = ctx->OpenFileDialog("Open File");
  if (!path.ok()) return Result<DocStatus>(DocStatus(), path.error());
  // A cancelled dialog gives an empty path and answers the current status unchanged.
  if (path.value().empty()) return getDocStatus();
  return OpenFileAtPath(path.value());
}

Result<DocStatus> App::OpenFileAtPath(const std::string& path) {
  // Refused before anything happens, the open document included.
  if (Error err = CheckPath(path)) return Result<DocStatus>(DocStatus(), err);
  // The old document is given up before the new one is opened. If opening fails, the app is left
  // with no document at all.
  replaceDocument(nullptr);
  auto doc = OpenDocument(path);
  if (!doc.ok()) return Result<DocStatus>(DocStatus(), doc.error());
  replaceDocument(doc.value());
  addToRecentFiles(path);
  return statusOf(doc.value());
}

Result<DocStatus> App::CloseActiveFile() {
  replaceDocument(nullptr);
  return DocStatus();
}

Result<DocStatus> App::Edit(int64_t offset, int64_t length, const std::string& hexData) {
  auto doc = activeDocument();
  if (!doc) return Result<DocStatus>(DocStatus(), NoActiveDocument());
  auto bytes = DecodeHexText(hexData);
  if (!bytes.ok()) return Result<DocStatus>(DocStatus(), bytes.error().Wrap("invalid hex data: "));
  const std::vector<uint8_t>& data = bytes.value();
  // length 3 with data AB replaces three bytes with one. Length 3 with empty data deletes them.
  // Length 0 with data AB inserts it. Length 0 with empty data changes nothing.
  if (length > 0) {
    if (!data.empty()) {
      doc->Replace(offset, length, data);
    } else {
      doc->Delete(offset, length);
    }
  } else if (!data.empty()) {
    doc->Insert(offset, data);
  }
  return statusOf(doc);
}

Result<std::string> App::ReadRange(int64_t offset, int64_t length) {
  auto doc = activeDocument();
  if (!doc) return Result<std::string>(std::string(), NoActiveDocument());
  if (length <= 0) return std::string();
  // Reserve only what the document can deliver from offset on. Outside the
  // document one byte of room is enough to get the read's own error.
  const int64_t size = doc->Size();
  int64_t room = 1;
  // For a size of 100, offset 90 and length 50 give room 10. Offset 200 gives room 1.
  if (offset >= 0 && offset < size) room = std::min(length, size - offset);
  // The answer takes three times the range on its way out (the bytes, then
  // their text); beyond this the process would risk the user's edits.
  if (room > kMaxReadRange) {
    return Result<std::string>(std::string(), RangeTooLarge(kMaxReadRange, "read"));
  }
  std::vector<uint8_t> buffer(static_cast<size_t>(room));
  int64_t n = 0;
  Error err = doc->ReadAt(buffer, offset, &n);
  if (n <= 0) {
    if (err) return Result<std::string>(std::string(), err);
    // A read that delivered nothing and reported no error answers an empty string.
    return std::string();
  }
  // A read cut short by a later failure still answers the bytes it got.
  return EncodeHexUpper(std::span<const uint8_t>(buffer).first(static_cast<size_t>(n)));
}

DocStatus App::Undo() {
  auto doc = activeDocument();
  // Undo's own result is ignored. The returned status shows whether anything changed through
  // CanUndo and CanRedo.
  if (doc) (void)doc->Undo();
  return statusOf(doc);
}

DocStatus App::Redo() {
  auto doc = activeDocument();
  if (doc) (void)doc->Redo();
  return statusOf(doc);
}

Result<DocStatus> App::Save() {
  auto doc = activeDocument();
  if (!doc) return Result<DocStatus>(DocStatus(), NoActiveDocument());
  // A document without a path falls through to SaveAs, so it asks for a file name.
  if (doc->FilePath().empty()) return SaveAs();
  if (Error err = doc->Save()) return Result<DocStatus>(DocStatus(), err);
  return statusOf(doc);
}

Result<DocStatus> App::SaveAs() {
  auto doc = activeDocument();
  if (!doc) return Result<DocStatus>(DocStatus(), NoActiveDocument());
  auto ctx = context();
  if (!ctx) return Result<DocStatus>(DocStatus(), Error::New("no window"));
  auto path = ctx->SaveFileDialog("Save File As");
  if (!path.ok()) return Result<DocStatus>(DocStatus(), path.error());
  // A cancelled dialog saves nothing and answers the current status.
  if (path.value().empty()) return getDocStatus();
  if (Error err = doc->SaveAs(path.value())) return Result<DocStatus>(DocStatus(), err);
  return statusOf(doc);
}

}  // namespace tarvolen
