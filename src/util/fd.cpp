#include "util/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

Result<UniqueFd> OpenSeekableReadOnly(const std::string& path) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return Error::FromErrno(errno);
  UniqueFd fd(raw);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Error::FromErrno(errno);
  if (S_ISDIR(st.st_mode)) return Error::FromErrno(EISDIR);
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) return Error::New("not a regular file");
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return Error::FromErrno(errno);
  return fd;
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

}  // namespace tarvolen
