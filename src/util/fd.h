// Descriptor basics: an owning descriptor, opening files without waiting on
// what a path names, and reads and writes that repeat until done.

#ifndef TARVOLEN_UTIL_FD_H_
#define TARVOLEN_UTIL_FD_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>

#include "util/error.h"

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

// None for a regular file; the platform's error for a directory (EISDIR);
// "not a regular file" for anything else (a FIFO, a socket, a device).
Error CheckRegularFile(const struct stat& st);

// None when path names a regular file, through any symbolic links, or
// nothing that can be examined (a missing file: whatever then writes it
// answers the platform's error as before); otherwise CheckRegularFile's
// error. For writers that replace the file by rename, which would swap a
// device, FIFO or socket for an ordinary file.
Error CheckReplaceable(const std::string& path);

// Opens path read-only with close-on-exec for positioned reads of its bytes,
// without ever waiting on what the path names: what it names is examined
// before the open (so a FIFO or a character device is not even opened), the
// open itself does not block (a FIFO without a writer, a device that waits
// for a line), and what was opened is examined again, the name having
// possibly changed meanwhile. A directory is refused with the platform's
// error for it (EISDIR); anything but a regular file or a block device (a
// FIFO, a socket, a character device) with "not a regular file". The
// descriptor answered blocks again, as one from OpenReadOnly does.
Result<UniqueFd> OpenSeekableReadOnly(const std::string& path);

// As OpenSeekableReadOnly, but a block device is refused as well: for files
// the program keeps for itself (settings, labels), which only a regular file
// can be.
Result<UniqueFd> OpenRegularReadOnly(const std::string& path);

// Opens path for writing with close-on-exec, only when it is a regular file,
// and without waiting on what it names, as OpenSeekableReadOnly does (so
// symbolic links are followed). flags adds to O_WRONLY: O_CREAT (a new file
// gets mode, less the file-creation mask), O_APPEND. Never pass O_TRUNC: a
// file to be emptied is emptied with ftruncate once it is known to be
// regular, so a device opened in a race is never cut. Refusals as
// OpenRegularReadOnly; other errors are the platform's.
Result<UniqueFd> OpenRegularForWriting(const std::string& path, int flags, mode_t mode);

// Reads p.size() bytes at off with positioned reads, repeating short reads.
// Stops early only at the end of the file (answering the count with the
// end-of-file error) or on an error (the count so far with that error).
Error PreadFull(int fd, std::span<uint8_t> p, int64_t off, int64_t* n);

// Writes all of p, repeating short writes.
Error WriteFull(int fd, std::span<const uint8_t> p);

}  // namespace tarvolen

#endif  // TARVOLEN_UTIL_FD_H_
