// Selection export: a range of the open document copied into a file the user
// picks, in fixed chunks so that any length needs one buffer only.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "app/app.h"
#include "app/file_replace.h"
#include "util/fd.h"
#include "util/paths.h"

namespace tarvolen {

namespace {

constexpr int64_t kChunkSize = 65536;

struct ExportTexts {
  const char* dialogTitle;
  const char* openFailed;
  const char* writeFailed;
};

constexpr ExportTexts kSaveTexts{"Save Selection To New File", "failed to create file: ",
                                 "failed to write to file: "};
constexpr ExportTexts kAppendTexts{"Append Selection To File", "failed to open file for appending: ",
                                   "failed to append to file: "};

// Copies [start, start + length) of doc to fd. The document's lock is taken
// per chunk (inside ReadAt), so edits between chunks are seen by later ones.
// The copy ends early, without an error, where the content ends.
Error CopyRange(Document& doc, int64_t start, int64_t length, int fd, const ExportTexts& texts) {
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min(length, kChunkSize)));
  int64_t pos = start;
  int64_t remaining = length;
  while (remaining > 0) {
    size_t want = static_cast<size_t>(std::min(remaining, kChunkSize));
    int64_t n = 0;
    Error err = doc.ReadAt(std::span(buffer).first(want), pos, &n);
    if (n > 0) {
      if (Error werr = WriteFull(fd, std::span<const uint8_t>(buffer).first(static_cast<size_t>(n)))) {
        return werr.Wrap(texts.writeFailed);
      }
      pos += n;
      remaining -= n;
    }
    if (err) {
      if (err.IsEndOfFile()) break;
      return err.Wrap("failed to read document: ");
    }
    // No byte and no error: the backing file shrank outside the program.
    if (n == 0) break;
  }
  return Error();
}

}  // namespace

Result<std::string> App::SaveSelectionToFile(int64_t start, int64_t length) {
  return exportSelection(start, length, /*append=*/false);
}

Result<std::string> App::AppendSelectionToFile(int64_t start, int64_t length) {
  return exportSelection(start, length, /*append=*/true);
}

Result<std::string> App::exportSelection(int64_t start, int64_t length, bool append) {
  auto fail = [](Error err) { return Result<std::string>(std::string(), std::move(err)); };
  // Every later step works on this document, even if it is replaced meanwhile.
  auto doc = activeDocument();
  if (!doc) return fail(Error::New("no active document"));
  if (length <= 0) return fail(Error::New("no bytes selected"));
  const ExportTexts& texts = append ? kAppendTexts : kSaveTexts;
  auto ctx = context();
  if (!ctx) return fail(Error::New("no window"));
  auto chosen = append ? ctx->OpenFileDialog(texts.dialogTitle) : ctx->SaveFileDialog(texts.dialogTitle);
  if (!chosen.ok()) return fail(chosen.error());
  const std::string path = chosen.value();
  if (path.empty()) return std::string();
  if (Error err = CheckPath(path)) return fail(err.Wrap(texts.openFailed));

  // Only a regular file is written, and nothing is waited on: a FIFO without
  // a reader would hold the call for ever, and emptying or appending to a
  // device is not an export. Nothing is emptied on opening: what was opened
  // is examined first.
  auto opened = OpenRegularForWriting(path, append ? O_APPEND : O_CREAT, 0644);
  if (!opened.ok()) return fail(opened.error().Wrap(texts.openFailed));
  UniqueFd& fd = opened.value();
  if (!append) {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return fail(Error::FromErrno(errno).Wrap(texts.openFailed));
    // Compared with the file the document holds open, not with its path: the
    // file may have been renamed or linked under the chosen name since.
    if (doc->HasOpen(st)) {
      // Emptying the document's own file first would destroy the bytes still
      // to be copied: write a new file beside it and rename it over the old
      // one. The document keeps reading the old file until it is reopened.
      fd.reset();
      auto file = ReplacementFile::Create(path);
      if (!file.ok()) return fail(file.error().Wrap(texts.openFailed));
      if (Error err = CopyRange(*doc, start, length, file.value()->fd(), texts)) return fail(err);
      if (Error err = file.value()->Commit()) return fail(err.Wrap(texts.writeFailed));
      return path;
    }
    if (::ftruncate(fd.get(), 0) != 0) return fail(Error::FromErrno(errno).Wrap(texts.openFailed));
  }
  if (Error err = CopyRange(*doc, start, length, fd.get(), texts)) return fail(err);
  return path;  // fd closes here; an error of that close is not reported
}

}  // namespace tarvolen
