// A document: one file opened for editing, or an untitled document.
//
// It holds the read-only handle on the backing file, the content as a piece
// table, undo and redo stacks of content snapshots, the modified flag and one
// reader-writer lock. Every public method takes the lock for its whole run:
// exclusive for edits, undo, redo, save and close; shared for everything else.
// The lock is not re-entrant, so no method calls another locking method of the
// same document: they read through ByteArray::ReadAt directly.
//
// The file on disk is written only by Save and SaveAs, through a temporary
// file renamed over the target, and only where the target is a regular file.

#ifndef TARVOLEN_EDITOR_DOCUMENT_H_
#define TARVOLEN_EDITOR_DOCUMENT_H_

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "editor/byte_array.h"
#include "util/error.h"
#include "editor/file_handle.h"
#include "util/rwlock.h"

namespace tarvolen {

struct InspectorValues;
struct MagicMatch;
struct StringMatch;

class Document {
 public:
  // Opens path read-only without reading any byte of it, and without waiting
  // on what the path names: only a regular file or a block device is opened
  // (OpenSeekableReadOnly). The platform's error when the file cannot be
  // opened or examined; the invalid-argument error for a path holding a NUL
  // byte.
  static Result<std::shared_ptr<Document>> Open(const std::string& path);
  // A new untitled document: no path, no file, empty content.
  static std::shared_ptr<Document> NewEmpty();

  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Closes the backing file. The document stays usable: reads of file bytes
  // then fail with the closed-file error. A second Close answers none.
  Error Close();

  // Whether file (its status from stat or fstat) is the file this document
  // has open, by whatever name it was reached (a hard link, or the file
  // renamed or moved since it was opened): the same device and inode as the
  // open handle. False for an untitled or closed document.
  bool HasOpen(const struct stat& file);

  std::string FilePath();
  int64_t Size();
  bool IsModified();
  bool CanUndo();
  bool CanRedo();
  Error ReadAt(std::span<uint8_t> p, int64_t off, int64_t* n);

  // Each call is one undo step, even when it changes nothing.
  void Insert(int64_t off, std::span<const uint8_t> data);
  void Delete(int64_t off, int64_t length);
  void Replace(int64_t off, int64_t length, std::span<const uint8_t> data);
  bool Undo();
  bool Redo();

  // Writes the content to the document's own path / to path, then makes the
  // written file the backing file, empties both stacks and clears modified.
  // SaveAs refuses a path holding a NUL byte with the invalid-argument error.
  // A target that exists and is not a regular file, also through symbolic
  // links (a device, the document's own block device included, a FIFO, a
  // socket, a directory), is refused before anything is written, as
  // CheckRegularFile says: the rename would put an ordinary file in its place.
  Error Save();
  Error SaveAs(const std::string& path);

  // Byte search; -1 when not found.
  int64_t Search(std::span<const uint8_t> pattern, int64_t start, bool forward);
  // Every occurrence from the start, ascending; at most maxResults (10000 when
  // maxResults <= 0).
  std::vector<int64_t> SearchAll(std::span<const uint8_t> pattern, int64_t maxResults);
  // Typed values at offset.
  InspectorValues Inspect(int64_t offset);

  // Analysis scans over [start, start + length). A missing list (nullopt) is
  // the JSON null of the bridge.
  Result<std::optional<std::vector<MagicMatch>>> ScanMagic(int64_t start, int64_t length);
  Result<std::optional<std::vector<StringMatch>>> ScanStrings(int64_t start, int64_t length);
  // The strings scan without the list: each accepted run goes to each (its
  // text valid during the call only), in order. Answers false where
  // ScanStrings answers an empty list (a range outside the document or empty
  // once cut), true otherwise; errors as ScanStrings, possibly after some
  // runs were handed over.
  Result<bool> VisitStrings(int64_t start, int64_t length,
                            const std::function<void(int64_t offset, std::string_view text)>& each);
  // Decodes the stream of kind type at offset into a new temporary file and
  // answers its path.
  Result<std::string> DecompressAtOffsetToTempFile(int64_t offset, const std::string& type);

 private:
  Document() = default;

  void commitState();
  Error saveToPath(const std::string& path);

  RWLock mu_;
  std::string filePath_;
  // Shared with every file piece of the content and of the snapshots, so that a
  // save can put a reopened descriptor in place for all of them at once.
  std::shared_ptr<FileHandle> file_;
  ByteArray byteArray_;
  std::vector<ByteArray> undoStack_;
  std::vector<ByteArray> redoStack_;
  bool modified_ = false;
};

// Free-function forms used by the rest of the program.
inline Result<std::shared_ptr<Document>> OpenDocument(const std::string& path) {
  return Document::Open(path);
}
inline std::shared_ptr<Document> NewEmptyDocument() { return Document::NewEmpty(); }

}  // namespace tarvolen

#endif  // TARVOLEN_EDITOR_DOCUMENT_H_
