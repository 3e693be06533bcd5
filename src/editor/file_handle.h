// A read-only handle on a document's backing file, shared by the document and
// every file piece cut from it (the snapshots' pieces included).
//
// The descriptor can be closed and later replaced in place (Reopen), so that all
// pieces read through the new file without being rebuilt. A read through a
// closed handle answers the closed-file error and touches no descriptor: the
// number it once held may already belong to another file.

#ifndef TARVOLEN_EDITOR_FILE_HANDLE_H_
#define TARVOLEN_EDITOR_FILE_HANDLE_H_

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>

#include "editor/error.h"

namespace tarvolen {

// Owns one descriptor; closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor (if any) and answers the close's error.
  Error Close();
  void reset() { (void)Close(); }

 private:
  int fd_ = -1;
};

// Opens path read-only with close-on-exec. The platform's error on failure.
Result<UniqueFd> OpenReadOnly(const std::string& path);

// Reads p.size() bytes at off with positioned reads, repeating short reads.
// Stops early only at the end of the file (answering the count with the
// end-of-file error) or on an error (the count so far with that error).
Error PreadFull(int fd, std::span<uint8_t> p, int64_t off, int64_t* n);

// Writes all of p, repeating short writes.
Error WriteFull(int fd, std::span<const uint8_t> p);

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

 private:
  // Reads share the lock; Close and Reopen take it alone, so no read can see a
  // descriptor number after it has been given back to the system.
  mutable std::shared_mutex mu_;
  UniqueFd fd_;
};

}  // namespace tarvolen

#endif  // TARVOLEN_EDITOR_FILE_HANDLE_H_
