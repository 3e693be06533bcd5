// A read-only handle on a document's backing file, shared by the document and
// every file piece cut from it (the snapshots' pieces included).
//
// The descriptor can be closed and later replaced in place (Reopen), so that all
// pieces read through the new file without being rebuilt. A read through a
// closed handle answers the closed-file error and touches no descriptor: the
// number it once held may already belong to another file.

#ifndef TARVOLEN_EDITOR_FILE_HANDLE_H_
#define TARVOLEN_EDITOR_FILE_HANDLE_H_

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>

#include "util/error.h"
#include "util/fd.h"

namespace tarvolen {

class FileHandle {
 public:
  explicit FileHandle(UniqueFd fd) : fd_(std::move(fd)) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  // Positioned read, as PreadFull; the closed-file error once closed.
  Error ReadAt(std::span<uint8_t> p, int64_t off, int64_t* n) const;
  // Closes the descriptor; a second Close answers none.
  Error Close();
  // Puts a new descriptor in place of the current one (closing it first).
  void Reopen(UniqueFd fd);
  bool IsOpen() const;
  // The size of the open file, or the platform's error.
  Result<int64_t> Size() const;
  // The open file's metadata (fstat), or the platform's error.
  Result<struct stat> Stat() const;

 private:
  // Reads share the lock; Close and Reopen take it alone, so no read can see a
  // descriptor number after it has been given back to the system.
  mutable std::shared_mutex mu_;
  UniqueFd fd_;
};

}  // namespace tarvolen

#endif  // TARVOLEN_EDITOR_FILE_HANDLE_H_
