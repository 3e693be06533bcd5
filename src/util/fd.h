// Descriptor basics: an owning descriptor, and reads and writes that repeat
// until done.

#ifndef TARVOLEN_UTIL_FD_H_
#define TARVOLEN_UTIL_FD_H_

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

// Opens path read-only with close-on-exec for positioned reads of its bytes,
// without ever waiting on what the path names: the open itself does not block
// (a FIFO without a writer, a device that waits for a line), and what was
// opened is then examined. A directory is refused with the platform's error
// for it (EISDIR); anything but a regular file or a block device (a FIFO, a
// socket, a character device) with "not a regular file". The descriptor
// answered blocks again, as one from OpenReadOnly does.
Result<UniqueFd> OpenSeekableReadOnly(const std::string& path);

// Reads p.size() bytes at off with positioned reads, repeating short reads.
// Stops early only at the end of the file (answering the count with the
// end-of-file error) or on an error (the count so far with that error).
Error PreadFull(int fd, std::span<uint8_t> p, int64_t off, int64_t* n);

// Writes all of p, repeating short writes.
Error WriteFull(int fd, std::span<const uint8_t> p);

}  // namespace tarvolen

#endif  // TARVOLEN_UTIL_FD_H_
