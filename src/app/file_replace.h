// Replacing a file whole without ever leaving it cut short: the new content
// goes to a temporary file beside the target, which is synced and renamed
// over it, so a crash or a full disk leaves either the old or the new content.

#ifndef TARVOLEN_APP_FILE_REPLACE_H_
#define TARVOLEN_APP_FILE_REPLACE_H_

#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/fd.h"

namespace tarvolen {

class Document;

// The temporary file that will replace a target. It is removed on destruction
// unless Commit renamed it over the target. A symbolic link target is followed
// and the file it names replaced, unless links is kReplace: then the link
// itself is replaced by the new file. A new file gets mode 0644 less the process's
// file-creation mask; an existing target's mode is kept, and so are its owner
// and group where this process may give them (else the group alone, else
// neither); a target this process may not write is refused with the operating
// system's error. A target that exists and is not a regular file (a device, a
// FIFO, a socket, a directory) is refused as CheckRegularFile says and left as
// it is: a rename would put an ordinary file in its place.
class ReplacementFile {
 public:
  enum class Links { kFollow, kReplace };
  // Errors are the operating system's, unchanged, or CheckRegularFile's.
  static Result<std::unique_ptr<ReplacementFile>> Create(const std::string& path, Links links = Links::kFollow);
  ~ReplacementFile();
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  int fd() const { return fd_.get(); }
  // Syncs, closes and renames the temporary file over the target.
  Error Commit();

 private:
  ReplacementFile(UniqueFd fd, std::string tmpName, std::string target)
      : fd_(std::move(fd)), tmpName_(std::move(tmpName)), target_(std::move(target)) {}

  UniqueFd fd_;
  std::string tmpName_;
  std::string target_;
  bool committed_ = false;
};

// Makes path hold exactly bytes through a ReplacementFile. An existing target
// is rewritten in place instead when it has more than one hard link (so all
// its names stay one file) and when no temporary file can be made beside it (a
// directory without write permission; the file may still be writable). In
// place, the room for the new content is taken before the old content is
// overwritten. The backing file of openDocument (may be null), by whatever
// name it is reached, is never written: path itself (a hard or symbolic link
// to it) is replaced by a new file, so the document's file keeps its bytes
// under its other names and the document keeps reading it through its
// handle; or the error of making that new file is answered. Only a
// regular file is written (ReplacementFile). Errors are the operating
// system's, unchanged, or CheckRegularFile's.
Error ReplaceFileContents(const std::string& path, std::string_view bytes, Document* openDocument);

}  // namespace tarvolen

#endif  // TARVOLEN_APP_FILE_REPLACE_H_
