#include "editor/file_handle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace tarvolen {

Error UniqueFd::Close() {
  if (fd_ < 0) return Error();
  int fd = release();
  // Linux always frees the descriptor, even when close reports EINTR, so the
  // call is never repeated.
  if (::close(fd) != 0) return Error::FromErrno(errno);
  return Error();
}

Result<UniqueFd> OpenReadOnly(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::FromErrno(errno);
  return UniqueFd(fd);
}

Error PreadFull(int fd, std::span<uint8_t> p, int64_t off, int64_t* n) {
  size_t done = 0;
  while (done < p.size()) {
    ssize_t r = ::pread(fd, p.data() + done, p.size() - done, static_cast<off_t>(off + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      *n = static_cast<int64_t>(done);
      return Error::FromErrno(errno);
    }
    if (r == 0) {
      *n = static_cast<int64_t>(done);
      return Error::EndOfFile();
    }
    done += static_cast<size_t>(r);
  }
  *n = static_cast<int64_t>(done);
  return Error();
}

Error WriteFull(int fd, std::span<const uint8_t> p) {
  size_t done = 0;
  while (done < p.size()) {
    ssize_t w = ::write(fd, p.data() + done, p.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno);
    }
    done += static_cast<size_t>(w);
  }
  return Error();
}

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
  return static_cast<int64_t>(st.st_size);
}

}  // namespace tarvolen
