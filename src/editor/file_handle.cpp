#include "editor/file_handle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace tarvolen {

Error FileHandle::ReadAt(std::span<uint8_t> p, int64_t off, int64_t* n) const {
  std::shared_lock lock(mu_);
  if (!fd_.valid()) {
    *n = 0;
    return Error::Closed();
  }
  return PreadFull(fd_.get(), p, off, n);
}

Error FileHandle::Close() {
  std::unique_lock lock(mu_);
  return fd_.Close();
}

void FileHandle::Reopen(UniqueFd fd) {
  std::unique_lock lock(mu_);
  fd_ = std::move(fd);
}

bool FileHandle::IsOpen() const {
  std::shared_lock lock(mu_);
  return fd_.valid();
}

Result<int64_t> FileHandle::Size() const {
  std::shared_lock lock(mu_);
  if (!fd_.valid()) return Error::Closed();
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0) return Error::FromErrno(errno);
  if (!S_ISBLK(st.st_mode)) return static_cast<int64_t>(st.st_size);
  // A block device's status says size 0; its end is where a seek to the end
  // lands. Reads are positioned, so moving the descriptor's offset harms none.
  const off_t end = ::lseek(fd_.get(), 0, SEEK_END);
  if (end < 0) return Error::FromErrno(errno);
  return static_cast<int64_t>(end);
}

Result<struct stat> FileHandle::Stat() const {
  std::shared_lock lock(mu_);
  if (!fd_.valid()) return Error::Closed();
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0) return Error::FromErrno(errno);
  return st;
}

}  // namespace tarvolen
